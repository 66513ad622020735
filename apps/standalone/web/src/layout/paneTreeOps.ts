// What a mounted tab's pane tree does on split and close, apart from its view. The tree is
// read through `get` at the moment each step runs, so an asynchronous split applies to the
// tree as it is when its options arrive.
import { newPaneId } from "./ids";
import { closeInLayout, findLeaf, mapLeafOpts, splitInLayout, toggleZoomInLayout } from "./paneTree";
import type { PaneLayout, SpawnOpts, SplitDir } from "./types";

export interface PaneTreeHooks {
  normalizeOpts?(opts: SpawnOpts): SpawnOpts;
  /** May ask the user; no answer cancels the split. */
  prepareSplitOpts?(opts: SpawnOpts, dir: SplitDir, paneId: string): Promise<SpawnOpts | null> | SpawnOpts | null;
  disposeSession(paneId: string): Promise<void> | void;
  disposeTerminal(paneId: string): void;
  onPaneClosed?(paneId: string): void;
  onCloseLastPane?(): void;
}

export interface LayoutCell {
  get(): PaneLayout;
  set(layout: PaneLayout): void;
}

/** The tree a `PaneTree` starts with: the stored layout's, or one leaf. */
export function initialPaneLayout(
  rootId: string,
  rootOpts: SpawnOpts,
  initial: PaneLayout | undefined,
  normalizeOpts?: (opts: SpawnOpts) => SpawnOpts,
): PaneLayout {
  const norm = normalizeOpts ?? ((o: SpawnOpts) => o);
  if (initial) {
    return {
      tree: mapLeafOpts(initial.tree, norm),
      activePaneId: initial.activePaneId || rootId,
      zoomedPaneId: initial.zoomedPaneId ?? null,
    };
  }
  return { tree: { kind: "leaf", id: rootId, opts: norm(rootOpts) }, activePaneId: rootId, zoomedPaneId: null };
}

export async function splitPane(cell: LayoutCell, paneId: string, dir: SplitDir, hooks: PaneTreeHooks): Promise<void> {
  const leaf = findLeaf(cell.get().tree, paneId);
  if (!leaf) return;
  let opts: SpawnOpts | null;
  if (hooks.prepareSplitOpts) {
    try {
      opts = await hooks.prepareSplitOpts(leaf.opts, dir, paneId);
    } catch (e) {
      console.error("[corvel] split failed", e);
      return;
    }
  } else {
    opts = hooks.normalizeOpts ? hooks.normalizeOpts(leaf.opts) : leaf.opts;
  }
  if (!opts) return;
  const now = cell.get();
  const next = splitInLayout(now, paneId, dir, { kind: "leaf", id: newPaneId(), opts }, newPaneId());
  if (next !== now) cell.set(next);
}

export function closePane(cell: LayoutCell, paneId: string, hooks: PaneTreeHooks): void {
  const now = cell.get();
  const next = closeInLayout(now, paneId);
  if (next === now) return;
  void Promise.resolve(hooks.disposeSession(paneId)).catch(() => {});
  try {
    hooks.disposeTerminal(paneId);
  } catch {
    // The emulator is out of the cache either way.
  }
  hooks.onPaneClosed?.(paneId);
  if (next === null) hooks.onCloseLastPane?.();
  else cell.set(next);
}

export function toggleZoom(cell: LayoutCell, paneId: string): void {
  const now = cell.get();
  if (findLeaf(now.tree, paneId)) cell.set(toggleZoomInLayout(now, paneId));
}

export function activatePane(cell: LayoutCell, paneId: string): void {
  const now = cell.get();
  if (now.activePaneId !== paneId && findLeaf(now.tree, paneId)) cell.set({ ...now, activePaneId: paneId });
}
