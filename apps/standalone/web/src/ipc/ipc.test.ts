import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { invoke, listen } from "./bridge";
import { call, errorText } from "./commands";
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

describe("call", () => {
  it("passes the table's arguments through and resolves with a reply its check accepts", async () => {
    const { bridge, calls } = fakeBridge({
      git_status: () => Promise.resolve({ repo_root: "/r", branch: "main", dirty: false, ahead: 0, behind: 1, extra: 1 }),
      db_app_state_get: () => Promise.resolve(null),
    });
    g.window.__CORVEL__ = bridge;
    await expect(call("git_status", { path: "/r/src" })).resolves.toMatchObject({ repo_root: "/r", behind: 1 });
    await expect(call("db_app_state_get", { key: "k" })).resolves.toBeNull();
    expect(calls).toEqual([
      ["git_status", { path: "/r/src" }],
      ["db_app_state_get", { key: "k" }],
    ]);
  });

  it.each([
    ["a record without its fields", "git_status", { repo_root: "/r" }],
    ["a list where one record is expected", "git_status", []],
    ["a number for a flag", "fs_path_exists", 1],
    ["a list holding a stranger", "db_workspaces_list", [{ id: "w1", path: "/w" }, "w2"]],
    ["nothing for a text", "plugin:corvel|terminal_spawn", null],
  ])("rejects %s with a text that names the command", async (_what, name, reply) => {
    g.window.__CORVEL__ = fakeBridge({ [name]: () => Promise.resolve(reply) }).bridge;
    await expect(call(name as "git_status", { path: "/" })).rejects.toBe(`${name} sent a reply the page cannot read.`);
  });

  it("rejects with the native side's own text", async () => {
    g.window.__CORVEL__ = fakeBridge({ git_push: () => Promise.reject("rejected: non-fast-forward") }).bridge;
    await expect(call("git_push", { path: "/r" })).rejects.toBe("rejected: non-fast-forward");
  });
});

describe("errorText", () => {
  it.each([
    ["a native text", "File not found.", undefined, "File not found."],
    ["an error's message", new Error("boom"), "fallback", "boom"],
    ["an empty text, with a fallback", "", "Editor operation failed.", "Editor operation failed."],
    ["an empty text, without one", "", undefined, ""],
    ["something else, with a fallback", { code: 1 }, "Workspace operation failed.", "Workspace operation failed."],
    ["something else, without one", undefined, undefined, "undefined"],
  ])("%s", (_what, e, fallback, expected) => {
    expect(errorText(e, fallback)).toBe(expected);
  });
});
