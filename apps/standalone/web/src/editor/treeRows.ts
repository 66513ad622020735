// The explorer's visible rows: the root listing, and below every expanded folder its own.
import type { DirEntry } from "./editorStore";

export interface TreeRow {
  entry: DirEntry;
  depth: number;
  expanded: boolean;
}

export function visibleRows(tree: Record<string, DirEntry[]> | undefined, expanded: readonly string[]): TreeRow[] {
  const rows: TreeRow[] = [];
  if (!tree) return rows;
  const open = new Set(expanded);
  // An explicit stack, so a deep tree never runs out of call stack.
  const stack: Array<{ list: DirEntry[]; index: number; depth: number }> = [{ list: tree[""] ?? [], index: 0, depth: 0 }];
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    if (top.index >= top.list.length) {
      stack.pop();
      continue;
    }
    const entry = top.list[top.index++];
    const isOpen = entry.is_dir && open.has(entry.path);
    rows.push({ entry, depth: top.depth, expanded: isOpen });
    const children = isOpen ? tree[entry.path] : undefined;
    if (children && children.length > 0) stack.push({ list: children, index: 0, depth: top.depth + 1 });
  }
  return rows;
}
