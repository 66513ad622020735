// Folder listings, expanded folders, open files and the selection of every workspace, with the
// workspace-confined file commands behind them.
import { create } from "zustand";
import { call, errorText } from "../ipc";
import { confirmAction } from "../ui/nativeDialog";
import { mergeEditorRecord, readEditorRecord, writeEditorRecord } from "./editorRecord";
import { takeKeptEdit } from "./keptEdits";

export interface DirEntry {
  path: string;
  name: string;
  is_dir: boolean;
}



export interface Buffer {
  id: string;
  workspaceId: string;
  workspaceRoot: string;
  path: string;
  name: string;
  content: string;
  savedContent: string;
  size: number | null;
  modifiedAt: number | null;
  loading: boolean;
  saving: boolean;
  /** The last failed read: the file could not be shown at all. */
  error: string | null;
  /** The last failed save: the text stays editable and the banner offers a way out. */
  saveError: string | null;
}

export const CONFLICT_ERROR = "File changed on disk. Reload before saving.";
/** The native side's refusal of a path that cannot be resolved (a deleted file among them). */
export const UNAVAILABLE_PREFIX = "Path is unavailable: ";
/** A save that found its file deleted on disk; the banner offers to save it anew. */
export const DELETED_ERROR = "The file was deleted on disk.";
export const SAVE_ANEW_LABEL = "Save as New File";

export const bufferId = (workspaceId: string, path: string): string => `${workspaceId}:${path}`;

export function bufferName(path: string): string {
  if (path === "") return "/";
  const name = path.slice(path.lastIndexOf("/") + 1);
  return name === "" ? path : name;
}

export const isDirty = (b: Buffer): boolean => b.content !== b.savedContent;

/** What a failed editor operation shows when the failure carries no text of its own. */
export const EDITOR_FAILED = "Editor operation failed.";

export interface EditorState {
  treeByWorkspace: Record<string, Record<string, DirEntry[]>>;
  expandedByWorkspace: Record<string, string[]>;
  buffersById: Record<string, Buffer>;
  openBufferIdsByWorkspace: Record<string, string[]>;
  activeBufferIdByWorkspace: Record<string, string | null>;
  selectedPathByWorkspace: Record<string, string | null>;

  loadDir(workspaceId: string, root: string, path?: string): Promise<void>;
  toggleDir(workspaceId: string, root: string, path: string): Promise<void>;
  /**
   * Lists the workspace folder and every expanded folder again; listings of collapsed folders
   * are dropped, so they are listed afresh when next expanded.
   */
  refreshTree(workspaceId: string, root: string): Promise<void>;
  /**
   * Clean open buffers of the workspace (or just `ids`) take their file's text from the disk
   * when it changed; a buffer with unsaved text keeps it (its save meets the conflict).
   */
  followDisk(workspaceId: string, ids?: string[]): Promise<void>;
  openFile(workspaceId: string, root: string, path: string): Promise<void>;
  setActive(workspaceId: string, id: string | null): void;
  updateBuffer(id: string, text: string): void;
  saveBuffer(id: string): Promise<void>;
  saveActive(workspaceId: string): Promise<void>;
  /** Writes the text over whatever is on disk, taking the file's new stamp. */
  overwriteBuffer(id: string): Promise<void>;
  /** Saves the text as a new file in the place of one that was deleted on disk. */
  recreateBuffer(id: string): Promise<void>;
  /** Replaces the text with the file on disk and takes its stamp. */
  reloadBuffer(id: string): Promise<void>;
  closeBuffer(id: string, force?: boolean): boolean;
  restoreForWorkspace(workspaceId: string, root: string): Promise<void>;
}

export const useEditorStore = create<EditorState>()((set, get) => {
  const patch = (id: string, p: Partial<Buffer>) =>
    set((s) => {
      const b = s.buffersById[id];
      return b ? { buffersById: { ...s.buffersById, [id]: { ...b, ...p } } } : {};
    });

  const persist = () => {
    const s = get();
    const current: Record<string, { paths: string[]; active: string | null }> = {};
    for (const [wsId, ids] of Object.entries(s.openBufferIdsByWorkspace)) {
      const activeId = s.activeBufferIdByWorkspace[wsId] ?? null;
      current[wsId] = {
        paths: ids.map((id) => s.buffersById[id]?.path).filter((p): p is string => p !== undefined),
        active: (activeId && s.buffersById[activeId]?.path) ?? null,
      };
    }
    writeEditorRecord(mergeEditorRecord(readEditorRecord(), current));
  };

  // A save refused because the path no longer resolves: is the file itself gone?
  const fileIsGone = async (b: Buffer, error: string): Promise<boolean> => {
    if (!error.startsWith(UNAVAILABLE_PREFIX)) return false;
    try {
      return (await call("fs_path_exists", { path: `${b.workspaceRoot.replace(/\/+$/, "")}/${b.path}` })) === false;
    } catch {
      return false;
    }
  };

  // `mode`: "checked" against the stamp last read or written, "overwrite" whatever is there,
  // "create" a new file where none is.
  const write = async (id: string, mode: "checked" | "overwrite" | "create"): Promise<"saved" | "gone" | "failed" | "skipped"> => {
    const b = get().buffersById[id];
    if (!b || b.loading || b.saving || b.error !== null) return "skipped";
    const text = b.content;
    patch(id, { saving: true, saveError: null });
    try {
      const stamp =
        mode === "create"
          ? await call("fs_create_text_file", { workspaceId: b.workspaceId, relativePath: b.path, content: text })
          : await call("fs_write_text_file", {
              workspaceId: b.workspaceId,
              relativePath: b.path,
              content: text,
              expectedSize: mode === "checked" ? b.size : null,
              expectedModifiedAt: mode === "checked" ? b.modifiedAt : null,
            });
      if (!get().buffersById[id]) return "skipped";
      patch(id, { path: stamp.path, savedContent: text, size: stamp.size, modifiedAt: stamp.modified_at ?? null, saving: false, saveError: null });
      persist();
      return "saved";
    } catch (e) {
      const error = errorText(e, EDITOR_FAILED);
      const gone = mode !== "create" && (await fileIsGone(b, error));
      patch(id, { saving: false, saveError: gone ? DELETED_ERROR : error });
      return gone ? "gone" : "failed";
    }
  };

  return {
    treeByWorkspace: {},
    expandedByWorkspace: {},
    buffersById: {},
    openBufferIdsByWorkspace: {},
    activeBufferIdByWorkspace: {},
    selectedPathByWorkspace: {},

    async loadDir(workspaceId, _root, path = "") {
      const entries = await call("fs_list_dir", { workspaceId, relativePath: path });
      set((s) => ({
        treeByWorkspace: {
          ...s.treeByWorkspace,
          [workspaceId]: { ...s.treeByWorkspace[workspaceId], [path]: Array.isArray(entries) ? entries : [] },
        },
      }));
    },

    async toggleDir(workspaceId, root, path) {
      const expanded = get().expandedByWorkspace[workspaceId] ?? [];
      if (expanded.includes(path)) {
        set((s) => ({ expandedByWorkspace: { ...s.expandedByWorkspace, [workspaceId]: expanded.filter((p) => p !== path) } }));
        return;
      }
      if (!get().treeByWorkspace[workspaceId]?.[path]) await get().loadDir(workspaceId, root, path);
      // A cached listing shows at once and is checked again behind it: the shell may have
      // added or removed files since.
      else get().loadDir(workspaceId, root, path).catch(() => undefined);
      set((s) => {
        const list = s.expandedByWorkspace[workspaceId] ?? [];
        return {
          expandedByWorkspace: { ...s.expandedByWorkspace, [workspaceId]: list.includes(path) ? list : [...list, path] },
          selectedPathByWorkspace: { ...s.selectedPathByWorkspace, [workspaceId]: path },
        };
      });
    },

    async refreshTree(workspaceId, root) {
      const paths = ["", ...(get().expandedByWorkspace[workspaceId] ?? [])];
      set((s) => {
        const tree = s.treeByWorkspace[workspaceId] ?? {};
        const kept = Object.fromEntries(Object.entries(tree).filter(([p]) => paths.includes(p)));
        return { treeByWorkspace: { ...s.treeByWorkspace, [workspaceId]: kept } };
      });
      const results = await Promise.allSettled(paths.map((p) => get().loadDir(workspaceId, root, p)));
      // A folder that can no longer be listed (deleted meanwhile) folds away with its listing.
      const gone = paths.filter((p, i) => p !== "" && results[i].status === "rejected");
      if (gone.length > 0)
        set((s) => {
          const tree = { ...(s.treeByWorkspace[workspaceId] ?? {}) };
          for (const p of gone) delete tree[p];
          const expanded = (s.expandedByWorkspace[workspaceId] ?? []).filter((p) => !gone.includes(p));
          return {
            treeByWorkspace: { ...s.treeByWorkspace, [workspaceId]: tree },
            expandedByWorkspace: { ...s.expandedByWorkspace, [workspaceId]: expanded },
          };
        });
    },

    async followDisk(workspaceId, ids) {
      const open = get().openBufferIdsByWorkspace[workspaceId] ?? [];
      const clean = (b: Buffer | undefined): b is Buffer =>
        !!b && !b.loading && !b.saving && b.error === null && b.saveError === null && !isDirty(b);
      await Promise.allSettled(
        (ids ?? open).map(async (id) => {
          const b = get().buffersById[id];
          if (!clean(b)) return;
          const file = await call("fs_read_text_file", { workspaceId, relativePath: b.path });
          const now = get().buffersById[id];
          // Typed into meanwhile, or already following: the user's text wins.
          if (!clean(now) || now.content !== b.content) return;
          if (file.content === now.content && file.size === now.size && (file.modified_at ?? null) === now.modifiedAt) return;
          patch(id, { content: file.content, savedContent: file.content, size: file.size, modifiedAt: file.modified_at ?? null });
        }),
      );
    },

    async openFile(workspaceId, root, path) {
      const id = bufferId(workspaceId, path);
      if (get().buffersById[id]) {
        get().setActive(workspaceId, id);
        void get().followDisk(workspaceId, [id]);
        return;
      }
      const buffer: Buffer = {
        id, workspaceId, workspaceRoot: root, path, name: bufferName(path),
        content: "", savedContent: "", size: null, modifiedAt: null,
        loading: true, saving: false, error: null, saveError: null,
      };
      set((s) => ({
        buffersById: { ...s.buffersById, [id]: buffer },
        openBufferIdsByWorkspace: { ...s.openBufferIdsByWorkspace, [workspaceId]: [...(s.openBufferIdsByWorkspace[workspaceId] ?? []), id] },
        activeBufferIdByWorkspace: { ...s.activeBufferIdByWorkspace, [workspaceId]: id },
        selectedPathByWorkspace: { ...s.selectedPathByWorkspace, [workspaceId]: path },
      }));
      try {
        const file = await call("fs_read_text_file", { workspaceId, relativePath: path });
        // A reply for a tab closed meanwhile is dropped; the tab stays closed.
        if (!get().buffersById[id]) return;
        patch(id, {
          path: file.path, name: bufferName(file.path), content: file.content, savedContent: file.content,
          size: file.size, modifiedAt: file.modified_at ?? null, loading: false,
        });
        // Text left unsaved by the page before a reload comes back unsaved, with the stamp it
        // was read with: a file changed meanwhile meets the conflict banner on save.
        const kept = takeKeptEdit(id);
        if (kept) patch(id, { content: kept.content, savedContent: kept.savedContent, size: kept.size, modifiedAt: kept.modifiedAt });
      } catch (e) {
        if (!get().buffersById[id]) return;
        patch(id, { loading: false, error: errorText(e, EDITOR_FAILED) });
      }
      persist();
    },

    setActive(workspaceId, id) {
      const b = id === null ? undefined : get().buffersById[id];
      set((s) => ({
        activeBufferIdByWorkspace: { ...s.activeBufferIdByWorkspace, [workspaceId]: b ? b.id : null },
        selectedPathByWorkspace: { ...s.selectedPathByWorkspace, [workspaceId]: b ? b.path : null },
      }));
      persist();
    },

    updateBuffer(id, text) {
      patch(id, { content: text, error: null });
    },

    async saveBuffer(id) {
      if ((await write(id, "checked")) !== "gone") return;
      // The text stays in the tab whatever the answer; the banner keeps the offer.
      const b = get().buffersById[id];
      const question = b && `${b.name} was deleted on disk. Save your text as a new file at ${b.path}?`;
      // A box that cannot be shown counts as a no: the banner still offers the save.
      if (question && (await confirmAction(question, "File deleted", SAVE_ANEW_LABEL).catch(() => false))) await get().recreateBuffer(id);
    },
    async overwriteBuffer(id) {
      await write(id, "overwrite");
    },
    async recreateBuffer(id) {
      await write(id, "create");
    },

    async saveActive(workspaceId) {
      const id = get().activeBufferIdByWorkspace[workspaceId];
      if (id) await get().saveBuffer(id);
    },

    async reloadBuffer(id) {
      const b = get().buffersById[id];
      if (!b || b.loading || b.saving) return;
      patch(id, { loading: true });
      try {
        const file = await call("fs_read_text_file", { workspaceId: b.workspaceId, relativePath: b.path });
        if (!get().buffersById[id]) return;
        patch(id, {
          path: file.path, content: file.content, savedContent: file.content, size: file.size,
          modifiedAt: file.modified_at ?? null, loading: false, error: null, saveError: null,
        });
      } catch (e) {
        // The text stays: a file that cannot be read now must not cost the user's edits.
        if (get().buffersById[id]) patch(id, { loading: false, saveError: errorText(e, EDITOR_FAILED) });
      }
    },

    closeBuffer(id, force = false) {
      const s = get();
      const b = s.buffersById[id];
      if (!b) return true;
      if (isDirty(b) && !force) return false;
      const ws = b.workspaceId;
      const open = (s.openBufferIdsByWorkspace[ws] ?? []).filter((x) => x !== id);
      const wasActive = s.activeBufferIdByWorkspace[ws] === id;
      const active = wasActive ? (open[open.length - 1] ?? null) : (s.activeBufferIdByWorkspace[ws] ?? null);
      const buffers = { ...s.buffersById };
      delete buffers[id];
      set({
        buffersById: buffers,
        openBufferIdsByWorkspace: { ...s.openBufferIdsByWorkspace, [ws]: open },
        activeBufferIdByWorkspace: { ...s.activeBufferIdByWorkspace, [ws]: active },
        selectedPathByWorkspace: { ...s.selectedPathByWorkspace, [ws]: active ? (buffers[active]?.path ?? null) : null },
      });
      persist();
      return true;
    },

    async restoreForWorkspace(workspaceId, root) {
      const record = readEditorRecord();
      for (const path of record.openPathsByWorkspace[workspaceId] ?? []) {
        if (!get().buffersById[bufferId(workspaceId, path)]) await get().openFile(workspaceId, root, path);
      }
      const active = record.activePathByWorkspace[workspaceId];
      if (active) {
        const id = bufferId(workspaceId, active);
        if (get().buffersById[id]) get().setActive(workspaceId, id);
      }
      if (!get().openBufferIdsByWorkspace[workspaceId]) {
        // A workspace with nothing to reopen still gets its (empty) list, so that it is
        // persisted as such from now on.
        set((s) => ({ openBufferIdsByWorkspace: { ...s.openBufferIdsByWorkspace, [workspaceId]: [] } }));
      }
    },
  };
});
