// What the command palette offers: the page's actions, the folders below the active directory
// and the workspaces, collected afresh each time it opens.
import { defaultFilter } from "cmdk";
import { toast } from "sonner";
import { platformWords } from "../ui/platformWords";
import { ACTIONS } from "../app/actions";
import { call } from "../ipc";
import { runAction, type Action } from "../ui/actions";

export type ItemKind = "action" | "workspace" | "dir" | "run" | "theme";

export interface PaletteItem {
  id: string;
  kind: ItemKind;
  label: string;
  description?: string;
  onSelect: () => void | Promise<void>;
}

// What the palette does with one path or workspace; the page's other actions come from the table.
export interface PaletteActions {
  revealInFinder?: (path: string) => void | Promise<void>;
  openDir?: (path: string) => void | Promise<void>;
  switchWorkspace?: (id: string) => void | Promise<void>;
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

// The table's palette entries in its order, with the active folder's reveal after the file
// explorer's toggle. A disabled action stays listed and does nothing when chosen.
export function actionItems(ctx: PaletteContext, table: readonly Action[] = ACTIONS): PaletteItem[] {
  const words = platformWords();
  const cwd = ctx.currentCwd;
  const reveal: PaletteItem = {
    id: "action:reveal-finder",
    kind: "action",
    label: words.revealFolder,
    description: cwd ?? words.revealFolderDetail,
    onSelect: async () => {
      if (cwd && (await pathStillExists(cwd))) await ctx.actions.revealInFinder?.(cwd);
    },
  };
  return table.flatMap((a): PaletteItem[] => {
    if (!a.palette) return [];
    const item: PaletteItem = {
      id: a.palette.id,
      kind: a.palette.group ?? "action",
      label: a.label,
      description: a.palette.detail,
      onSelect: async () => {
        await runAction(a.id);
      },
    };
    return a.id === "toggleFiles" ? [item, reveal] : [item];
  });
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
