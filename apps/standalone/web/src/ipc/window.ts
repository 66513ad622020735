import { invoke, listen, type UnlistenFn } from "./bridge";

// The page's own window ("main"). A close request (the close button, "Close Window") is
// handed to the page when it subscribes here; the window closes once every handler has run
// unless one of them called preventDefault.
export const CLOSE_REQUESTED = "corvel:window:close-requested";

export interface CloseRequestedEvent {
  preventDefault(): void;
}

export async function onCloseRequested(
  handler: (event: CloseRequestedEvent) => void | Promise<void>,
): Promise<UnlistenFn> {
  return listen(CLOSE_REQUESTED, async () => {
    let prevented = false;
    await handler({ preventDefault: () => (prevented = true) });
    if (!prevented) await invoke("plugin:window|destroy", { label: "main" });
  });
}

export const closeWindow = () => invoke("plugin:window|close", { label: "main" });
export const destroyWindow = () => invoke("plugin:window|destroy", { label: "main" });
export const isFocused = () => invoke<boolean>("plugin:window|is_focused", { label: "main" });
export const startDragging = () => invoke("plugin:window|start_dragging", { label: "main" });
export const toggleMaximize = () => invoke("plugin:window|internal_toggle_maximize", { label: "main" });
