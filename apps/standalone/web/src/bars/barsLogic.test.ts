import { describe, expect, it, vi } from "vitest";
import { agentKeyOf, createSnapshotButton, killQuestion, portAddress, portCommand, shortCwd, SNAPSHOT_RESET_MS, type SnapshotState } from "./barsLogic";

describe("snapshot button", () => {
  function setup(save: () => Promise<unknown>) {
    vi.useFakeTimers();
    const seen: SnapshotState[] = [];
    const b = createSnapshotButton(save, (s) => seen.push(s));
    return { b, seen };
  }

  it("shows saving, then saved, and idle again after 1,800 ms", async () => {
    const { b, seen } = setup(() => Promise.resolve());
    await b.click();
    expect(seen).toEqual(["saving", "saved"]);
    vi.advanceTimersByTime(SNAPSHOT_RESET_MS - 1);
    expect(b.state).toBe("saved");
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(["saving", "saved", "idle"]);
    vi.useRealTimers();
  });

  it("shows error when the save fails (not ready yet), for 1,800 ms", async () => {
    const { b, seen } = setup(() => Promise.reject(new Error("Workspace snapshot is not ready yet.")));
    await b.click();
    expect(b.state).toBe("error");
    vi.advanceTimersByTime(SNAPSHOT_RESET_MS);
    expect(seen).toEqual(["saving", "error", "idle"]);
    vi.useRealTimers();
  });

  it("ignores clicks while saving; a new click restarts the return to idle", async () => {
    let finish!: () => void;
    const save = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const { b, seen } = setup(save);
    const first = b.click();
    void b.click();
    expect(save).toHaveBeenCalledTimes(1);
    finish();
    await first;
    vi.advanceTimersByTime(1000);
    const second = b.click();
    finish();
    await second;
    vi.advanceTimersByTime(1000);
    expect(b.state).toBe("saved");
    vi.advanceTimersByTime(800);
    expect(seen).toEqual(["saving", "saved", "saving", "saved", "idle"]);
    vi.useRealTimers();
  });

  it("reports nothing after it is disposed", async () => {
    const { b, seen } = setup(() => Promise.resolve());
    await b.click();
    b.dispose();
    vi.advanceTimersByTime(SNAPSHOT_RESET_MS);
    expect(seen).toEqual(["saving", "saved"]);
    vi.useRealTimers();
  });
});

describe("status bar texts", () => {
  it.each([
    ["/a/b/c", "b/c"],
    [null, "-"],
    ["", "-"],
    ["/", "/"],
    ["/a", "a"],
    ["/a/b/", "a/b"],
  ])("cwd %s is shown as %s", (cwd, text) => expect(shortCwd(cwd)).toBe(text));

  it.each([
    ["Claude", "claude"],
    ["CursorAgent", "cursor-agent"],
    ["Shell", "shell"],
    ["Other", "shell"],
    [undefined, null],
  ])("agent kind %s is pill %s", (kind, key) => expect(agentKeyOf(kind)).toBe(key));
});

describe("port rows", () => {
  it.each([
    ["[::1]:5173", 5173, "localhost:5173"],
    ["*:3000", 3000, "localhost:3000"],
    ["127.0.0.1:8000", 8000, "127.0.0.1:8000"],
  ])("%s is shown as %s", (address, port, shown) => expect(portAddress({ address, port })).toBe(shown));

  it("writes home folders as ~ and asks before a kill", () => {
    expect(portCommand("node /home/dev/app/x.js --root /Users/ann/site")).toBe("node ~/app/x.js --root ~/site");
    expect(killQuestion({ processName: "node", port: 3000 })).toBe("Kill node on :3000?");
  });
});
