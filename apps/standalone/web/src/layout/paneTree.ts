// Operations on a tab's pane tree. Every operation keeps the subtrees it does not change as
// the same objects, and one that changes nothing returns its input, so views of untouched
// panes keep rendering from the same props.
import type { PaneLayout, PaneLeaf, PaneNode, SpawnOpts, SplitDir } from "./types";

/** Leaves in display order: depth first, `a` before `b`. */
export function leaves(tree: PaneNode): PaneLeaf[] {
  const out: PaneLeaf[] = [];
  const walk = (n: PaneNode) => {
    if (n.kind === "leaf") out.push(n);
    else {
      walk(n.a);
      walk(n.b);
    }
  };
  walk(tree);
  return out;
}

export const leafIds = (tree: PaneNode): string[] => leaves(tree).map((l) => l.id);

export function firstLeaf(tree: PaneNode): PaneLeaf {
  let n = tree;
  while (n.kind === "split") n = n.a;
  return n;
}

export function findLeaf(tree: PaneNode, id: string): PaneLeaf | null {
  if (tree.kind === "leaf") return tree.id === id ? tree : null;
  return findLeaf(tree.a, id) ?? findLeaf(tree.b, id);
}

/** Replaces the leaf `id` by a split of it and a new leaf; the tree itself when `id` is no leaf. */
export function splitLeaf(
  tree: PaneNode,
  id: string,
  dir: SplitDir,
  newLeaf: PaneLeaf,
  splitId: string,
): PaneNode {
  if (tree.kind === "leaf") {
    if (tree.id !== id) return tree;
    return { kind: "split", id: splitId, dir, a: tree, b: newLeaf };
  }
  const a = splitLeaf(tree.a, id, dir, newLeaf, splitId);
  if (a !== tree.a) return { ...tree, a };
  const b = splitLeaf(tree.b, id, dir, newLeaf, splitId);
  return b === tree.b ? tree : { ...tree, b };
}

/**
 * Removes the leaf `id`; a split that loses a child is replaced by the other child. Null when
 * the last leaf went; the tree itself when `id` is no leaf.
 */
export function removeLeaf(tree: PaneNode, id: string): PaneNode | null {
  if (tree.kind === "leaf") return tree.id === id ? null : tree;
  const a = removeLeaf(tree.a, id);
  if (a === null) return tree.b;
  if (a !== tree.a) return { ...tree, a };
  const b = removeLeaf(tree.b, id);
  if (b === null) return tree.a;
  return b === tree.b ? tree : { ...tree, b };
}

/** Every leaf's options through `fn`; leaves whose options come back unchanged stay. */
export function mapLeafOpts(tree: PaneNode, fn: (opts: SpawnOpts) => SpawnOpts): PaneNode {
  if (tree.kind === "leaf") {
    const opts = fn(tree.opts);
    return opts === tree.opts ? tree : { ...tree, opts };
  }
  const a = mapLeafOpts(tree.a, fn);
  const b = mapLeafOpts(tree.b, fn);
  return a === tree.a && b === tree.b ? tree : { ...tree, a, b };
}

/**
 * A zoom that names no leaf is dropped and an active pane that names no leaf becomes the
 * first leaf; a layout already in this form is returned as it is.
 */
export function normalizeLayout(layout: PaneLayout): PaneLayout {
  const ids = new Set(leafIds(layout.tree));
  const zoomOk = layout.zoomedPaneId === null || ids.has(layout.zoomedPaneId);
  const activeOk = ids.has(layout.activePaneId);
  if (zoomOk && activeOk) return layout;
  return {
    ...layout,
    activePaneId: activeOk ? layout.activePaneId : firstLeaf(layout.tree).id,
    zoomedPaneId: zoomOk ? layout.zoomedPaneId : null,
  };
}

/** The layout after closing pane `id`: null when it was the last one; itself when unknown. */
export function closeInLayout(layout: PaneLayout, id: string): PaneLayout | null {
  const tree = removeLeaf(layout.tree, id);
  if (tree === layout.tree) return layout;
  if (tree === null) return null;
  return {
    tree,
    activePaneId: layout.activePaneId === id ? firstLeaf(tree).id : layout.activePaneId,
    zoomedPaneId: layout.zoomedPaneId === id ? null : layout.zoomedPaneId,
  };
}

export function toggleZoomInLayout(layout: PaneLayout, id: string): PaneLayout {
  return {
    ...layout,
    activePaneId: id,
    zoomedPaneId: layout.zoomedPaneId === id ? null : id,
  };
}

export function splitInLayout(
  layout: PaneLayout,
  id: string,
  dir: SplitDir,
  newLeaf: PaneLeaf,
  splitId: string,
): PaneLayout {
  const tree = splitLeaf(layout.tree, id, dir, newLeaf, splitId);
  if (tree === layout.tree) return layout;
  return { ...layout, tree, activePaneId: newLeaf.id };
}

/** Tab title: the last non-empty component of the folder, the folder itself, or "shell". */
export function titleFromCwd(cwd: string | null | undefined): string {
  if (!cwd) return "shell";
  const parts = cwd.split(/[/\\]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : cwd;
}
