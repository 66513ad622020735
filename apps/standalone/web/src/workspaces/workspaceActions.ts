// The sidebar's close and remove, with the tabs of the workspace.
import { toast } from "sonner";
import { closeWorkspaceTabs } from "./tabActions";
import { errorText } from "../ipc";
import { WORKSPACE_FAILED } from "./workspaceLogic";
import { useWorkspaceStore } from "./workspaceStore";

/** Closes every tab of the workspace (sessions end, scrollback goes), then the workspace. */
export function closeWorkspaceAndTabs(id: string): void {
  closeWorkspaceTabs(id);
  useWorkspaceStore.getState().closeWorkspace(id);
}

/**
 * Removes the workspace from the database first: when that fails, its tabs, shells and
 * scrollback are still there and the error is shown. Resolves true when it was removed.
 */
export async function removeWorkspaceAndTabs(id: string): Promise<boolean> {
  try {
    await useWorkspaceStore.getState().removeWorkspace(id);
  } catch (e) {
    toast.error(errorText(e, WORKSPACE_FAILED));
    return false;
  }
  closeWorkspaceTabs(id);
  return true;
}
