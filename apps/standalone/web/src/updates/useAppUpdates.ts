// App's update check, agent-finish notifications and their preference.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { leafIds } from "../layout/paneTree";
import { useTabStore } from "../layout/tabStore";
import { saveBeforeRelaunch } from "../snapshot/lifecycle";
import { useWorkspaceStore } from "../workspaces/workspaceStore";
import { notifyAgentFinish, readNotifyPreference, writeNotifyPreference, type FinishedRun } from "./agentFinish";
import { scheduleUpdateCheck, UPDATE_TOAST_ID, type UpdateToasts } from "./updateFlow";

const updateToasts: UpdateToasts = {
  offer: (message, label, action) =>
    toast.info(message, {
      id: UPDATE_TOAST_ID,
      duration: Infinity,
      action: {
        label,
        // The toast lives on as the download's and then the failure's: without this the
        // toaster dismisses it once its action has run, and every later stage with it.
        onClick: (e) => {
          e.preventDefault();
          action();
        },
      },
    }),
  loading: (message) => toast.loading(message, { id: UPDATE_TOAST_ID, duration: Infinity, action: undefined }),
  error: (message) => toast.error(message, { id: UPDATE_TOAST_ID, duration: Infinity, action: undefined }),
};

export function useAppUpdates() {
  const [notifyOnAgentFinish, setNotify] = useState(true);
  const notifyRef = useRef(notifyOnAgentFinish);
  notifyRef.current = notifyOnAgentFinish;

  useEffect(() => {
    let alive = true;
    void readNotifyPreference().then((on) => alive && on !== null && setNotify(on));
    const cancelCheck = scheduleUpdateCheck({ toasts: updateToasts, saveBeforeRelaunch });
    return () => {
      alive = false;
      cancelCheck();
    };
  }, []);

  const onNotifyOnAgentFinishChange = useCallback((on: boolean) => {
    setNotify(on);
    void writeNotifyPreference(on);
  }, []);

  /** A run that finished successfully and was not recorded before, in the pane `paneId`. */
  const agentRunFinished = useCallback((run: FinishedRun, paneId: string) => {
    const tab = useTabStore.getState().tabs.find((t) => leafIds(t.layout.tree).includes(paneId));
    void notifyAgentFinish(run, tab?.workspaceId ?? null, {
      enabled: () => notifyRef.current,
      visible: () => document.visibilityState === "visible",
      workspaceName: (id) => useWorkspaceStore.getState().workspaces.find((w) => w.id === id)?.name || null,
    });
  }, []);

  return { notifyOnAgentFinish, onNotifyOnAgentFinishChange, agentRunFinished };
}
