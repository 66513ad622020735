// A hook for the drives and benchmarks of the real window: a pane's emulator by its pane id,
// without walking the views that hold it. Present only when the page is driven by automation
// (the window shell allows that only when the application is started with --automation);
// a normal start never has it.
import type { Terminal as XTerm } from "@xterm/xterm";
import { cachedTerminal } from "./cache";

export interface CorvelDebug {
  terminalOf(paneId: string): XTerm | null;
}

declare global {
  interface Window {
    __corvelDebug?: CorvelDebug;
  }
}

export function installDebugHook(win: Window = window): boolean {
  if (win.navigator?.webdriver !== true || win.__corvelDebug) return false;
  const hook: CorvelDebug = Object.freeze({
    terminalOf: (paneId: string) => cachedTerminal(paneId)?.term ?? null,
  });
  Object.defineProperty(win, "__corvelDebug", { value: hook, writable: false, configurable: false, enumerable: false });
  return true;
}
