import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "../testing/fakeIpc";
import { createCloseHandler } from "./closeSequence";
import { SnapshotSaver } from "./saveTimers";

const never = () => new Promise<void>(() => {});

describe("SnapshotSaver", () => {
  let saves: string[];
  let saver: SnapshotSaver;
  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000 });
    saves = [];
    const record = (what: string) => () => {
      saves.push(`${what}@${Date.now() - 1_000_000}`);
      return Promise.resolve();
    };
    saver = new SnapshotSaver({ saveLight: record("light"), saveFull: record("full"), saveScrollback: record("scrollback") });
  });
  afterEach(() => {
    saver.dispose();
    vi.useRealTimers();
  });

  it("saves the light snapshot once, 300 ms after the last change of a burst", () => {
    saver.storesChanged();
    vi.advanceTimersByTime(200);
    saver.storesChanged();
    vi.advanceTimersByTime(299);
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves).toEqual(["light@500"]);
  });

  it("under steady activity saves light and scrollback every 15 s and never the full snapshot", () => {
    for (let t = 0; t < 40_000; t += 5_000) {
      saver.activity();
      vi.advanceTimersByTime(5_000);
    }
    expect(saves.filter((s) => s.startsWith("full"))).toEqual([]);
    expect(saves.filter((s) => s.startsWith("scrollback"))).toEqual(["scrollback@0", "scrollback@15000", "scrollback@30000"]);
    expect(saves.filter((s) => s.startsWith("light"))).toEqual(["light@0", "light@15000", "light@30000"]);
  });

  // A command typed after a quiet spell: the keystroke's activity saves at once, before the
  // output; the output that follows gets its trailing save within the gap, with nothing
  // else happening in the pane.
  it("saves the output that follows a keystroke's save within 15 s", () => {
    saver.activity();
    vi.advanceTimersByTime(40);
    saver.outputArrived();
    saver.outputArrived();
    vi.advanceTimersByTime(20_000);
    expect(saves.filter((s) => s.startsWith("scrollback"))).toEqual(["scrollback@0", "scrollback@15000"]);
    // Output alone never drives the light or full snapshot.
    saves = [];
    vi.advanceTimersByTime(3_600_000);
    saver.outputArrived();
    vi.advanceTimersByTime(20_000);
    expect(saves).toEqual(["scrollback@3620040"]);
  });

  it("runs the full save after 8 quiet seconds, then arms none within the hour", async () => {
    saver.activity();
    vi.advanceTimersByTime(8_000);
    await flush();
    expect(saves).toContain("full@8000");
    saves.length = 0;
    vi.advanceTimersByTime(60_000);
    saver.activity();
    vi.advanceTimersByTime(30_000);
    expect(saves.filter((s) => s.startsWith("full"))).toEqual([]);
  });

  it("hiding the page saves everything, the full snapshot even a minute after the last one", async () => {
    await saver.saveFull();
    vi.advanceTimersByTime(60_000);
    saves.length = 0;
    saver.pageHidden();
    expect(saves.sort()).toEqual(["full@60000", "light@60000", "scrollback@60000"]);
  });

  it("runs one full save at a time", () => {
    let finish!: () => void;
    const slow = new SnapshotSaver({
      saveLight: () => Promise.resolve(),
      saveScrollback: () => Promise.resolve(),
      saveFull: vi.fn(() => new Promise<void>((r) => (finish = r))),
    });
    const a = slow.saveFull();
    expect(slow.saveFull()).toBe(a);
    finish();
    slow.dispose();
  });
});

describe("close sequence", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 0 });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function steps(over: Partial<Record<"saveFull" | "saveScrollback" | "endSessions" | "destroyWindow", () => Promise<unknown>>> = {}) {
    const log: string[] = [];
    const step = (name: string, impl?: () => Promise<unknown>) => () => {
      log.push(`${name}@${Date.now()}`);
      return impl ? impl() : Promise.resolve();
    };
    return {
      log,
      handler: createCloseHandler({
        saveFull: step("full", over.saveFull),
        saveScrollback: step("scrollback", over.saveScrollback),
        endSessions: step("kill", over.endSessions),
        destroyWindow: step("destroy", over.destroyWindow),
      }),
    };
  }
  const request = () => ({ preventDefault: vi.fn() });

  it("destroys the window 1.2 s into a kill that hangs, each hung step bounded", async () => {
    const { log, handler } = steps({ saveFull: never, saveScrollback: never, endSessions: never });
    const r = request();
    void handler(r);
    expect(r.preventDefault).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3_600);
    expect(log).toEqual(["full@0", "scrollback@1200", "kill@2400", "destroy@3600"]);
  });

  it("ignores a second request while it runs, and ignores a failed kill", async () => {
    const { log, handler } = steps({ saveFull: never, endSessions: () => Promise.reject("kill failed") });
    void handler(request());
    const second = request();
    await handler(second);
    expect(second.preventDefault).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1_200);
    expect(log).toEqual(["full@0", "scrollback@1200", "kill@1200", "destroy@1200"]);
  });

  it("asks first: a no keeps the window as it was, a later yes closes it", async () => {
    const answers = [false, true];
    const log: string[] = [];
    const handler = createCloseHandler({
      confirmClose: async () => (log.push("ask"), answers.shift()!),
      saveFull: async () => void log.push("full"),
      saveScrollback: async () => void log.push("scrollback"),
      endSessions: async () => void log.push("kill"),
      destroyWindow: async () => void log.push("destroy"),
    });
    await handler(request());
    expect(log).toEqual(["ask"]);
    await handler(request());
    expect(log).toEqual(["ask", "ask", "full", "scrollback", "kill", "destroy"]);
  });

  it("a failed step keeps the window open and the next request starts over", async () => {
    let fail = true;
    const { log, handler } = steps({ saveScrollback: () => (fail ? Promise.reject(new Error("disk")) : Promise.resolve()) });
    await handler(request());
    expect(log).toEqual(["full@0", "scrollback@0"]);
    expect(console.error).toHaveBeenCalledWith("[corvel] close failed", expect.any(Error));
    fail = false;
    await handler(request());
    expect(log.slice(2)).toEqual(["full@0", "scrollback@0", "kill@0", "destroy@0"]);
  });
});
