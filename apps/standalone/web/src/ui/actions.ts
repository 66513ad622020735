// The page's actions by name. Their one table is app/actions.ts; it is installed here so that
// every door (the native menu, the page's keys, the palette, the toolbar, and a part below the
// table such as a pane's menu) runs an action the same way: by name, and never while it is
// disabled.
export type TabNumber = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9;

export type ActionId =
  | "newTab"
  | "newBranchTerminal"
  | "splitRight"
  | "splitDown"
  | "closePane"
  | "saveFile"
  | "closeWindow"
  | "zoomIn"
  | "zoomOut"
  | "togglePalette"
  | "openWorkspace"
  | "toggleSidebar"
  | "toggleFiles"
  | "toggleGit"
  | "openGitPanel"
  | "togglePorts"
  | "saveSnapshot"
  | "customizeAppearance"
  | "openSettings"
  | "openAbout"
  | `selectTab${TabNumber}`;

export interface PaletteShow {
  // The palette's own name for the entry ("action:<id>"), which searches also match.
  id: string;
  detail: string;
  group?: "theme";
}

export interface Action {
  id: ActionId;
  label: string;
  // The chord as the page writes it ("Ctrl+Shift+T", "Cmd+T"), or null without one.
  keys: string | null;
  run(): void | Promise<unknown>;
  enabled(): boolean;
  // The native menu item that runs it ("new-tab" for corvel:menu:new-tab); the menu owns its keys.
  menu?: string;
  // The page takes the keys before the focused element sees them (the code editor has uses of its own).
  keysFirst?: boolean;
  palette?: PaletteShow;
}

let table = new Map<ActionId, Action>();

export function installActions(actions: readonly Action[]): void {
  table = new Map(actions.map((a) => [a.id, a]));
}

export const findAction = (id: ActionId): Action | undefined => table.get(id);

// Runs an action unless it is unknown or disabled; true when it ran. A run's failure is the caller's.
export async function runAction(id: ActionId): Promise<boolean> {
  const action = table.get(id);
  if (!action || !action.enabled()) return false;
  await action.run();
  return true;
}

// For a door that has nobody to tell: the failure goes to the console.
export function startAction(id: ActionId): void {
  runAction(id).catch((e) => console.error(`[corvel] action ${id} failed:`, e));
}
