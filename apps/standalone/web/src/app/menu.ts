// Native menu items reach the page as "corvel:menu:<item>" events; each names its action in
// the table (app/actions.ts).
import { listen, menuEventName, type UnlistenFn } from "../ipc";
import { startAction, type ActionId } from "../ui/actions";
import { ACTIONS } from "./actions";

export const MENU_ACTIONS: Readonly<Record<string, ActionId>> = Object.fromEntries(
  ACTIONS.flatMap((a) => (a.menu ? [[a.menu, a.id]] : [])),
);

export type MenuAction = ActionId;
export type MenuHandlers = Partial<Record<MenuAction, () => void>>;

// Listens to every menu event; the returned removal also ends registrations that complete
// after it was called.
export function listenMenuEvents(handlers: MenuHandlers): () => void {
  let removed = false;
  const done: UnlistenFn[] = [];
  for (const [item, action] of Object.entries(MENU_ACTIONS)) {
    listen(menuEventName(item), () => handlers[action]?.()).then(
      (u) => (removed ? u() : done.push(u)),
      (e) => console.error("[corvel] menu listen failed:", e),
    );
  }
  return () => {
    removed = true;
    for (const u of done.splice(0)) u();
  };
}

// The menu as the page hears it: every item runs its action from the table.
export const listenMenuActions = (): (() => void) =>
  listenMenuEvents(Object.fromEntries(Object.values(MENU_ACTIONS).map((id) => [id, () => startAction(id)])));
