// The two texts of the diff view: the file as HEAD has it and the working copy.
import { call, errorText } from "../ipc";
import { EDITOR_FAILED } from "../editor/editorStore";
import type { DiffTarget } from "./changes";

export type DiffTexts = { head: string; working: string } | { error: string };

export const WORKING_COPY_MISSING = "Working copy not available: ";

export interface DiffWorkspace {
  id: string;
  path: string;
}

const trimSlash = (p: string) => p.replace(/\/+$/, "");

/** The file's path inside the workspace folder, or null when it lies outside it. */
export function workspaceRelative(repoRoot: string, file: string, workspacePath: string): string | null {
  const full = `${trimSlash(repoRoot)}/${file}`;
  const base = trimSlash(workspacePath);
  if (base === "") return full.slice(1);
  return full.startsWith(`${base}/`) ? full.slice(base.length + 1) : null;
}

async function workingCopy(t: DiffTarget, ws: DiffWorkspace | null): Promise<string | { error: string }> {
  if (t.deleted) return "";
  // Showing an existing file as empty would read as if it were deleted, so a copy that cannot
  // be read is said plainly instead.
  if (!ws) return { error: `${WORKING_COPY_MISSING}no workspace is open.` };
  const relativePath = workspaceRelative(t.repoRoot, t.file, ws.path);
  if (relativePath === null) return { error: `${WORKING_COPY_MISSING}the file lies outside the current workspace.` };
  try {
    const file = await call("fs_read_text_file", { workspaceId: ws.id, relativePath });
    return typeof file?.content === "string" ? file.content : "";
  } catch (e) {
    return { error: `${WORKING_COPY_MISSING}${errorText(e, EDITOR_FAILED)}` };
  }
}

export async function loadDiffTexts(t: DiffTarget, ws: DiffWorkspace | null): Promise<DiffTexts> {
  const [head, working] = await Promise.all([
    call("git_show_head", { path: t.repoRoot, file: t.origFile ?? t.file }).then(
      (text) => ({ text: typeof text === "string" ? text : "" }),
      (e: unknown) => ({ error: errorText(e, EDITOR_FAILED) }),
    ),
    workingCopy(t, ws),
  ]);
  if ("error" in head) return { error: head.error };
  if (typeof working !== "string") return working;
  return { head: head.text, working };
}
