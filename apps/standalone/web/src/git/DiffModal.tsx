// A read-only side-by-side diff of one changed file against its HEAD version.
import { lazy, Suspense, useEffect, useState } from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { useFocusReturn } from "../ui/focusReturn";
import { X } from "lucide-react";
import { readCustomization } from "../settings/customization";
import { useWorkspaceStore, selectCurrentWorkspace } from "../workspaces/workspaceStore";
import { configureMonacoTheme, getMonaco } from "../editor/monaco";
import type { DiffTarget } from "./changes";
import { loadDiffTexts, type DiffTexts } from "./diffLoad";

const DiffView = lazy(async () => {
  await getMonaco();
  await configureMonacoTheme(readCustomization()).catch((e) => console.error("[corvel] failed to configure Monaco theme", e));
  return import("./DiffView");
});

interface Props {
  target: DiffTarget;
  onClose: () => void;
}

export function DiffModal({ target, onClose }: Props) {
  const workspace = useWorkspaceStore(selectCurrentWorkspace);
  const [texts, setTexts] = useState<DiffTexts | null>(null);
  const focusReturn = useFocusReturn();
  const wsKey = workspace ? `${workspace.id}\n${workspace.path}` : null;

  useEffect(() => {
    let alive = true;
    setTexts(null);
    const ws = useWorkspaceStore.getState();
    const current = selectCurrentWorkspace(ws);
    loadDiffTexts(target, current ? { id: current.id, path: current.path } : null).then((t) => alive && setTexts(t));
    return () => {
      alive = false;
    };
  }, [target, wsKey]);

  const title = target.origFile ? `${target.origFile} → ${target.file}` : target.file;
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="corvel-dialog-overlay" />
        <Dialog.Content className="corvel-diff" aria-describedby={undefined} {...focusReturn}>
          <header className="corvel-diff-head">
            <Dialog.Title className="corvel-diff-title">
              {title} <span className="corvel-diff-vs">vs HEAD</span>
            </Dialog.Title>
            <Dialog.Close className="corvel-iconbtn" aria-label="Close diff">
              <X size={14} />
            </Dialog.Close>
          </header>
          <div className="corvel-diff-body">
            {texts === null ? (
              <div className="corvel-wb-placeholder">Loading diff…</div>
            ) : "error" in texts ? (
              <p className="corvel-diff-error" role="alert">
                {texts.error}
              </p>
            ) : (
              <Suspense fallback={<div className="corvel-wb-placeholder">Loading diff…</div>}>
                <DiffView file={target.file} original={texts.head} modified={texts.working} />
              </Suspense>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
