// The Open Workspace dialog: clone, create, open a repository or any folder, or reopen one.
import "../ui/forms.css";
import "./workspaces.css";
import * as Dialog from "@radix-ui/react-dialog";
import { AlertCircle, Folder, FolderGit2, FolderOpen, Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { create } from "zustand";
import {
  cloneFormError,
  createFormError,
  inferRepoName,
  opensAsName,
  WORKSPACE_FAILED,
  relativeAge,
  type WorkspaceRecord,
} from "./workspaceLogic";
import { errorText } from "../ipc";
import { useWorkspaceStore } from "./workspaceStore";

export interface OpenWorkspaceDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
}

type Busy = "clone" | "create" | "repo" | "folder" | null;

interface FormFields {
  url: string;
  cloneDest: string | null;
  folderName: string;
  projectName: string;
  createDest: string | null;
}

// The typed fields outlive the dialog for the page's life, so a closed dialog loses nothing.
const useForm = create<FormFields & { set(patch: Partial<FormFields>): void }>()((set) => ({
  url: "",
  cloneDest: null,
  folderName: "",
  projectName: "",
  createDest: null,
  set: (patch) => set(patch),
}));

const Spinner = () => <Loader2 size={14} className="corvel-spin" aria-hidden />;

function TextField(p: { id: string; label: string; mono?: boolean; placeholder: string; value: string; onChange(v: string): void }) {
  return (
    <>
      <label className="corvel-ow-label" htmlFor={p.id}>
        {p.label}
      </label>
      <input
        id={p.id}
        className={`corvel-input${p.mono ? " corvel-ow-mono" : ""}`}
        spellCheck={false}
        autoComplete="off"
        placeholder={p.placeholder}
        value={p.value}
        onChange={(e) => p.onChange(e.target.value)}
      />
    </>
  );
}

function Destination(p: { label: string; path: string | null; onChoose(): void }) {
  return (
    <>
      <div className="corvel-ow-label">{p.label}</div>
      <div className="corvel-ow-dest">
        <button type="button" className="corvel-btn" onClick={p.onChoose}>
          Choose Folder
        </button>
        <span className={`corvel-ow-path${p.path ? "" : " corvel-ow-path--none"}`} title={p.path ?? undefined}>
          {p.path ?? "No destination selected"}
        </span>
      </div>
    </>
  );
}

export function OpenWorkspaceDialog({ open, onOpenChange }: OpenWorkspaceDialogProps) {
  const form = useForm();
  const workspaces = useWorkspaceStore((s) => s.workspaces);
  const openIds = useWorkspaceStore((s) => s.openIds);
  // One run at a time: the running one shows on its control, the others wait for it, and a
  // second press (or a press before the next render) starts nothing. Closing the dialog does
  // not end a run, so it still shows when the dialog opens again.
  const [busy, setBusy] = useState<Busy>(null);
  const running = useRef<Busy>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    useWorkspaceStore.getState().loadAll().catch(() => {});
  }, [open]);

  const close = () => {
    setError(null);
    onOpenChange(false);
  };

  async function run(kind: Exclude<Busy, null>, action: () => Promise<WorkspaceRecord | null>) {
    if (running.current !== null) return;
    running.current = kind;
    setError(null);
    setBusy(kind);
    try {
      if (await action()) close();
    } catch (e) {
      setError(errorText(e, WORKSPACE_FAILED));
    } finally {
      running.current = null;
      setBusy(null);
    }
  }

  const store = useWorkspaceStore.getState;
  const clone = () => {
    setError(null);
    const problem = cloneFormError(form.url, form.cloneDest);
    if (problem) return setError(problem);
    const directoryName = form.folderName.trim();
    void run("clone", () =>
      store().cloneRepo({ repoUrl: form.url, destinationParent: form.cloneDest!, ...(directoryName ? { directoryName } : {}) }),
    );
  };
  const createRepo = () => {
    setError(null);
    const problem = createFormError(form.projectName, form.createDest);
    if (problem) return setError(problem);
    void run("create", () => store().createPrivateRepo({ destinationParent: form.createDest!, directoryName: form.projectName.trim() }));
  };
  const choose = async (field: "cloneDest" | "createDest") => {
    setError(null);
    try {
      const path = await store().pickCloneDestination();
      if (path) form.set({ [field]: path });
    } catch (e) {
      setError(errorText(e, WORKSPACE_FAILED));
    }
  };

  const inferred = inferRepoName(form.url);
  const now = Date.now();

  return (
    <Dialog.Root open={open} onOpenChange={(o) => (o ? onOpenChange(true) : close())}>
      <Dialog.Portal>
        <Dialog.Overlay className="corvel-dialog-overlay" />
        <Dialog.Content className="corvel-dialog corvel-ow" aria-describedby="corvel-ow-desc">
          <header className="corvel-dialog-head">
            <div>
              <Dialog.Title className="corvel-dialog-title">Open Workspace</Dialog.Title>
              <Dialog.Description id="corvel-ow-desc" className="corvel-dialog-sub">
                Clone a repository, open an existing repo, or open any folder.
              </Dialog.Description>
            </div>
            <Dialog.Close className="corvel-iconbtn" aria-label="Close">
              <X size={16} />
            </Dialog.Close>
          </header>

          <div className="corvel-ow-body">
          <div className="corvel-ow-grid">
            <section className="corvel-ow-card" aria-labelledby="corvel-ow-clone">
              <h3 id="corvel-ow-clone" className="corvel-ow-section">Clone Repository</h3>
              <TextField id="corvel-ow-url" label="GitHub Repository" mono placeholder="https://github.com/org/repo or org/repo" value={form.url} onChange={(v) => form.set({ url: v })} />
              <Destination label="Clone To" path={form.cloneDest} onChoose={() => void choose("cloneDest")} />
              <TextField id="corvel-ow-folder" label="Folder Name" placeholder={inferred || "Inferred from repo URL"} value={form.folderName} onChange={(v) => form.set({ folderName: v })} />
              <p className="corvel-ow-note">Opens as {opensAsName(form.folderName, form.url)}.</p>
              <p className="corvel-ow-note">Cloned repos are opened automatically.</p>
              <button type="button" className="corvel-btn corvel-btn--primary corvel-ow-go" onClick={clone} disabled={busy !== null} aria-busy={busy === "clone"}>
                {busy === "clone" && <Spinner />}
                Clone and Open
              </button>
            </section>

            <section className="corvel-ow-card" aria-labelledby="corvel-ow-create">
              <h3 id="corvel-ow-create" className="corvel-ow-section">Create Private Repo</h3>
              <TextField id="corvel-ow-project" label="Project Name" placeholder="my-new-project" value={form.projectName} onChange={(v) => form.set({ projectName: v })} />
              <Destination label="Create In" path={form.createDest} onChoose={() => void choose("createDest")} />
              <p className="corvel-ow-note">Local Git repo, no remote added.</p>
              <button type="button" className="corvel-btn corvel-btn--primary corvel-ow-go" onClick={createRepo} disabled={busy !== null} aria-busy={busy === "create"}>
                {busy === "create" && <Spinner />}
                Create and Open
              </button>
            </section>
          </div>

          <div className="corvel-ow-pickers">
            <button type="button" className="corvel-ow-big" disabled={busy !== null} aria-busy={busy === "repo"} onClick={() => void run("repo", () => store().pickRepo())}>
              {busy === "repo" ? <Spinner /> : <FolderGit2 size={18} aria-hidden />}
              <span>
                <span className="corvel-ow-big-title">Open Existing Repo</span>
                <span className="corvel-ow-big-text">Pick a local folder that is already inside a Git repository.</span>
              </span>
            </button>
            <button type="button" className="corvel-ow-big" disabled={busy !== null} aria-busy={busy === "folder"} onClick={() => void run("folder", () => store().pickFolder())}>
              {busy === "folder" ? <Spinner /> : <FolderOpen size={18} aria-hidden />}
              <span>
                <span className="corvel-ow-big-title">Open From Folder</span>
                <span className="corvel-ow-big-text">Open any local directory as a workspace.</span>
              </span>
            </button>
          </div>

          {error && (
            <div className="corvel-error-box" role="alert">
              <AlertCircle size={15} aria-hidden />
              <span>{error}</span>
            </div>
          )}

          <section aria-labelledby="corvel-ow-recents">
            <h3 id="corvel-ow-recents" className="corvel-ow-section">Recents</h3>
            {workspaces.length === 0 ? (
              <p className="corvel-ow-note">No recent workspaces yet.</p>
            ) : (
              <ul className="corvel-list">
                {workspaces.map((w) => (
                  <li key={w.id}>
                    <button
                      type="button"
                      className="corvel-ow-recent"
                      onClick={() => {
                        useWorkspaceStore.getState().open(w.id);
                        close();
                      }}
                    >
                      <Folder size={14} aria-hidden className="corvel-ow-recent-icon" />
                      <span className="corvel-ow-recent-name">{w.name}</span>
                      <span className="corvel-ow-recent-path" title={w.path}>{w.path}</span>
                      {openIds.includes(w.id) && <span className="corvel-ow-tag">open</span>}
                      <span className="corvel-ow-age">{relativeAge(w.last_opened_at, now)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
