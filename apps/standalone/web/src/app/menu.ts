// Native menu items reach the page as "corvel:menu:<item>" events.
import { listen, menuEventName, type UnlistenFn } from "../ipc";

export const MENU_ACTIONS = {
  "new-tab": "newTab",
  "split-right": "splitRight",
  "split-down": "splitDown",
  save: "saveFile",
  "close-tab": "closePane",
  "close-window": "closeWindow",
  "zoom-in": "zoomIn",
  "zoom-out": "zoomOut",
  settings: "openSettings",
} as const;

export type MenuAction = (typeof MENU_ACTIONS)[keyof typeof MENU_ACTIONS];
export type MenuHandlers = Record<MenuAction, () => void>;

// Listens to every menu event; the returned removal also ends registrations that complete
// after it was called.
export function listenMenuEvents(handlers: MenuHandlers): () => void {
  let removed = false;
  const done: UnlistenFn[] = [];
  for (const [item, action] of Object.entries(MENU_ACTIONS)) {
    listen(menuEventName(item), () => handlers[action]()).then(
      (u) => (removed ? u() : done.push(u)),
      (e) => console.error("[corvel] menu listen failed:", e),
    );
  }
  return () => {
    removed = true;
    for (const u of done.splice(0)) u();
  };
}
