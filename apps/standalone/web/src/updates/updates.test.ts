import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc } from "../testing/fakeIpc";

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
      isFocused: () => fake.ipc.invoke("plugin:window|is_focused", { label: "main" }),
  };
});

import {
  agentFinishMessage,
  notifyAgentFinish,
  preferenceFromStored,
  readNotifyPreference,
  resetNotificationPermissionForTests,
  writeNotifyPreference,
  type NotifyDeps,
} from "./agentFinish";
import { checkForUpdate, isNewerVersion, scheduleUpdateCheck, updateFailedText, UPDATE_CHECK_DELAY_MS, type UpdateDeps } from "./updateFlow";

import { loadNotification, loadProcess, loadUpdater } from "./clients";

// The clients are chunks of their own; loaded once here, later loads resolve at once.
beforeAll(async () => {
  await Promise.all([loadNotification(), loadProcess(), loadUpdater()]);
});

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  resetNotificationPermissionForTests();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("agent-finish preference", () => {
  it.each([
    [null, true],
    ["1", true],
    ["true", true],
    ["TRUE", false],
    [" 1", false],
    ["0", false],
    ["yes", false],
  ])("stored %j reads as %s", (stored, on) => expect(preferenceFromStored(stored)).toBe(on));

  it("reads the key, keeps the page's value on failure, and writes 0 when switched off", async () => {
    ipc.answer("db_app_state_get", () => "0");
    await expect(readNotifyPreference()).resolves.toBe(false);
    expect(ipc.last("db_app_state_get").args).toEqual({ key: "osmira:notify-agent-finish" });
    ipc.answer("db_app_state_get", () => {
      throw "db down";
    });
    await expect(readNotifyPreference()).resolves.toBeNull();
    ipc.answer("db_app_state_set", () => {
      throw "db down";
    });
    await writeNotifyPreference(false, 42);
    expect(ipc.last("db_app_state_set").args).toEqual({ key: "osmira:notify-agent-finish", value: "0", updatedAt: 42 });
  });
});

describe("agent-finish notification", () => {
  const deps = (over: Partial<NotifyDeps> = {}): NotifyDeps => ({
    enabled: () => true,
    workspaceName: (id) => (id === "ws-1" ? "osmira" : null),
    visible: () => true,
    ...over,
  });
  const run = { kind: "Claude", cwd: "/w" };

  it.each([
    [{ kind: "Claude", cwd: "/w" }, "osmira", "Claude run finished", "Agent finished in osmira"],
    [{ kind: "Codex", cwd: "/w/x" }, null, "Codex run finished", "in /w/x"],
    [{ kind: "CursorAgent", cwd: "" }, null, "CursorAgent run finished", ""],
  ])("%j in %s", (r, name, title, body) => expect(agentFinishMessage(r, name)).toEqual({ title, body, sound: "default" }));

  it("is skipped while the window is focused and visible, and sent from the background", async () => {
    let focused = true;
    ipc.answer("plugin:window|is_focused", () => focused);
    ipc.answer("plugin:notification|is_permission_granted", () => true);
    ipc.answer("plugin:notification|notify", () => null);
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(false);
    expect(ipc.named("plugin:notification|notify")).toEqual([]);
    focused = false;
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(true);
    // A hidden page counts as not looking, focused or not.
    focused = true;
    await expect(notifyAgentFinish(run, null, deps({ visible: () => false }))).resolves.toBe(true);
    expect(ipc.named("plugin:notification|notify").map((c) => c.args)).toEqual([
      { options: { title: "Claude run finished", body: "Agent finished in osmira", sound: "default" } },
      { options: { title: "Claude run finished", body: "in /w", sound: "default" } },
    ]);
  });

  it("sends nothing while the preference is off", async () => {
    await expect(notifyAgentFinish(run, "ws-1", deps({ enabled: () => false }))).resolves.toBe(false);
    expect(ipc.calls).toEqual([]);
  });

  it("asks for permission once; a refusal is remembered for the page's life", async () => {
    ipc.answer("plugin:window|is_focused", () => false);
    ipc.answer("plugin:notification|is_permission_granted", () => false);
    ipc.answer("plugin:notification|request_permission", () => "denied");
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(false);
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(false);
    expect(ipc.named("plugin:notification|request_permission")).toHaveLength(1);
    expect(ipc.named("plugin:notification|notify")).toEqual([]);
  });

  it("takes a granted request, and treats a failed query as denied", async () => {
    ipc.answer("plugin:window|is_focused", () => false);
    ipc.answer("plugin:notification|is_permission_granted", () => false);
    ipc.answer("plugin:notification|request_permission", () => "granted");
    ipc.answer("plugin:notification|notify", () => null);
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(true);
    resetNotificationPermissionForTests();
    ipc.answer("plugin:notification|is_permission_granted", () => {
      throw "no bus";
    });
    await expect(notifyAgentFinish(run, "ws-1", deps())).resolves.toBe(false);
  });
});

describe("update flow", () => {
  function deps() {
    const shown: string[] = [];
    let action: (() => void) | null = null;
    const d: UpdateDeps = {
      toasts: {
        offer: (m, label, a) => {
          shown.push(`offer ${m} [${label}]`);
          action = a;
        },
        loading: (m) => shown.push(`loading ${m}`),
        error: (m) => shown.push(`error ${m}`),
      },
      saveBeforeRelaunch: vi.fn(() => Promise.resolve()),
    };
    return { d, shown, act: () => action!() };
  }
  const offer = (version: string) => ({ rid: 7, version, currentVersion: "2.0.1", date: null, body: "notes", rawJson: {} });

  it.each([
    ["2.0.2", true],
    ["2.0.1", false],
    ["2.0.0", false],
    ["2.1.0-beta", true],
    ["junk", false],
  ])("a release %s is offered against 2.0.1: %s", (v, shown) => expect(isNewerVersion(v, "2.0.1")).toBe(shown));

  it("offers 2.0.2 five seconds after mount, and nothing for a null or failing check", async () => {
    vi.useFakeTimers();
    const { d, shown } = deps();
    ipc.answer("plugin:updater|check", () => offer("2.0.2"));
    scheduleUpdateCheck(d);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS - 1);
    expect(ipc.named("plugin:updater|check")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(shown).toEqual(["offer Osmira 2.0.2 is available [Restart & update]"]));

    for (const reply of [null, offer("2.0.1")]) {
      ipc.answer("plugin:updater|check", () => reply);
      await expect(checkForUpdate(d, () => true)).resolves.toBe(false);
    }
    ipc.answer("plugin:updater|check", () => {
      throw "Update failed: could not connect";
    });
    await expect(checkForUpdate(d, () => true)).resolves.toBe(false);
    expect(shown).toHaveLength(1);
  });

  it("does not check once App is gone", async () => {
    vi.useFakeTimers();
    const cancel = scheduleUpdateCheck(deps().d);
    cancel();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS * 2);
    expect(ipc.calls).toEqual([]);
  });

  it("downloads, saves, then relaunches; a failure says why once and keeps running", async () => {
    const { d, shown, act } = deps();
    ipc.answer("plugin:updater|check", () => offer("2.0.2"));
    ipc.answer("plugin:updater|download_and_install", () => null);
    ipc.answer("plugin:process|restart", () => null);
    await checkForUpdate(d, () => true);
    act();
    await vi.waitFor(() => expect(ipc.named("plugin:process|restart")).toHaveLength(1));
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(ipc.last("plugin:updater|download_and_install").args).toEqual({ rid: 7 });
    expect(d.saveBeforeRelaunch).toHaveBeenCalledTimes(1);

    ipc.answer("plugin:updater|download_and_install", () => {
      throw "Update failed: the signature does not match";
    });
    act();
    await vi.waitFor(() => expect(shown.slice(-2)).toEqual(["loading Downloading update…", "error Update failed: the signature does not match"]));
    expect(ipc.named("plugin:process|restart")).toHaveLength(1);
  });

  it.each([
    [new Error("disk full"), "Update failed: disk full"],
    ["Update failed: bad key id", "Update failed: bad key id"],
    [42, "Update failed: 42"],
  ])("failure %j reads %s", (e, text) => expect(updateFailedText(e)).toBe(text));
});

describe("one version", () => {
  // The about dialog shows the context's version and, until it answers, the page's own: both
  // come from the application's configuration, which the native About reads as well.
  it("the page's build version is the application's", async () => {
    const app = (await import("../../../native/context/app.json")).default;
    const { BUILD_VERSION } = await import("./appVersion");
    expect(BUILD_VERSION).toBe(app.version);
  });
});
