// The page's one table of actions: what each is called, its keys, what it does and when it
// can. The native menu (app/menu.ts), the page's keys (app/keys.ts), the command palette and
// the toolbar all read it; a new action is one entry here, plus its button or menu item.
import { closeWindow } from "../ipc";
import { displayedTree } from "../layout/displayedTree";
import { useTabStore } from "../layout/tabStore";
import { editorSave } from "../editor/saveTarget";
import { installActions, type Action, type ActionId, type TabNumber } from "../ui/actions";
import { appChord, currentPlatformIsMac } from "../ui/keys";
import { platformWords } from "../ui/platformWords";
import { chrome } from "./chrome";
import { deriveNow } from "./derive";

// What only the mounted App can do: it holds the spawn options, the font size and the saver.
export interface ActionHost {
  newTab(): Promise<void>;
  zoomFont(delta: 1 | -1): void;
  saveSnapshot(): Promise<unknown>;
}

let host: ActionHost | null = null;

// Installs App's part; the returned removal takes it back (the actions that need it go disabled).
export function setActionHost(next: ActionHost): () => void {
  host = next;
  return () => {
    if (host === next) host = null;
  };
}

const always = () => true;
const withHost = () => host !== null;
const withTree = () => displayedTree.get() !== null;

type Entry = Omit<Action, "id">;

function tabEntries(k: (key: string) => string): Record<`selectTab${TabNumber}`, Entry> {
  const numbers: TabNumber[] = [1, 2, 3, 4, 5, 6, 7, 8, 9];
  const tabAt = (n: number) => deriveNow().workspaceTabs[n - 1] ?? null;
  return Object.fromEntries(
    numbers.map((n) => [
      `selectTab${n}`,
      {
        label: `Tab ${n}`,
        keys: k(String(n)),
        enabled: () => tabAt(n) !== null,
        run: () => {
          const tab = tabAt(n);
          if (tab) useTabStore.getState().setActive(tab.id);
        },
      },
    ]),
  ) as Record<`selectTab${TabNumber}`, Entry>;
}

// The table in the palette's order (its entries first), keyed so that every name has an entry.
export function actionTable(mac: boolean = currentPlatformIsMac()): Action[] {
  const k = (key: string) => appChord(key, mac);
  const words = platformWords(mac);
  const entries: Record<ActionId, Entry> = {
    newTab: {
      label: "New Tab",
      keys: k("T"),
      menu: "new-tab",
      palette: { id: "action:new-tab", detail: "Open a new terminal tab" },
      enabled: withHost,
      run: () => host?.newTab(),
    },
    splitRight: {
      label: "Split Right",
      keys: k("\\"),
      menu: "split-right",
      palette: { id: "action:split-right", detail: "Split the active pane horizontally" },
      enabled: withTree,
      run: () => displayedTree.get()?.split("h"),
    },
    splitDown: {
      label: "Split Down",
      keys: appChord("D", mac, { shift: true }),
      menu: "split-down",
      palette: { id: "action:split-down", detail: "Split the active pane vertically" },
      enabled: withTree,
      run: () => displayedTree.get()?.split("v"),
    },
    newBranchTerminal: {
      label: "New Branch Terminal",
      keys: null,
      palette: { id: "action:new-branch-terminal", detail: "Open a terminal on another branch (creates a worktree)" },
      enabled: withHost,
      run: () => host?.newTab(),
    },
    openGitPanel: {
      label: "Source Control",
      keys: null,
      palette: { id: "action:source-control", detail: "Stage, commit, diff, and manage worktrees" },
      enabled: always,
      run: () => chrome.set({ sidePanel: "git" }),
    },
    toggleFiles: {
      label: "Toggle File Explorer",
      keys: null,
      palette: { id: "action:toggle-files", detail: "Show or hide the workspace file tree" },
      enabled: always,
      run: () => chrome.toggleSide("files"),
    },
    customizeAppearance: {
      label: "Customize Appearance",
      keys: null,
      palette: { id: "action:toggle-theme", detail: "Font, size, theme, and background", group: "theme" },
      enabled: always,
      run: () => chrome.set({ settingsOpen: true }),
    },
    openSettings: {
      label: "Settings",
      keys: k(","),
      menu: "settings",
      palette: { id: "action:settings", detail: "Open the settings panel" },
      enabled: always,
      run: () => chrome.set({ settingsOpen: true }),
    },
    openAbout: {
      label: "About Osmira",
      keys: null,
      palette: { id: "action:about", detail: words.aboutDetail },
      enabled: always,
      run: () => chrome.set({ aboutOpen: true }),
    },
    closePane: {
      label: "Close Pane",
      keys: k("W"),
      menu: "close-tab",
      enabled: withTree,
      run: () => displayedTree.get()?.closeActivePane(),
    },
    // The window takes its key for the menu before the page sees it; the shown editor saves.
    saveFile: {
      label: "Save",
      keys: k("S"),
      menu: "save",
      enabled: () => editorSave.get() !== null,
      run: () => editorSave.get()?.(),
    },
    closeWindow: {
      label: "Close Window",
      keys: mac ? "Cmd+Shift+W" : "Ctrl+Shift+Q",
      menu: "close-window",
      enabled: always,
      run: () => closeWindow(),
    },
    zoomIn: {
      label: "Zoom In",
      keys: appChord("=", mac, { plainCtrl: true }),
      menu: "zoom-in",
      enabled: withHost,
      run: () => host?.zoomFont(1),
    },
    zoomOut: {
      label: "Zoom Out",
      keys: appChord("-", mac, { plainCtrl: true }),
      menu: "zoom-out",
      enabled: withHost,
      run: () => host?.zoomFont(-1),
    },
    togglePalette: {
      label: "Command Palette",
      keys: k("K"),
      keysFirst: true,
      enabled: always,
      run: () => chrome.set((c) => ({ paletteOpen: !c.paletteOpen })),
    },
    openWorkspace: { label: "Open Workspace", keys: null, enabled: always, run: () => chrome.set({ openWorkspaceOpen: true }) },
    toggleSidebar: {
      label: "Toggle Sidebar",
      keys: null,
      enabled: always,
      run: () => chrome.set((c) => ({ sidebarCollapsed: !c.sidebarCollapsed })),
    },
    toggleGit: { label: "Toggle Source Control", keys: null, enabled: always, run: () => chrome.toggleSide("git") },
    togglePorts: { label: "Toggle Dev Ports", keys: null, enabled: always, run: () => chrome.set((c) => ({ portsOpen: !c.portsOpen })) },
    saveSnapshot: { label: "Save Workspace Snapshot", keys: null, enabled: withHost, run: () => host?.saveSnapshot() },
    ...tabEntries(k),
  };
  return (Object.keys(entries) as ActionId[]).map((id) => ({ id, ...entries[id] }));
}

export const ACTIONS: readonly Action[] = actionTable();
installActions(ACTIONS);

export const actionById = (id: ActionId): Action => ACTIONS.find((a) => a.id === id)!;
