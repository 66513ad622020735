// What the command palette offers: the page's actions, the folders below the active directory
// and the workspaces, collected afresh each time it opens.
import { defaultFilter } from "cmdk";
import { toast } from "sonner";
import { platformWords } from "../ui/platformWords";
import { call } from "../ipc";

export type ItemKind = "action" | "workspace" | "dir" | "run" | "theme";

export interface PaletteItem {
  id: string;
  kind: ItemKind;
  label: string;
  description?: string;
  onSelect: () => void | Promise<void>;
}

export interface PaletteActions {
  newTab?: () => void | Promise<void>;
  splitRight?: () => void;
  splitDown?: () => void;
  revealInFinder?: (path: string) => void | Promise<void>;
  toggleTheme?: () => void;
  openSettings?: () => void;
  openAbout?: () => void;
  openDir?: (path: string) => void | Promise<void>;
  switchWorkspace?: (id: string) => void | Promise<void>;
  openGitPanel?: () => void;
  toggleFiles?: () => void;
}

export interface PaletteContext {
  currentWorkspaceId: string | null;
  currentCwd: string | null;
  actions: PaletteActions;
}

export const GROUPS: Array<{ kind: ItemKind; heading: string }> = [
  { kind: "action", heading: "Actions" },
  { kind: "workspace", heading: "Workspaces" },
  { kind: "dir", heading: "Directories" },
  { kind: "run", heading: "Recent Runs" },
  { kind: "theme", heading: "Appearance" },
];

export const PATH_GONE = "Path no longer exists: ";

/** Yes when the path is there (or cannot be checked); a gone path is said in a toast. */
export async function pathStillExists(path: string | null | undefined): Promise<boolean> {
  if (!path) return false;
  try {
    if ((await call("fs_path_exists", { path })) === false) {
      toast.error(`${PATH_GONE}${path}`);
      return false;
    }
  } catch {
    // A check that cannot run must not stand between the user and the folder.
  }
  return true;
}

export function actionItems(ctx: PaletteContext): PaletteItem[] {
  const a = ctx.actions;
  const words = platformWords();
  const run = (fn: (() => void | Promise<void>) | undefined) => () => fn?.();
  const item = (id: string, kind: ItemKind, label: string, description: string, onSelect: () => void | Promise<void>): PaletteItem => ({
    id, kind, label, description, onSelect,
  });
  const cwd = ctx.currentCwd;
  return [
    item("action:new-tab", "action", "New Tab", "Open a new terminal tab", run(a.newTab)),
    item("action:split-right", "action", "Split Right", "Split the active pane horizontally", run(a.splitRight)),
    item("action:split-down", "action", "Split Down", "Split the active pane vertically", run(a.splitDown)),
    item("action:new-branch-terminal", "action", "New Branch Terminal", "Open a terminal on another branch (creates a worktree)", run(a.newTab)),
    item("action:source-control", "action", "Source Control", "Stage, commit, diff, and manage worktrees", run(a.openGitPanel)),
    item("action:toggle-files", "action", "Toggle File Explorer", "Show or hide the workspace file tree", run(a.toggleFiles)),
    item("action:reveal-finder", "action", words.revealFolder, cwd ?? words.revealFolderDetail, async () => {
      if (cwd && (await pathStillExists(cwd))) await a.revealInFinder?.(cwd);
    }),
    item("action:toggle-theme", "theme", "Customize Appearance", "Font, size, theme, and background", run(a.openSettings ?? a.toggleTheme)),
    item("action:settings", "action", "Settings", "Open the settings panel", run(a.openSettings)),
    item("action:about", "action", "About Osmira", words.aboutDetail, run(a.openAbout)),
  ];
}

/** A walk entry's absolute path: relative ones below the root, absolute ones as they are. */
export function joinUnderRoot(root: string, entry: string): string {
  if (entry === "") return root;
  if (entry.startsWith("/")) return entry;
  return `${root.replace(/\/+$/, "")}/${entry}`;
}

const lastComponent = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? "";

export function dirItems(root: string, reply: unknown, actions: PaletteActions): PaletteItem[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((e): e is { path: string; name?: unknown; is_dir: true } => typeof e === "object" && e !== null && e.is_dir === true && typeof e.path === "string")
    .map((e) => {
      const path = joinUnderRoot(root, e.path);
      return {
        id: `dir:${path}`,
        kind: "dir" as const,
        label: (typeof e.name === "string" && e.name) || lastComponent(path) || path,
        description: path,
        onSelect: async () => {
          if (await pathStillExists(path)) await actions.openDir?.(path);
        },
      };
    });
}

export function workspaceItems(reply: unknown, actions: PaletteActions): PaletteItem[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((w): w is { id: string; name: string; path: string } => typeof w === "object" && w !== null && typeof w.id === "string")
    .map((w) => ({
      id: `workspace:${w.id}`,
      kind: "workspace" as const,
      label: String(w.name ?? ""),
      description: String(w.path ?? ""),
      onSelect: async () => {
        if (await pathStillExists(w.path)) await actions.switchWorkspace?.(w.id);
      },
    }));
}

export const DIR_INDEX_LIMIT = 200;

/** Every item of one opening; a failing source only removes its own group. */
export async function collectItems(ctx: PaletteContext): Promise<PaletteItem[]> {
  const root = ctx.currentCwd;
  const [dirs, workspaces] = await Promise.all([
    root
      ? call("fs_fuzzy_index", { root, max: DIR_INDEX_LIMIT }).then((r) => dirItems(root, r, ctx.actions), () => [])
      : Promise.resolve([]),
    call("db_workspaces_list").then((r) => workspaceItems(r, ctx.actions), () => []),
  ]);
  return [...actionItems(ctx), ...dirs, ...workspaces];
}

/** The items grouped in the palette's order, empty groups left out. */
export function groupItems(items: PaletteItem[]): Array<{ heading: string; kind: ItemKind; items: PaletteItem[] }> {
  return GROUPS.map((g) => ({ ...g, items: items.filter((i) => i.kind === g.kind) })).filter((g) => g.items.length > 0);
}

export const searchText = (i: PaletteItem): string => `${i.label} ${i.description ?? ""} ${i.id}`;

/**
 * The menu's score of an item (its search text, its label as the one keyword): the menu's own
 * fuzzy score, except that a label equal to what was typed ranks above everything, and a label
 * that starts with it above every other fuzzy match, so Enter runs what the user named. The
 * menu puts the group of the best item first, so this holds across groups too.
 */
export function paletteScore(value: string, search: string, keywords?: string[]): number {
  const fuzzy = defaultFilter(value, search, keywords);
  const typed = search.trim().toLowerCase();
  const label = (keywords?.[0] ?? "").trim().toLowerCase();
  if (typed === "" || label === "") return fuzzy;
  if (label === typed) return 3;
  if (label.startsWith(typed)) return 2 + fuzzy / 2;
  return fuzzy;
}

/**
 * The groups as the list shows them for what was typed: the group holding the best-scored item
 * first (ties keep the palette's order), so the first item, the one Enter runs, is the best
 * match. The menu sorts the items inside a group itself, but not its groups.
 */
export function orderGroups<G extends { items: PaletteItem[] }>(groups: G[], search: string): G[] {
  if (search.trim() === "") return groups;
  const best = (g: G) => Math.max(0, ...g.items.map((i) => paletteScore(searchText(i), search, [i.label])));
  return groups
    .map((g, index) => ({ g, index, score: best(g) }))
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map((x) => x.g);
}

/**
 * Collections of successive openings: only the latest one's result is kept, so a slow reply
 * from an earlier opening never adds to what the palette shows now.
 */
export function createCollector(onItems: (items: PaletteItem[], loading: boolean) => void) {
  let generation = 0;
  return {
    async open(ctx: PaletteContext) {
      const mine = ++generation;
      onItems([], true);
      let items: PaletteItem[];
      try {
        items = await collectItems(ctx);
      } catch {
        items = [];
      }
      if (mine === generation) onItems(items, false);
    },
    close() {
      generation++;
    },
  };
}
