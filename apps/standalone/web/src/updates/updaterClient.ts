// The updater plugin's check and download-and-install.
import { call } from "../ipc";

export interface Update {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
  downloadAndInstall(): Promise<void>;
}

/** The offered release, or null when the endpoint has nothing newer. */
export async function check(): Promise<Update | null> {
  const r = await call("plugin:updater|check", {});
  if (!r || typeof r.version !== "string") return null;
  return {
    version: r.version,
    currentVersion: r.currentVersion,
    date: r.date ?? null,
    body: r.body ?? null,
    rawJson: r.rawJson ?? null,
    downloadAndInstall: async () => void (await call("plugin:updater|download_and_install", { rid: r.rid })),
  };
}
