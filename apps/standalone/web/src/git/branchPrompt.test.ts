import { beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

const fake = vi.hoisted(() => ({ ipc: null as unknown as ReturnType<typeof createFakeIpc> }));
// Calls go through the real command table (its reply checks included) to the fake bridge.
vi.mock("../ipc/bridge", async (original) => ({
  ...(await original<typeof import("../ipc/bridge")>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.ipc.invoke(cmd, args),
}));
vi.mock("../ipc", async (original) => ({
  ...(await original<typeof import("../ipc")>()),
}));

import { useWorkspaceStore } from "../workspaces/workspaceStore";
import {
  branchSlug,
  displayHomePath,
  filterBranches,
  isActiveWorktree,
  sortBranches,
  toBranchEntries,
  worktreeFolderPreview,
} from "./branchLogic";
import { loadPromptData, prepareTerminalFolder } from "./branchPrompt";
import {
  cancelBranchPrompt,
  completeBranchPrompt,
  requestTerminalCwd,
  resetBranchPromptForTests,
  useBranchPromptStore,
} from "./requestTerminalCwd";

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  resetBranchPromptForTests();
  useWorkspaceStore.setState({
    workspaces: [{ id: "w", path: "/src/app", name: "app", last_opened_at: 1 }],
    openIds: ["w"],
    currentId: "w",
  });
});

describe("branch rules", () => {
  it.each([
    ["  Feature/Login!  ", "Feature-Login"],
    ["fix/Issue_42", "fix-Issue_42"],
    ["release--2.0-", "release-2.0"],
    ["ветка", "branch"],
    ["-.", "branch"],
    ["a".repeat(50) + "/" + "b".repeat(49), "a".repeat(50) + "-" + "b".repeat(29)],
    ["x".repeat(79) + "/y", "x".repeat(79) + "-"],
  ])("slugs %j as %j", (name, slug) => expect(branchSlug(name)).toBe(slug));

  it("previews the folder after the repository root, else the workspace, else the cwd", () => {
    expect(worktreeFolderPreview("/src/app/", "/ws", "/c", " Feature/Login! ")).toBe("app--Feature-Login");
    expect(worktreeFolderPreview(null, "/ws", "/c", "x")).toBe("ws--x");
    expect(worktreeFolderPreview(null, null, "/c/d", "x")).toBe("d--x");
  });

  it("orders the current branch first, filters after sorting, reads a missing reply as empty", () => {
    const list = toBranchEntries([{ name: "zeta" }, { name: "Alpha", upstream: "origin/Alpha" }, { name: "main", current: true }]);
    expect(sortBranches(list).map((b) => b.name)).toEqual(["main", "Alpha", "zeta"]);
    expect(filterBranches(sortBranches(list), " AL ").map((b) => b.name)).toEqual(["Alpha"]);
    expect(list[0]).toEqual({ name: "zeta", current: false, upstream: null });
    expect(toBranchEntries(null)).toEqual([]);
  });

  it("marks a worktree active when a pane works in it or below it", () => {
    expect(isActiveWorktree("/src/app--x/", ["/other", "/src/app--x\\sub"])).toBe(true);
    expect(isActiveWorktree("/src/app--x", ["/src/app--xy"])).toBe(false);
    expect(displayHomePath("/home/me/src/app--x")).toBe("~/src/app--x");
    expect(displayHomePath("/Users/me")).toBe("~");
    expect(displayHomePath("/opt/x")).toBe("/opt/x");
  });
});

describe("requestTerminalCwd", () => {
  it("outside any repository answers the folder at once with nothing but git_repo_root", async () => {
    ipc.answer("git_repo_root", () => null);
    await expect(requestTerminalCwd({ cwd: "/tmp/x", reason: "tab" })).resolves.toBe("/tmp/x");
    expect(ipc.calls.map((c) => [c.cmd, c.args])).toEqual([["git_repo_root", { path: "/tmp/x" }]]);
  });

  it("shows one prompt at a time: a second request meanwhile answers nothing", async () => {
    ipc.answer("git_repo_root", () => "/src/app");
    const first = requestTerminalCwd({ cwd: "/src/app", reason: "tab" });
    await expect(requestTerminalCwd({ cwd: "/src/app", reason: "tab" })).resolves.toBeNull();
    await flush();
    expect(useBranchPromptStore.getState().request).toEqual({ cwd: "/src/app", reason: "tab", workspacePath: "/src/app" });
    await expect(requestTerminalCwd({ cwd: "/src/app", reason: "split" })).resolves.toBeNull();
    completeBranchPrompt("/src/app--x");
    await expect(first).resolves.toBe("/src/app--x");
    expect(useBranchPromptStore.getState().request).toBeNull();

    const next = requestTerminalCwd({ cwd: "/src/app", reason: "revive" });
    await flush();
    cancelBranchPrompt();
    await expect(next).resolves.toBeNull();
  });

  it.each([
    ["a repository of its own", (p: string) => (p === "/src/app" ? "/src/app" : "/elsewhere/lib"), null],
    ["the workspace's repository", () => "/src/app", "/src/app"],
    ["a failed lookup", () => { throw "git failed"; }, null],
  ])("with the cwd in %s sends workspacePath %j", async (_what, root, workspacePath) => {
    ipc.answer("git_repo_root", (a) => root(a.path as string));
    void requestTerminalCwd({ cwd: "/elsewhere/lib/src", reason: "split" });
    await flush();
    expect(useBranchPromptStore.getState().request?.workspacePath).toBe(workspacePath);
  });
});

describe("the prompt's commands", () => {
  const request = { cwd: "/src/app", reason: "tab" as const, workspacePath: "/src/app" };

  it.each([
    [{ kind: "same" } as const, "", { existingBranch: null, newBranch: null }, null],
    [{ kind: "existing", branch: "dev" } as const, "typed", { existingBranch: "dev", newBranch: null }, "Using dev"],
    [{ kind: "new" } as const, "  Feature/Login!  ", { existingBranch: null, newBranch: "Feature/Login!" }, "Created worktree for Feature/Login!"],
  ])("choice %j sends %j", async (choice, text, branchArgs, note) => {
    ipc.answer("git_worktree_prepare", (a) => ({
      cwd: "/src/prepared",
      branch: a.newBranch ?? a.existingBranch,
      created: a.newBranch !== null,
      reused: a.newBranch === null,
      worktree_path: "/src/prepared",
      repo_root: "/src/app",
    }));
    await expect(prepareTerminalFolder(request, choice, text)).resolves.toEqual({ cwd: "/src/prepared", note });
    expect(ipc.last("git_worktree_prepare").args).toEqual({ path: "/src/app", workspacePath: "/src/app", ...branchArgs });
  });

  it("loads status, branches and worktrees; a status without a repository completes at once", async () => {
    ipc.answer("git_status", () => ({ repo_root: null, branch: null, dirty: false, ahead: 0, behind: 0 }));
    await expect(loadPromptData("/tmp")).resolves.toEqual({ complete: "/tmp" });
    ipc.answer("git_status", () => ({ repo_root: "/src/app", branch: "main", dirty: false, ahead: 0, behind: 0 }));
    ipc.answer("git_branches", () => [{ name: "main", current: true, upstream: null }]);
    ipc.answer("git_worktrees", () => {
      throw "Failed to list git worktrees: No such file or directory";
    });
    await expect(loadPromptData("/src/app")).resolves.toMatchObject({
      branches: [{ name: "main" }],
      worktrees: [],
      error: "Failed to list git worktrees: No such file or directory",
    });
  });
});
