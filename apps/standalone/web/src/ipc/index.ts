// The only module that touches the native bridge: commands, events, the window and the
// names of events the page uses.
export { invoke, listen, isBridgeAvailable } from "./bridge";
export type { EventCallback, UnlistenFn } from "./bridge";
export {
  CLOSE_REQUESTED,
  onCloseRequested,
  closeWindow,
  destroyWindow,
  isFocused,
  startDragging,
  toggleMaximize,
} from "./window";
export type { CloseRequestedEvent } from "./window";
export {
  sessionEventName,
  menuEventName,
  GIT_STATUS_CHANGED,
  PAGE_READY,
  dispatchPageEvent,
  onPageEvent,
} from "./events";
export type { PageEvents, PageEventName } from "./events";
