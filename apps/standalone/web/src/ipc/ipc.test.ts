import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke, listen } from "./bridge";
import { onCloseRequested } from "./window";

type Handler = (e: { event: string; payload: unknown }) => void;

// A scripted stand-in for the shell's bridge object.
function fakeBridge(replies: Record<string, () => Promise<unknown>>) {
  const calls: Array<[string, unknown]> = [];
  const handlers = new Map<string, Handler>();
  const bridge = {
    invoke: (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      const r = replies[cmd];
      return r ? r() : Promise.reject(`command ${cmd} not found`);
    },
    listen: (event: string, handler: Handler) => {
      handlers.set(event, handler);
      return Promise.resolve(() => handlers.delete(event));
    },
  };
  return { bridge, calls, handlers };
}

const g = globalThis as unknown as { window: { __CORVEL__?: unknown } };

beforeEach(() => {
  g.window = {};
});
afterEach(() => {
  delete g.window.__CORVEL__;
});

describe("invoke", () => {
  it("resolves with the reply and rejects with the error text", async () => {
    const { bridge, calls } = fakeBridge({ db_workspaces_list: () => Promise.resolve([1]) });
    g.window.__CORVEL__ = bridge;
    await expect(invoke("db_workspaces_list")).resolves.toEqual([1]);
    await expect(invoke("plugin:fs|exists", { path: "/" })).rejects.toBe("command plugin:fs|exists not found");
    expect(calls).toEqual([
      ["db_workspaces_list", {}],
      ["plugin:fs|exists", { path: "/" }],
    ]);
  });

  it("rejects clearly when the page runs without the native side", async () => {
    await expect(invoke("anything")).rejects.toBe("the native bridge is not available");
    await expect(listen("x", () => {})).rejects.toBe("the native bridge is not available");
  });
});

describe("onCloseRequested", () => {
  it("destroys the window after the handler unless it cancels", async () => {
    const { bridge, calls, handlers } = fakeBridge({ "plugin:window|destroy": () => Promise.resolve(null) });
    g.window.__CORVEL__ = bridge;
    let cancel = true;
    await onCloseRequested((e) => {
      if (cancel) e.preventDefault();
    });
    const fire = () => handlers.get("corvel:window:close-requested")!({ event: "", payload: null });
    await fire();
    expect(calls).toEqual([]);
    cancel = false;
    await fire();
    await Promise.resolve();
    expect(calls).toEqual([["plugin:window|destroy", { label: "main" }]]);
  });
});
