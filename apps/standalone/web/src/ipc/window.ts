import { listen, type UnlistenFn } from "./bridge";
import { call } from "./commands";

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
    if (!prevented) await call("plugin:window|destroy", { label: "main" });
  });
}

export const closeWindow = () => call("plugin:window|close", { label: "main" });
export const destroyWindow = () => call("plugin:window|destroy", { label: "main" });
export const isFocused = () => call("plugin:window|is_focused", { label: "main" });
export const startDragging = () => call("plugin:window|start_dragging", { label: "main" });
export const toggleMaximize = () => call("plugin:window|internal_toggle_maximize", { label: "main" });
