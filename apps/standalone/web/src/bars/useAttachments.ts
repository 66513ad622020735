// App's side of attachments: the drop target under a native drag and the previewed image.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { usePaneMetaStore } from "../layout/paneMetaStore";
import { writeSession } from "../terminal/registry";
import { startAttachWiring, type DropTarget } from "./attachWiring";

export function useAttachments(current: { workspaceId: string | null; activePaneId: string | null }) {
  const [dropTarget, setDropTarget] = useState<DropTarget | null>(null);
  const [previewPath, setPreviewPath] = useState<string | null>(null);
  const ref = useRef(current);
  ref.current = current;
  useEffect(
    () =>
      startAttachWiring({
        workspaceId: () => ref.current.workspaceId,
        activePaneId: () => ref.current.activePaneId,
        hasSession: (paneId) => Boolean(usePaneMetaStore.getState().sessionIdsByPaneId[paneId]),
        write: writeSession,
        onPreview: setPreviewPath,
        notify: (text) => toast.info(text, { duration: 10000, closeButton: true }),
        onTarget: (t) => setDropTarget((old) => (old?.element === t?.element ? old : t)),
        pixelRatio: () => window.devicePixelRatio || 1,
        doc: document,
      }),
    [],
  );
  return { dropTarget, previewPath, closePreview: () => setPreviewPath(null) };
}
