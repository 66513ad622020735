// The updater, process and notification clients: each is its own chunk, loaded on first use.
export const loadUpdater = () => import("./updaterClient");
export const loadProcess = () => import("./processClient");
export const loadNotification = () => import("./notificationClient");
