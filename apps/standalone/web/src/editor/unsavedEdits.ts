// Editor text not yet saved when the window is about to go. Closing the window (its close
// button, Quit) asks before the text is thrown away; a reload of the page keeps the text and
// the next page shows it again, still unsaved.
import { confirmAction } from "../ui/nativeDialog";
import { isDirty, useEditorStore, type Buffer } from "./editorStore";
import { keepEdits, type KeptEdit } from "./keptEdits";

export function unsavedBuffers(): Buffer[] {
  return Object.values(useEditorStore.getState().buffersById).filter((b) => !b.loading && b.error === null && isDirty(b));
}

/** The question for the buffers that would be lost, or null when there are none. */
export function discardQuestion(buffers: Buffer[]): string | null {
  if (buffers.length === 0) return null;
  const names = buffers.map((b) => b.name);
  const list = names.length <= 3 ? names.join(", ") : `${names.slice(0, 3).join(", ")} and ${names.length - 3} more`;
  return `${list} ${names.length === 1 ? "has" : "have"} unsaved changes. Close Osmira and discard them?`;
}

/** Before the window closes: true when nothing unsaved is open, or the user chose to discard it. */
export async function confirmCloseWithUnsaved(): Promise<boolean> {
  const question = discardQuestion(unsavedBuffers());
  if (question === null) return true;
  return confirmAction(question, "Unsaved changes", "Discard and Close");
}

/** Keeps every unsaved text for the page after a reload; false when the storage refused it. */
export function keepUnsavedForReload(): boolean {
  const edits: Record<string, KeptEdit> = {};
  for (const b of unsavedBuffers())
    edits[b.id] = { content: b.content, savedContent: b.savedContent, size: b.size, modifiedAt: b.modifiedAt };
  return Object.keys(edits).length === 0 || keepEdits(edits);
}

/** Keeps the unsaved text whenever the page goes; the returned function stops it. */
export function installUnsavedKeeper(): () => void {
  const keep = () => void keepUnsavedForReload();
  window.addEventListener("pagehide", keep);
  window.addEventListener("beforeunload", keep);
  return () => {
    window.removeEventListener("pagehide", keep);
    window.removeEventListener("beforeunload", keep);
  };
}
