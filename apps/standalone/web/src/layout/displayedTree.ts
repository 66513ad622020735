// The displayed tab's pane tree, as the split and close actions reach its active pane.
import { createSlot } from "../ui/slot";
import type { SplitDir } from "./types";

export interface DisplayedTree {
  split(dir: SplitDir): void;
  closeActivePane(): void;
}

export const displayedTree = createSlot<DisplayedTree>();
