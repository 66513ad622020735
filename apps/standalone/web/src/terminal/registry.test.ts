import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";
import type { OutputBytes, SessionEvent } from "./types";
import { buildSpawnOpts } from "./spawnOpts";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => {
  const mod = await original<typeof import("../ipc")>();
  return {
    ...mod,
      listen: (event: string, h: never) => fake.ipc.listen(event, h),
  };
});

import {
  disposeSession,
  getEntry,
  noteViewSize,
  peekEntry,
  resetRegistryForTests,
  resizeSession,
  restartSession,
  sessionUptime,
  spawnSession,
  writeSession,
} from "./registry";

const opts = buildSpawnOpts("/w", { workspacePath: "/w" });
const ID = "11111111-2222-4333-8444-555555555555";
const data = (...bytes: number[]): SessionEvent => ({ type: "pty_data", bytes });

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  resetRegistryForTests();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// Spawns "k" and answers spawn and subscribe; the replay is given.
async function ready(key = "k", replay: SessionEvent[] = []) {
  const p = spawnSession(key, opts);
  await flush();
  ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
  await flush();
  ipc.last("plugin:corvel|terminal_subscribe_events").resolve(replay);
  await flush();
  return p;
}

const sizes = (cmd = "plugin:corvel|terminal_resize") => ipc.named(cmd).map((c) => `${c.args.rows}x${c.args.cols}`);

describe("write chain", () => {
  it("keeps one write in flight and sends later input joined, in order", async () => {
    await ready();
    writeSession("k", [97]);
    writeSession("k", [98]);
    writeSession("k", [99, 100]);
    writeSession("k", []);
    const writes = () => ipc.named("plugin:corvel|terminal_write").map((c) => c.args.bytes);
    expect(writes()).toEqual([[97]]);
    ipc.last("plugin:corvel|terminal_write").reject("daemon unavailable");
    await flush();
    expect(writes()).toEqual([[97], [98, 99, 100]]);
    expect(console.error).toHaveBeenCalledWith("[corvel] terminal_write failed", "daemon unavailable");
  });

  it("keeps keys typed while the shell starts and sends them once it is ready", async () => {
    const p = spawnSession("k", opts);
    writeSession("k", [104]);
    writeSession("k", [105]);
    await flush();
    ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
    await flush();
    expect(ipc.named("plugin:corvel|terminal_write")).toHaveLength(0);
    ipc.last("plugin:corvel|terminal_subscribe_events").resolve([]);
    await p;
    await flush();
    expect(ipc.named("plugin:corvel|terminal_write").flatMap((c) => c.args.bytes as number[])).toEqual([104, 105]);
  });

  it("drops input while not ready and splits a huge paste into ordered calls", async () => {
    writeSession("k", [1]);
    await ready();
    expect(ipc.named("plugin:corvel|terminal_write")).toHaveLength(0);
    const paste = Array.from({ length: 70000 }, (_, i) => i & 0xff);
    writeSession("k", paste);
    writeSession("k", [7]);
    ipc.last("plugin:corvel|terminal_write").resolve();
    await flush();
    const sent = ipc.named("plugin:corvel|terminal_write").flatMap((c) => c.args.bytes as number[]);
    expect(sent).toEqual([...paste, 7]);
  });
});

describe("resize coalescing", () => {
  it.each([
    { name: "A, B, C while A is under way send A then C", asks: ["30x100", "31x100", "32x100"], sent: ["30x100", "32x100"] },
    { name: "A, B, A leaves the terminal at A", asks: ["30x100", "31x100", "30x100"], sent: ["30x100"] },
    { name: "the spawn size right after spawn sends nothing", asks: ["40x120"], sent: [] },
  ])("$name", async ({ asks, sent }) => {
    await ready();
    for (const s of asks) {
      const [r, c] = s.split("x").map(Number);
      resizeSession("k", r, c);
    }
    for (let i = 0; i < 4; i++) {
      ipc.calls.filter((c) => c.cmd === "plugin:corvel|terminal_resize").forEach((c) => c.resolve());
      await flush();
    }
    expect(sizes()).toEqual(sent);
  });

  it("sends a size asked while spawning once ready, and resends a failed size on the next ask", async () => {
    const p = spawnSession("k", opts);
    resizeSession("k", 20, 80);
    await flush();
    ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
    await flush();
    ipc.last("plugin:corvel|terminal_subscribe_events").resolve([]);
    await p;
    expect(sizes()).toEqual(["20x80"]);
    ipc.last("plugin:corvel|terminal_resize").reject("boom");
    await flush();
    expect(sizes()).toEqual(["20x80"]);
    resizeSession("k", 20, 80);
    expect(sizes()).toEqual(["20x80", "20x80"]);
  });

  it("starts a restarted session at the size the view had", async () => {
    await ready();
    resizeSession("k", 24, 90);
    ipc.last("plugin:corvel|terminal_resize").resolve();
    await flush();
    ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: { type: "exited", code: null } });
    expect(getEntry("k").connectionState).toBe("idle");
    const p = restartSession("k", opts);
    await flush();
    const spawn = ipc.last("plugin:corvel|terminal_spawn");
    expect(spawn.args.opts).toMatchObject({ rows: 24, cols: 90, cwd: "/w" });
    spawn.resolve("22222222-2222-4333-8444-555555555555");
    await flush();
    ipc.last("plugin:corvel|terminal_subscribe_events").resolve([]);
    await p;
    expect(sizes()).toEqual(["24x90"]);
    // and a size asked while that spawn ran is sent once it is ready
    resizeSession("k", 30, 100);
    expect(sizes()).toEqual(["24x90", "30x100"]);
  });

  it("starts the first session at the size the view noted before it", async () => {
    noteViewSize("k", 33, 101);
    const p = spawnSession("k", opts);
    await flush();
    expect(ipc.last("plugin:corvel|terminal_spawn").args.opts).toMatchObject({ rows: 33, cols: 101 });
    ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
    await flush();
    ipc.last("plugin:corvel|terminal_subscribe_events").resolve([]);
    await p;
    resizeSession("k", 33, 101);
    expect(sizes()).toEqual([]);
  });
});

describe("interrupts", () => {
  const ev = (event: SessionEvent) => ipc.emit(`corvel:session-${ID}`, { session_id: ID, event });
  const acked = () => ipc.named("plugin:corvel|terminal_ack_output").reduce((n, c) => n + (c.args.bytes as number), 0);

  it("a flush lets go of output waiting for a view, acknowledges it, and tells the listeners", async () => {
    await ready();
    const told: string[] = [];
    getEntry("k").flushListeners.add((w) => told.push(w));
    ev(data(1, 2, 3));
    ev(data(4));
    ev({ type: "output_flushed" });
    ev(data(9));
    expect(getEntry("k").pendingPtyData).toEqual([[9]]);
    expect(acked()).toBe(4);
    expect(told).toEqual(["flushed"]);
  });

  it("a write with an interrupt byte makes the view await its flush once answered, unless the flush came first", async () => {
    await ready();
    const told: string[] = [];
    getEntry("k").flushListeners.add((w) => told.push(w));
    const answer = async () => {
      ipc.last("plugin:corvel|terminal_write").resolve();
      await flush();
    };
    writeSession("k", [97, 98]);
    await answer();
    expect(told).toEqual([]);
    writeSession("k", [3]);
    await answer();
    expect(told).toEqual(["expected"]);
    writeSession("k", [0x1a]);
    ev({ type: "output_flushed" }); // ahead of the answer: nothing left to await
    await answer();
    expect(told).toEqual(["expected", "flushed"]);
    writeSession("k", [0x1c]);
    ipc.last("plugin:corvel|terminal_write").reject("daemon unavailable");
    await flush();
    expect(told).toEqual(["expected", "flushed"]);
  });
});

describe("events", () => {
  it("writes skipped output as a dim note in its place, which is never acknowledged", async () => {
    await ready();
    const ev = (event: SessionEvent) => ipc.emit(`corvel:session-${ID}`, { session_id: ID, event });
    const text = (c: OutputBytes) => new TextDecoder().decode(c instanceof Uint8Array ? c : Uint8Array.from(c));
    ev(data(97));
    ev({ type: "output_skipped", bytes: 12345 });
    ev(data(98));
    const pending = getEntry("k").pendingPtyData;
    expect(pending.map(text)).toEqual(["a", "\r\n\x1b[2m12,345 bytes of output were skipped\x1b[0m\r\n", "b"]);
    expect(ipc.named("plugin:corvel|terminal_write")).toHaveLength(0); // not sent to the shell
    // Held before any view, the note goes with the oldest output, its bytes not counted.
    for (let i = 0; i < 512; i++) ev(data(99));
    const acked = ipc.named("plugin:corvel|terminal_ack_output").reduce((n, c) => n + (c.args.bytes as number), 0);
    expect(acked).toBe(2);
    // A view takes it in its place.
    ev({ type: "output_skipped", bytes: 0 });
    const given: string[] = [];
    getEntry("k").ptyDataSubscribers.add((c) => given.push(text(c)));
    ev({ type: "output_skipped", bytes: 1234567 });
    expect(given).toEqual(["\r\n\x1b[2m1,234,567 bytes of output were skipped\x1b[0m\r\n"]);
    expect(text(getEntry("k").pendingPtyData.at(-1)!)).toContain("0 bytes of output were skipped");
  });

  it("delivers the replay first, then events that arrived during the subscribe call", async () => {
    // Live events carry their bytes as the bridge decodes them (a Uint8Array), the replay as
    // its JSON reply holds them (numbers); the view gets both, in order, live chunks as given.
    const live = (...bytes: number[]): SessionEvent => ({ type: "pty_data", bytes: Uint8Array.from(bytes) });
    const seen: string[] = [];
    const given: unknown[] = [];
    const p = spawnSession("k", opts);
    getEntry("k").ptyDataSubscribers.add((b) => {
      given.push(b);
      seen.push(String.fromCharCode(...b));
    });
    await flush();
    ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
    await flush();
    ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: live(99) });
    ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: live(100) });
    ipc.last("plugin:corvel|terminal_subscribe_events").resolve([data(97), data(98)]);
    await p;
    const last = live(101);
    ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: last });
    expect(seen.join("")).toBe("abcde");
    expect(given.map((b) => b instanceof Uint8Array)).toEqual([false, false, true, true, true]);
    expect(given[4]).toBe(last.type === "pty_data" && last.bytes);
  });

  it("keeps the last 512 of 600 chunks that arrive before any view", async () => {
    await ready();
    for (let i = 0; i < 600; i++) ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: data(i & 0xff, i >> 8) });
    const pending = getEntry("k").pendingPtyData;
    expect(pending).toHaveLength(512);
    expect(pending[0]).toEqual([88, 0]);
    expect(pending[511]).toEqual([599 & 0xff, 2]);
    expect(pending.every((c, i) => i === 0 || (c[0] | (c[1] << 8)) === (pending[i - 1][0] | (pending[i - 1][1] << 8)) + 1)).toBe(true);
    // The 88 chunks let go of are acknowledged, so the session's output window does not
    // close on output nobody will draw.
    const acked = ipc.named("plugin:corvel|terminal_ack_output");
    expect(acked.every((c) => c.args.id === ID)).toBe(true);
    expect(acked.reduce((n, c) => n + (c.args.bytes as number), 0)).toBe(88 * 2);
  });

  it("leaves a session that ended before the subscription idle, exited and without listener", async () => {
    const id = await ready("k", [data(1), { type: "exited", code: null }]);
    expect(id).toBe(ID);
    const e = getEntry("k");
    expect([e.connectionState, e.sessionId, e.state.exited]).toEqual(["idle", null, { code: null }]);
    expect(ipc.listenerCount(`corvel:session-${ID}`)).toBe(0);
    // Mounting or connecting again does not spawn; only a restart does.
    expect(sessionUptime("k")).toBeNull();
  });

  it("measures uptime from ready to exit", async () => {
    vi.useFakeTimers();
    try {
      await ready();
      vi.advanceTimersByTime(3500);
      expect(sessionUptime("k")).toBe(3500);
      ipc.emit(`corvel:session-${ID}`, { session_id: ID, event: { type: "exited", code: 0 } });
      vi.advanceTimersByTime(1000);
      expect(sessionUptime("k")).toBe(3500);
      expect(sessionUptime("nobody")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("spawn and dispose", () => {
  it("shares one spawn between callers and fails a spawn that fails", async () => {
    const a = spawnSession("k", opts);
    const b = spawnSession("k", opts);
    expect(a).toBe(b);
    await flush();
    expect(ipc.named("plugin:corvel|terminal_spawn")).toHaveLength(1);
    ipc.last("plugin:corvel|terminal_spawn").reject("spawn failed: no shell");
    await expect(a).rejects.toBe("spawn failed: no shell");
    expect(getEntry("k").connectionState).toBe("error");
    // The reason stays with the pane until the next start, which clears it.
    expect(getEntry("k").spawnError).toBe("spawn failed: no shell");
    void restartSession("k", opts);
    expect([getEntry("k").connectionState, getEntry("k").spawnError]).toEqual(["spawning", null]);
  });

  it.each(["after spawn", "after subscribe"])("kills the session of a key disposed while spawning (%s)", async (when) => {
    const p = spawnSession("k", opts);
    await flush();
    if (when === "after spawn") {
      void disposeSession("k");
      ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
    } else {
      ipc.last("plugin:corvel|terminal_spawn").resolve(ID);
      await flush();
      void disposeSession("k");
      ipc.last("plugin:corvel|terminal_subscribe_events").resolve([]);
    }
    await expect(p).rejects.toBe("terminal_spawn cancelled");
    expect(ipc.last("plugin:corvel|terminal_kill").args).toEqual({ id: ID });
    expect(peekEntry("k")).toBeUndefined();
    expect(ipc.listenerCount(`corvel:session-${ID}`)).toBe(0);
  });

  it("kills the running session on dispose and settles when the kill settles", async () => {
    await ready();
    let settled = false;
    const d = disposeSession("k").then(() => (settled = true));
    await flush();
    expect(settled).toBe(false);
    ipc.last("plugin:corvel|terminal_kill").reject("session not found");
    await d;
    expect(ipc.listenerCount(`corvel:session-${ID}`)).toBe(0);
    await expect(disposeSession("k")).resolves.toBeUndefined();
  });
});
