// The version the about dialog shows: the running application's own (the generated context's),
// asked of the window shell; the page's build version stands in until it answers.
import { invoke } from "../ipc";
import { version as buildVersion } from "../../package.json";

export const BUILD_VERSION: string = buildVersion;

// The notices of the open-source components; opened by the window shell in the user's browser.
export const LICENSES_URL = "https://osmira.dev/licenses";

export async function readAppVersion(): Promise<string | null> {
  try {
    const v = await invoke<string>("plugin:app|version", {});
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}
