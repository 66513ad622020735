// The only module that touches the native bridge: the command table, events, the window and
// the names of events the page uses. Commands are called through `call`, typed from the table.
export { listen, isBridgeAvailable } from "./bridge";
export { call, errorText, COMMANDS, isCommandName } from "./commands";
export type { CommandArgs, CommandError, CommandName, CommandReply } from "./commands";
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
