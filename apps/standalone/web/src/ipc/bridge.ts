// The page's one way to the native side. The window shell injects a global bridge object
// (`window.__CORVEL__`, described beside the bridge script in packages/window-shell) into
// the application's own pages; everything in the page goes through this module instead of
// touching the global.

export type EventCallback<T> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventCallback<unknown>): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __CORVEL__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__CORVEL__;
  if (!b) throw new Error("the native bridge is not available");
  return b;
}

// Calls a native command; resolves with its JSON reply, rejects with its error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(String(e instanceof Error ? e.message : e));
  }
}

// Listens to a native event; resolves with the function that ends the subscription.
export function listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as EventCallback<unknown>);
  } catch (e) {
    return Promise.reject(String(e instanceof Error ? e.message : e));
  }
}

export const isBridgeAvailable = (): boolean => window.__CORVEL__ !== undefined;
