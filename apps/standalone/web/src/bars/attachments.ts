// Pasted images and files dropped from outside the window: images become attachments of the
// current workspace, and the resulting paths are typed, quoted, into a pane's shell.
import { call } from "../ipc";

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "bmp", "tiff", "svg"];

/** A path as one shell word: single-quoted, each inner quote written as '\''. */
export const shellQuote = (path: string): string => `'${path.replaceAll("'", "'\\''")}'`;

/** What is typed for a list of paths: each quoted, blank-separated, a blank before and after. */
export const typedPaths = (paths: string[]): string => ` ${paths.map(shellQuote).join(" ")} `;

/**
 * C0 controls, DEL and C1 controls. Quoting does not stop them: the line editor acts on them
 * as they arrive (Ctrl+C cancels the line, Ctrl+U clears it, a newline runs it), so a name
 * holding one could run the rest of itself as a command.
 */
// eslint-disable-next-line no-control-regex -- control characters are what this finds
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export const holdsControlCharacters = (path: string): boolean => CONTROL.test(path);

/** The paths that are safe to type; the others are left out and logged. */
export function typeablePaths(paths: string[]): string[] {
  return paths.filter((p) => {
    if (!holdsControlCharacters(p)) return true;
    console.error("[corvel] path left out: it holds control characters:", JSON.stringify(p));
    return false;
  });
}

/** The extension a pasted image is saved with: its type's subtype, cut at ";", lower-cased. */
export function imageTypeExt(type: string): string {
  const slash = type.indexOf("/");
  const sub = slash < 0 ? "" : type.slice(slash + 1).split(";")[0].trim();
  return (sub || "png").toLowerCase();
}

export const isImageType = (type: string): boolean => type.toLowerCase().startsWith("image/");

/** The text after the last "." of the file name, lower-cased; "" without one. */
export function pathExt(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export const isImagePath = (path: string): boolean => IMAGE_EXTENSIONS.includes(pathExt(path));

export const textBytes = (text: string): number[] => Array.from(new TextEncoder().encode(text));

export const saveAttachment = (workspaceId: string, bytes: number[], ext: string): Promise<string> =>
  call("fs_save_attachment", { workspaceId, bytes, ext });

/** One pasted image: its content type and a way to read its bytes. */
export interface PastedImage {
  type: string;
  bytes(): Promise<Uint8Array>;
}

/** The image files among pasted items; an empty list leaves the paste alone. */
export function pastedImages(items: ArrayLike<{ kind: string; type: string; getAsFile(): Blob | null }>): PastedImage[] {
  const out: PastedImage[] = [];
  for (const item of Array.from(items)) {
    if (item.kind !== "file" || !isImageType(item.type)) continue;
    const file = item.getAsFile();
    if (!file) continue;
    out.push({ type: item.type, bytes: async () => new Uint8Array(await file.arrayBuffer()) });
  }
  return out;
}

/** Saves each pasted image in order; answers the saved paths (failures are logged and left out). */
export async function savePastedImages(images: PastedImage[], workspaceId: string): Promise<string[]> {
  const saved: string[] = [];
  for (const image of images) {
    try {
      const bytes = Array.from(await image.bytes());
      saved.push(await saveAttachment(workspaceId, bytes, imageTypeExt(image.type)));
    } catch (e) {
      console.error("[corvel] fs_save_attachment failed", e);
    }
  }
  return saved;
}

/** A paste with no file and no text in it: what the desktop web view makes of a copied image. */
export function pasteCarriesNothing(data: Pick<DataTransfer, "getData"> & { files?: ArrayLike<unknown> | null }): boolean {
  return (data.files?.length ?? 0) === 0 && data.getData("text/plain") === "";
}

/** The clipboard's image saved natively: its path, none when the clipboard holds no image. */
export async function saveClipboardImage(workspaceId: string): Promise<string[]> {
  try {
    const path = await call("fs_save_clipboard_image", { workspaceId });
    return typeof path === "string" ? [path] : [];
  } catch (e) {
    console.error("[corvel] fs_save_attachment failed", e);
    return [];
  }
}

/**
 * The paths a drop types, in drop order: an image with a current workspace is read and saved
 * as an attachment (its saved path is typed), anything else is typed as dropped. A failed read
 * or save leaves that path out.
 */
export async function droppedPathsToType(paths: string[], workspaceId: string | null): Promise<string[]> {
  const out: string[] = [];
  for (const path of paths) {
    if (!workspaceId || !isImagePath(path)) {
      out.push(path);
      continue;
    }
    try {
      const bytes = await call("fs_read_bytes", { path });
      out.push(await saveAttachment(workspaceId, bytes, pathExt(path)));
    } catch (e) {
      console.error("[corvel] native drop attachment failed", e);
    }
  }
  return typeablePaths(out);
}

/**
 * What the toast says when saving an attachment changed the workspace's .gitignore: the save
 * adds ".corvel/" to it (creating the file if need be), which git then shows as a change.
 */
export const GITIGNORE_NOTICE = "Osmira added .corvel/ to the workspace's .gitignore, so attachments stay out of git.";

/**
 * The workspace's .gitignore as its folder lists it: "absent", or its size and time; null when
 * the folder cannot be listed (then nothing is said about it).
 */
export async function gitignoreStamp(workspaceId: string): Promise<string | null> {
  try {
    const entries = await call("fs_list_dir", {
      workspaceId,
      relativePath: "",
    });
    const file = Array.isArray(entries) ? entries.find((e) => e.name === ".gitignore" && !e.is_dir) : undefined;
    return file ? `${file.size ?? "?"}:${file.modified_at ?? "?"}` : "absent";
  } catch {
    return null;
  }
}

/**
 * Runs `save` (which saves attachments of the workspace and answers their paths) and tells
 * `notify` when the .gitignore changed under it. The stamp is taken before the save starts.
 */
export async function savingAttachments(
  workspaceId: string | null,
  save: () => Promise<string[]>,
  notify: (text: string) => void,
): Promise<string[]> {
  if (!workspaceId) return save();
  const before = await gitignoreStamp(workspaceId);
  const saved = await save();
  if (saved.length > 0 && before !== null) {
    const after = await gitignoreStamp(workspaceId);
    if (after !== null && after !== before) notify(GITIGNORE_NOTICE);
  }
  return saved;
}

/** A drag position in physical pixels as CSS pixels of the page. */
export const toCssPoint = (p: { x: number; y: number }, ratio: number): { x: number; y: number } => {
  const r = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
  return { x: p.x / r, y: p.y / r };
};

/** The pane element under a CSS point, and its pane id. */
export function paneAtPoint(
  doc: Pick<Document, "elementFromPoint">,
  point: { x: number; y: number },
): { paneId: string; element: HTMLElement } | null {
  const hit = doc.elementFromPoint(point.x, point.y);
  const element = hit?.closest<HTMLElement>("[data-pane-id]") ?? null;
  const paneId = element?.dataset.paneId;
  return element && paneId ? { paneId, element } : null;
}

/** An image's size as the preview writes it. */
export function formatSize(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}
