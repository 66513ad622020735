// The shown workbench's save, as File ▸ Save reaches it.
import { createSlot } from "../ui/slot";

export const editorSave = createSlot<() => void>();
