// The page's own keys: the table's actions that have keys and no menu item to carry them,
// and the menu's keys passed untouched back to the window that acts on them.
import { startAction, type Action } from "../ui/actions";
import { chordMatches, currentPlatformIsMac, isMenuKey } from "../ui/keys";
import { ACTIONS } from "./actions";

export const pageKeyActions = (table: readonly Action[] = ACTIONS): Action[] => table.filter((a) => a.keys !== null && !a.menu);

export function listenActionKeys(table: readonly Action[] = ACTIONS): () => void {
  const mac = currentPlatformIsMac();
  const own = pageKeyActions(table);
  const take = (first: boolean) => (e: KeyboardEvent) => {
    const action = own.find((a) => !!a.keysFirst === first && chordMatches(a.keys!, e));
    if (!action || !action.enabled()) return;
    e.preventDefault();
    // Taken before the focused element sees it: the code editor has its own use for the keys.
    if (first) e.stopPropagation();
    startAction(action.id);
  };
  const onKeyFirst = take(true);
  const onKey = take(false);
  // The menu's keys pass the page untouched, back to the window that acts on them.
  const passMenuKey = (e: KeyboardEvent) => {
    if (isMenuKey(e, mac)) e.stopPropagation();
  };
  window.addEventListener("keydown", onKeyFirst, true);
  window.addEventListener("keydown", onKey);
  window.addEventListener("keydown", passMenuKey, true);
  window.addEventListener("keypress", passMenuKey, true);
  return () => {
    window.removeEventListener("keydown", onKeyFirst, true);
    window.removeEventListener("keydown", onKey);
    window.removeEventListener("keydown", passMenuKey, true);
    window.removeEventListener("keypress", passMenuKey, true);
  };
}
