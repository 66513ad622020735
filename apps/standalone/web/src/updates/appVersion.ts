// The version the about dialog shows: the running application's own (the generated context's),
// asked of the window shell; the page's build version stands in until it answers.
import { call } from "../ipc";
import { version as buildVersion } from "../../package.json";

export const BUILD_VERSION: string = buildVersion;

// The notices of the open-source components, shipped with the application among its
// resources; the native side hands the file to the desktop's viewer, the way the window
// opens every link that leaves the page.
export const LICENSES_HREF = "licenses.txt";

export function openLicenses(): void {
  call("app_open_licenses", {}).catch((e: unknown) => console.error("[corvel] opening the licence notices failed", e));
}

export async function readAppVersion(): Promise<string | null> {
  try {
    const v = await call("plugin:app|version", {});
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}
