// The page side of the window shell's IPC bridge, injected at document start into the top
// frame of the application's own pages only. It defines one global, `window.__CORVEL__`:
//
//   invoke(cmd, args?)      -> Promise: the command's JSON reply, or a rejection with its
//                              error text (a string). Plugin commands are "plugin:<name>|<cmd>".
//   listen(event, handler)  -> Promise<unlisten>: handler({event, payload}) for every native
//                              event of that name delivered to this window; unlisten() ends it.
//   emit(event, payload?)   -> Promise: sends an event to every listener of the application.
//   emitTo(target, event, payload?) -> Promise: the same, to the window labelled `target`.
//
// The object is frozen and not writable. Each message carries the per-process token that the
// shell injects just before this script; documents of other origins never receive it.
(() => {
  "use strict";
  const token = window.__corvelBridgeToken;
  try { delete window.__corvelBridgeToken; } catch (_) { /* already gone */ }
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvel;
  if (!port || typeof token !== "string" || window.__CORVEL__) return;

  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ t: token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject("invalid arguments for " + cmd + ": " + e);
    }
    // The reply comes as JSON text, so its objects keep the key order the native side wrote.
    return port.postMessage(text).then((raw) => {
      let r = null;
      try {
        r = JSON.parse(raw);
      } catch (_) {
        /* reported below */
      }
      if (r && r.ok === true) return r.value;
      throw r && typeof r.error === "string" ? r.error : "invalid reply from the native side";
    });
  };

  const listeners = new Map();
  let nextId = 1;

  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = nextId++;
    let byId = listeners.get(event);
    if (!byId) listeners.set(event, (byId = new Map()));
    byId.set(id, handler);
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        const m = listeners.get(event);
        if (!m || !m.delete(id)) return;
        if (m.size === 0) listeners.delete(event);
        invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      },
      (e) => {
        byId.delete(id);
        throw e;
      },
    );
  };

  // Called by the shell with one batch of [event, payload] pairs per main-loop turn.
  const dispatch = (batch) => {
    for (const [event, payload] of batch) {
      const byId = listeners.get(event);
      if (!byId) continue;
      for (const handler of Array.from(byId.values())) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error("[corvel] listener of " + event + " failed:", e);
        }
      }
    }
    return 0;
  };

  // Byte streams (a terminal's output) come as base64 text; the listener gets its bytes as a
  // Uint8Array, decoded straight into it (the engine's own decoder where it has one), so that a
  // flood makes no array of numbers for every chunk.
  const bytes =
    typeof Uint8Array.fromBase64 === "function"
      ? (b64) => Uint8Array.fromBase64(b64)
      : (b64) => {
          const text = atob(b64);
          const out = new Uint8Array(text.length);
          for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
          return out;
        };

  const bridge = Object.freeze({
    invoke,
    listen,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload }),
    __dispatch: dispatch,
    __bytes: bytes,
  });
  Object.defineProperty(window, "__CORVEL__", { value: bridge, writable: false, configurable: false, enumerable: false });
})();
