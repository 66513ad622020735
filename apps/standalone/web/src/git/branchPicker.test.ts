import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
}));

import { loadBranches, switchBranch } from "./branchPicker";

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
});

const main = { name: "main", current: true, upstream: null };
const dev = { name: "dev", current: false, upstream: "origin/dev" };

describe("branch picker", () => {
  it("sends nothing for the current branch or a dirty working tree", async () => {
    await expect(switchBranch("/r", main, false)).resolves.toEqual({ kind: "unchanged" });
    await expect(switchBranch("/r", dev, true)).resolves.toEqual({ kind: "refused", message: "Working tree dirty — commit or stash first" });
    expect(ipc.calls).toEqual([]);
  });

  it.each([
    [() => null, { kind: "switched", message: "Switched to dev" }],
    [() => { throw "invalid branch name: dev"; }, { kind: "failed", message: "invalid branch name: dev" }],
    [() => { throw { code: 1 }; }, { kind: "failed", message: "checkout failed" }],
  ])("checks out another branch and reports %#", async (reply, outcome) => {
    ipc.answer("git_checkout", reply);
    await expect(switchBranch("/r", dev, false)).resolves.toEqual(outcome);
    expect(ipc.last("git_checkout").args).toEqual({ path: "/r", branch: "dev" });
  });

  it("a failing branch list is the empty list", async () => {
    ipc.answer("git_branches", () => { throw "not a git repo"; });
    await expect(loadBranches("/x")).resolves.toEqual([]);
  });
});
