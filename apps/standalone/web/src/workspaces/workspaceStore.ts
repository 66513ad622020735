// The workspaces the page knows, the ones open in the sidebar and the current one. The rows
// live in the database; the three lists travel across restarts in the app snapshot.
import { create } from "zustand";
import { call } from "../ipc";
import { pickFolderPath } from "../ui/nativeDialog";
import {
  folderName,
  mergeWorkspaceRows,
  type WorkspaceRecord,
  type WorkspaceSnapshotPart,
} from "./workspaceLogic";

export interface WorkspaceStoreState extends WorkspaceSnapshotPart {
  restore(part: WorkspaceSnapshotPart): void;
  /** Merges the stored workspaces in; `listed` is a listing already asked for. */
  loadAll(listed?: Promise<WorkspaceRecord[]>): Promise<void>;
  pickFolder(): Promise<WorkspaceRecord | null>;
  pickRepo(): Promise<WorkspaceRecord | null>;
  pickCloneDestination(): Promise<string | null>;
  cloneRepo(args: { repoUrl: string; destinationParent: string; directoryName?: string | null }): Promise<WorkspaceRecord>;
  createPrivateRepo(args: { destinationParent: string; directoryName: string }): Promise<WorkspaceRecord>;
  open(id: string): void;
  closeWorkspace(id: string): void;
  renameWorkspace(id: string, name: string): Promise<void>;
  removeWorkspace(id: string): Promise<void>;
}

const NOT_A_REPO = "Selected folder is not a Git repository.";

/** Without `id` in the open list; the current one moves to the first that is left. */
function withoutOpen(s: WorkspaceSnapshotPart, id: string): Pick<WorkspaceSnapshotPart, "openIds" | "currentId"> {
  const openIds = s.openIds.filter((o) => o !== id);
  return { openIds, currentId: s.currentId === id ? (openIds[0] ?? null) : s.currentId };
}

export const useWorkspaceStore = create<WorkspaceStoreState>()((set, get) => {
  // Every folder the page adds went through the system picker (or a clone or a new
  // repository made in a folder chosen there), so it is stored as confirmed.
  async function add(path: string): Promise<WorkspaceRecord> {
    const record = await call("db_workspace_upsert_from_dialog", {
      path,
      name: folderName(path),
    });
    await call("db_workspace_touch", { id: record.id }).catch(() => {});
    set((s) => {
      const at = s.workspaces.findIndex((w) => w.id === record.id);
      const workspaces =
        at < 0 ? [...s.workspaces, record] : s.workspaces.map((w, i) => (i === at ? record : w));
      const openIds = s.openIds.includes(record.id) ? s.openIds : [...s.openIds, record.id];
      return { workspaces, openIds, currentId: record.id };
    });
    return record;
  }

  return {
    workspaces: [],
    openIds: [],
    currentId: null,

    restore(part) {
      set({ workspaces: part.workspaces, openIds: part.openIds, currentId: part.currentId });
    },

    async loadAll(listed) {
      const rows = await (listed ?? call("db_workspaces_list", {}));
      const s = get();
      const next = mergeWorkspaceRows(s, Array.isArray(rows) ? rows : []);
      if (next.workspaces !== s.workspaces || next.openIds !== s.openIds || next.currentId !== s.currentId)
        set(next);
    },

    async pickFolder() {
      const path = await pickFolderPath();
      return path === null ? null : add(path);
    },

    async pickRepo() {
      const path = await pickFolderPath();
      if (path === null) return null;
      let root: string | null;
      try {
        root = await call("git_repo_root", { path });
      } catch {
        throw new Error(NOT_A_REPO);
      }
      if (typeof root !== "string" || root === "") throw new Error(NOT_A_REPO);
      return add(root);
    },

    pickCloneDestination: pickFolderPath,

    async cloneRepo({ repoUrl, destinationParent, directoryName }) {
      const name = directoryName?.trim() ?? "";
      const reply = await call("git_clone_repo", {
        repoUrl,
        destinationParent,
        directoryName: name === "" ? null : name,
      });
      return add(reply.path);
    },

    async createPrivateRepo({ destinationParent, directoryName }) {
      const reply = await call("git_create_private_repo", {
        destinationParent,
        directoryName,
      });
      return add(reply.path);
    },

    open(id) {
      const s = get();
      if (!s.workspaces.some((w) => w.id === id)) return;
      if (s.currentId === id && s.openIds.includes(id)) return;
      const openedAt = Date.now();
      set({ openIds: s.openIds.includes(id) ? s.openIds : [...s.openIds, id], currentId: id });
      void call("db_workspace_touch", { id })
        .catch(() => {})
        .then(() => {
          // A workspace left meanwhile is not touched locally: its opening was superseded.
          const cur = get();
          if (cur.currentId !== id) return;
          const w = cur.workspaces.find((x) => x.id === id);
          if (!w || w.last_opened_at >= openedAt) return;
          set({ workspaces: cur.workspaces.map((x) => (x === w ? { ...w, last_opened_at: openedAt } : x)) });
        });
    },

    closeWorkspace(id) {
      const s = get();
      if (!s.openIds.includes(id) && s.currentId !== id) return;
      set(withoutOpen(s, id));
    },

    async renameWorkspace(id, name) {
      const row = await call("db_workspace_rename", { id, name });
      set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === id ? { ...w, name: row.name } : w)) }));
    },

    // A removal the database refused leaves the workspace exactly as it was and passes the
    // error on: reporting it as done would bring the row back at the next start.
    async removeWorkspace(id) {
      await call("db_workspace_delete", { id });
      set((s) => ({ ...withoutOpen(s, id), workspaces: s.workspaces.filter((w) => w.id !== id) }));
    },
  };
});

/** The record whose id is `currentId`, or null. */
export const selectCurrentWorkspace = (s: WorkspaceSnapshotPart): WorkspaceRecord | null =>
  s.currentId === null ? null : (s.workspaces.find((w) => w.id === s.currentId) ?? null);
