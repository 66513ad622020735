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

import {
  cloneFormError,
  createFormError,
  folderName,
  inferRepoName,
  mergeWorkspaceRows,
  opensAsName,
  relativeAge,
  type WorkspaceRecord,
} from "./workspaceLogic";
import { useWorkspaceStore } from "./workspaceStore";

const row = (id: string, last = 1, name = id): WorkspaceRecord => ({ id, path: `/w/${id}`, name, last_opened_at: last });
const st = () => useWorkspaceStore.getState();
let ipc: ReturnType<typeof createFakeIpc>;

beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  useWorkspaceStore.setState({ workspaces: [], openIds: [], currentId: null });
});

describe("workspace rules", () => {
  it.each([
    ["/home/me/src/app/", "app"],
    ["C:\\work\\tool\\", "tool"],
    ["plain", "plain"],
  ])("names the folder %j %j", (path, name) => expect(folderName(path)).toBe(name));

  it.each([
    ["host:team/tool.git", "tool"],
    ["team/tool", "tool"],
    ["  https://host/team/tool/  ", "tool"],
    ["owner/repo.git.git", "repo"],
    // The clone command removes ".git" in that spelling only.
    ["owner/Repo.GIT", "Repo.GIT"],
    ["git@host:", ""],
    ["", ""],
  ])("infers the clone folder of %j as %j", (url, name) => expect(inferRepoName(url)).toBe(name));

  it.each([
    [0, "1s ago"],
    [59_999, "59s ago"],
    [60_000, "1m ago"],
    [3_600_000, "1h ago"],
    [86_400_000 * 3, "3d ago"],
  ])("ages %d ms as %j", (ms, text) => expect(relativeAge(1_000_000_000 - ms, 1_000_000_000)).toBe(text));

  it("merges new rows newest first after the known ones and drops open ids without a record", () => {
    const known = [row("a", 5, "my name")];
    const state = { workspaces: known, openIds: ["a", "gone"], currentId: "gone" };
    const next = mergeWorkspaceRows(state, [row("b", 1), row("a", 99, "db name"), row("c", 7)]);
    expect(next.workspaces.map((w) => w.id)).toEqual(["a", "c", "b"]);
    expect(next.workspaces[0]).toBe(known[0]);
    expect(next).toMatchObject({ openIds: ["a"], currentId: "a" });
    const same = { workspaces: known, openIds: ["a"], currentId: "a" };
    const again = mergeWorkspaceRows(same, [row("a")]);
    expect(again.workspaces).toBe(known);
    expect(again.openIds).toBe(same.openIds);
    expect(mergeWorkspaceRows({ workspaces: [], openIds: ["x"], currentId: "x" }, []).currentId).toBeNull();
  });
});

describe("useWorkspaceStore", () => {
  it("loadAll passes a failure on and changes nothing", async () => {
    st().restore({ workspaces: [row("a")], openIds: ["a"], currentId: "a" });
    const p = st().loadAll();
    ipc.last("db_workspaces_list").reject("database is locked");
    await expect(p).rejects.toBe("database is locked");
    expect(st().openIds).toEqual(["a"]);
  });

  it("adding a known path replaces its record in place, opens it and makes it current", async () => {
    st().restore({ workspaces: [row("a", 1, "renamed"), row("b")], openIds: ["b"], currentId: "b" });
    ipc.answer("plugin:dialog|open", () => "/w/a/");
    ipc.answer("db_workspace_upsert_from_dialog", (args) => ({ ...row("a", 9), name: args.name }));
    ipc.answer("db_workspace_touch", () => {
      throw "touch failed";
    });
    const rec = await st().pickFolder();
    expect(rec).toMatchObject({ id: "a", name: "a" });
    expect(ipc.named("db_workspace_upsert_from_dialog")[0].args).toEqual({ path: "/w/a/", name: "a" });
    expect(ipc.named("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false } });
    expect(st().workspaces.map((w) => [w.id, w.name])).toEqual([["a", "a"], ["b", "b"]]);
    expect(st()).toMatchObject({ openIds: ["b", "a"], currentId: "a" });
  });

  it("a cancelled picker adds nothing; a list reply uses its first path", async () => {
    ipc.answer("plugin:dialog|open", () => null);
    await expect(st().pickFolder()).resolves.toBeNull();
    ipc.answer("plugin:dialog|open", () => []);
    await expect(st().pickRepo()).resolves.toBeNull();
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["plugin:dialog|open", "plugin:dialog|open"]);
    ipc.answer("plugin:dialog|open", () => ["/w/x", "/w/y"]);
    await expect(st().pickCloneDestination()).resolves.toBe("/w/x");
  });

  it("pickRepo adds the repository root named after it, and refuses a folder outside any repository", async () => {
    ipc.answer("plugin:dialog|open", () => "/src/app/sub");
    ipc.answer("git_repo_root", () => "/src/app");
    ipc.answer("db_workspace_upsert_from_dialog", (a) => ({ id: "r", path: a.path, name: a.name, last_opened_at: 1 }));
    ipc.answer("db_workspace_touch", () => null);
    await expect(st().pickRepo()).resolves.toMatchObject({ path: "/src/app", name: "app" });
    for (const reply of [() => null, () => { throw "git failed"; }]) {
      ipc.answer("git_repo_root", reply);
      await expect(st().pickRepo()).rejects.toThrow("Selected folder is not a Git repository.");
    }
  });

  it.each([
    [undefined, null],
    ["   ", null],
    ["  demo ", "demo"],
  ])("clones with folder name %j sent as %j and adds the clone", async (directoryName, sent) => {
    ipc.answer("git_clone_repo", () => ({ path: "/dst/tool", repo_url: "u" }));
    ipc.answer("db_workspace_upsert_from_dialog", (a) => ({ id: "t", path: a.path, name: a.name, last_opened_at: 1 }));
    ipc.answer("db_workspace_touch", () => null);
    await st().cloneRepo({ repoUrl: "team/tool", destinationParent: "/dst", directoryName });
    expect(ipc.named("git_clone_repo")[0].args).toEqual({ repoUrl: "team/tool", destinationParent: "/dst", directoryName: sent });
    expect(st().currentId).toBe("t");
  });

  it("a failed clone adds nothing and passes the command's text on", async () => {
    ipc.answer("git_clone_repo", () => {
      throw "Destination already exists: /dst/tool";
    });
    await expect(st().cloneRepo({ repoUrl: "x/tool", destinationParent: "/dst" })).rejects.toBe(
      "Destination already exists: /dst/tool",
    );
    expect(st().workspaces).toEqual([]);
  });

  it("open sends nothing for the current workspace, and a superseded opening keeps its old time", async () => {
    st().restore({ workspaces: [row("a", 1), row("b", 1)], openIds: ["a"], currentId: "a" });
    st().open("a");
    st().open("zz");
    expect(ipc.calls).toEqual([]);
    st().open("b");
    st().open("a");
    expect(st()).toMatchObject({ openIds: ["a", "b"], currentId: "a" });
    const [touchB, touchA] = ipc.named("db_workspace_touch");
    touchB.resolve(null);
    touchA.reject("disk full");
    await flush();
    const byId = Object.fromEntries(st().workspaces.map((w) => [w.id, w.last_opened_at]));
    expect(byId.b).toBe(1);
    expect(byId.a).toBeGreaterThan(1);
  });

  it("closing moves the current workspace to the first open one, or to none", () => {
    st().restore({ workspaces: [row("a"), row("b"), row("c")], openIds: ["a", "b", "c"], currentId: "b" });
    st().closeWorkspace("c");
    expect(st()).toMatchObject({ openIds: ["a", "b"], currentId: "b" });
    st().closeWorkspace("b");
    expect(st()).toMatchObject({ openIds: ["a"], currentId: "a" });
    st().closeWorkspace("a");
    expect(st()).toMatchObject({ openIds: [], currentId: null });
    expect(st().workspaces).toHaveLength(3);
  });

  it("rename takes the stored name; a failure keeps the old one", async () => {
    st().restore({ workspaces: [row("a")], openIds: ["a"], currentId: "a" });
    const p = st().renameWorkspace("a", "New");
    ipc.last("db_workspace_rename").resolve({ ...row("a"), name: "New" });
    await p;
    expect(st().workspaces[0].name).toBe("New");
    const q = st().renameWorkspace("a", "Other");
    ipc.last("db_workspace_rename").reject("no such workspace");
    await expect(q).rejects.toBe("no such workspace");
    expect(st().workspaces[0].name).toBe("New");
  });

  it("a removal the database refused keeps the workspace and reports the error", async () => {
    st().restore({ workspaces: [row("a"), row("b")], openIds: ["a", "b"], currentId: "a" });
    const failed = st().removeWorkspace("a");
    ipc.last("db_workspace_delete").reject("database is locked");
    await expect(failed).rejects.toBe("database is locked");
    expect(st()).toMatchObject({ openIds: ["a", "b"], currentId: "a" });
    expect(st().workspaces).toHaveLength(2);

    const ok = st().removeWorkspace("a");
    ipc.last("db_workspace_delete").resolve(null);
    await ok;
    expect(st()).toMatchObject({ workspaces: [row("b")], openIds: ["b"], currentId: "b" });
  });
});

describe("Open Workspace form rules", () => {
  it.each([
    ["  ", "/dst", "Enter a GitHub repository URL."],
    ["team/tool", null, "Choose where to clone the repository."],
    ["team/tool", "/dst", null],
  ])("clone of %j into %j: %j", (url, dest, error) => expect(cloneFormError(url, dest)).toBe(error));

  it.each([
    [" ", "/dst", "Enter a project folder name."],
    ["demo", null, "Choose where to create the project."],
    ["demo", "/dst", null],
  ])("create of %j in %j: %j", (name, dest, error) => expect(createFormError(name, dest)).toBe(error));

  it.each([
    ["", "host:team/tool.git", "tool"],
    ["  mine ", "host:team/tool.git", "mine"],
    ["", "", "repository folder"],
  ])("opens as: field %j, url %j -> %j", (field, url, name) => expect(opensAsName(field, url)).toBe(name));
});
