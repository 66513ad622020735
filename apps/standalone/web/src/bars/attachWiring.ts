// The document's paste listener and the window's native file drags, wired to the pane under
// the pointer. Returns its removal; App starts it once it is mounted.
import { listen, type UnlistenFn } from "../ipc";
import {
  droppedPathsToType,
  paneAtPoint,
  pasteCarriesNothing,
  isImagePath,
  pastedImages,
  saveClipboardImage,
  savePastedImages,
  savingAttachments,
  textBytes,
  toCssPoint,
  typeablePaths,
  typedPaths,
} from "./attachments";

export const DRAG_ENTER = "corvel:drag:enter";
export const DRAG_OVER = "corvel:drag:over";
export const DRAG_DROP = "corvel:drag:drop";
export const DRAG_LEAVE = "corvel:drag:leave";

export interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

export interface DropTarget {
  paneId: string;
  element: HTMLElement;
}

export interface AttachDeps {
  /** The current workspace's id, or null without one. */
  workspaceId(): string | null;
  activePaneId(): string | null;
  /** Whether the pane has a session to type into. */
  hasSession(paneId: string): boolean;
  /** Types bytes into the pane's session. */
  write(paneId: string, bytes: number[]): void;
  onPreview(path: string): void;
  /** Tells the user something they should know (the .gitignore changed). */
  notify(text: string): void;
  onTarget(target: DropTarget | null): void;
  pixelRatio(): number;
  doc: Document;
}

function typeInto(deps: AttachDeps, paneId: string, paths: string[]): void {
  if (paths.length > 0) deps.write(paneId, textBytes(typedPaths(paths)));
}

// A paste taken as an attachment is the page's alone: the terminal would paste its text.
function take(e: ClipboardEvent): void {
  e.preventDefault();
  e.stopPropagation();
}

/** A paste: images are saved and typed into the active pane, each opening the preview. */
export async function handlePaste(e: ClipboardEvent, deps: AttachDeps): Promise<void> {
  const data = e.clipboardData;
  const images = data?.items ? pastedImages(data.items) : [];
  let save: (ws: string) => Promise<string[]>;
  if (images.length > 0) {
    take(e);
    save = (ws) => savePastedImages(images, ws);
  } else if (data && pasteCarriesNothing(data)) {
    // The desktop web view hands a copied image over as an empty text, never as a file: the
    // native side reads it from the clipboard itself.
    take(e);
    save = (ws) => saveClipboardImage(ws);
  } else {
    return;
  }
  const ws = deps.workspaceId();
  const saved = await savingAttachments(ws, () => save(ws ?? ""), deps.notify);
  for (const path of typeablePaths(saved)) {
    const paneId = deps.activePaneId();
    if (!paneId || !deps.hasSession(paneId)) continue;
    typeInto(deps, paneId, [path]);
    deps.onPreview(path);
  }
}

const paneUnder = (deps: AttachDeps, p: DragPayload) =>
  p.position ? paneAtPoint(deps.doc, toCssPoint(p.position, deps.pixelRatio())) : null;

/**
 * A drop: the pane under the point gets every path in one write. A drop elsewhere (the code
 * editor, a panel) types nothing; only a drop without a point goes to the active pane.
 */
export async function handleDrop(p: DragPayload, deps: AttachDeps): Promise<void> {
  deps.onTarget(null);
  const paneId = p.position ? (paneUnder(deps, p)?.paneId ?? null) : deps.activePaneId();
  if (!paneId || !deps.hasSession(paneId)) return;
  const dropped = Array.isArray(p.paths) ? p.paths : [];
  const ws = deps.workspaceId();
  const save = () => droppedPathsToType(dropped, ws);
  const paths = dropped.some(isImagePath) ? await savingAttachments(ws, save, deps.notify) : await save();
  typeInto(deps, paneId, paths);
}

export function startAttachWiring(deps: AttachDeps): () => void {
  const onPaste = (e: ClipboardEvent) => void handlePaste(e, deps);
  // Heard on the way down: a terminal takes every paste aimed at it and stops it there.
  deps.doc.addEventListener("paste", onPaste, true);

  let stopped = false;
  const unlisten: UnlistenFn[] = [];
  const sub = (name: string, fn: (p: DragPayload) => void) =>
    listen<DragPayload | null>(name, (e) => fn(e.payload ?? {})).then(
      (u) => (stopped ? u() : unlisten.push(u)),
      (err) => console.error("[corvel] drag subscription failed", err),
    );
  const hover = (p: DragPayload) => deps.onTarget(paneUnder(deps, p));
  void sub(DRAG_ENTER, hover);
  void sub(DRAG_OVER, hover);
  void sub(DRAG_LEAVE, () => deps.onTarget(null));
  void sub(DRAG_DROP, (p) => void handleDrop(p, deps));

  return () => {
    stopped = true;
    deps.doc.removeEventListener("paste", onPaste, true);
    for (const u of unlisten.splice(0)) u();
  };
}
