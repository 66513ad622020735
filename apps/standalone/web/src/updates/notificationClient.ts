// The notification plugin, with the web view's own permission where it has decided already.
import { call } from "../ipc";

type Decided = "granted" | "denied";

function webViewPermission(): Decided | null {
  const n = (globalThis as { Notification?: { permission?: string } }).Notification;
  const p = n?.permission;
  return p === "granted" || p === "denied" ? p : null;
}

export async function isPermissionGranted(): Promise<boolean> {
  const decided = webViewPermission();
  if (decided) return decided === "granted";
  return (await call("plugin:notification|is_permission_granted", {})) === true;
}

export const requestPermission = (): Promise<string> => call("plugin:notification|request_permission", {});

export interface NotificationOptions {
  title: string;
  body: string;
  sound: string;
}

export const sendNotification = async (options: NotificationOptions): Promise<void> =>
  void (await call("plugin:notification|notify", { options }));
