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
  listen: (event: string, h: (e: { event: string; payload: unknown }) => void) => fake.ipc.listen(event, h),
}));

import { gitStatusEntries, subscribeGitStatus, type PageGitStatus } from "../gitstatus/gitStatusCache";
import { badge, canCommit, createLatestOnly, diffTargetOf, loadChangeLists, splitChanges, tildePath, type ChangeLists } from "./changes";
import { loadDiffTexts, workspaceRelative } from "./diffLoad";

let ipc: ReturnType<typeof createFakeIpc>;
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
});
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const repoStatus = (root: string, branch = "main") => ({ repo_root: root, branch, dirty: false, ahead: 0, behind: 0 });

describe("git status cache", () => {
  it("a second subscriber ending while the first's watch is pending leaves the watch alone", async () => {
    ipc.answer("git_status", () => repoStatus("/r"));
    const seen: PageGitStatus[] = [];
    const first = subscribeGitStatus("/r/a", (s) => seen.push(s));
    await flush();
    expect(ipc.named("git_watch")).toHaveLength(1); // still unanswered
    const endSecond = await subscribeGitStatus("/r/b", () => {});
    endSecond();
    expect(ipc.named("git_unwatch")).toHaveLength(0);
    ipc.last("git_watch").resolve(null);
    const endFirst = await first;
    await flush();
    ipc.emit("git:status-changed", repoStatus("/r", "dev"));
    expect(seen.map((s) => s.branch)).toEqual(["main", "dev"]);
    endFirst();
    await flush();
    expect(ipc.named("git_unwatch").map((c) => c.args)).toEqual([{ path: "/r/a" }]);
    expect(ipc.listenerCount("git:status-changed")).toBe(0);
    expect(gitStatusEntries().size).toBe(0);
  });

  it("a watch that misses folders says so until a complete status comes", async () => {
    ipc.answer("git_status", () => repoStatus("/p"));
    const seen: PageGitStatus[] = [];
    const end = await subscribeGitStatus("/p", (s) => seen.push(s));
    ipc.last("git_watch").resolve(null);
    await flush();
    ipc.emit("git:status-changed", { ...repoStatus("/p"), watch_partial: true });
    ipc.emit("git:status-changed", repoStatus("/p"));
    expect(seen.map((s) => s.watchPartial)).toEqual([false, true, false]);
    end();
  });

  it("a refused watch is shown as one that may be stale", async () => {
    ipc.answer("git_status", () => repoStatus("/s"));
    const seen: PageGitStatus[] = [];
    const end = await subscribeGitStatus("/s", (s) => seen.push(s));
    ipc.last("git_watch").reject("Failed to watch /s: No space left on device (os error 28)");
    await flush();
    expect(seen.map((s) => s.watchPartial)).toEqual([false, true]);
    end();
  });

  it("two folders of one repository share one query per path, one entry and one watch", async () => {
    const a = subscribeGitStatus("/q/x", () => {});
    const b = subscribeGitStatus("/q/x", () => {});
    const c = subscribeGitStatus("/q/y", () => {});
    expect(ipc.named("git_status").map((x) => x.args.path)).toEqual(["/q/x", "/q/y"]);
    for (const call of ipc.named("git_status")) call.resolve(repoStatus("/q"));
    const ends = await Promise.all([a, b, c]);
    await flush();
    expect(ipc.named("git_watch").map((x) => x.args.path)).toEqual(["/q/x"]);
    ends.forEach((end) => end());
    expect(ipc.named("git_unwatch").map((x) => x.args.path)).toEqual(["/q/x"]);
  });

  it("ignores another repository's events; a path outside a repository is never watched", async () => {
    ipc.answer("git_status", ({ path }) => (path === "/tmp" ? { repo_root: null } : repoStatus("/r")));
    ipc.answer("git_watch", () => null);
    const seen: string[] = [];
    const end = await subscribeGitStatus("/r", (s) => seen.push(s.branch ?? "-"));
    const endTmp = await subscribeGitStatus("/tmp", (s) => seen.push(`tmp:${s.repoRoot}`));
    await flush();
    ipc.emit("git:status-changed", repoStatus("/other", "x"));
    ipc.emit("git:status-changed", { repo_root: null });
    expect(seen).toEqual(["main", "tmp:null"]);
    end();
    endTmp();
    expect(ipc.named("git_watch").map((x) => x.args.path)).toEqual(["/r"]);
    expect(ipc.named("git_unwatch").map((x) => x.args.path)).toEqual(["/r"]);
  });

  it("a failing status query gives the empty status", async () => {
    ipc.answer("git_status", () => {
      throw "git cannot be started";
    });
    const seen: PageGitStatus[] = [];
    (await subscribeGitStatus("/x", (s) => seen.push(s)))();
    expect(seen).toEqual([{ repoRoot: null, branch: null, dirty: false, ahead: 0, behind: 0, watchPartial: false }]);
  });
});

const change = (path: string, index_status: string | null, worktree_status: string | null, orig_path: string | null = null) => ({
  path, orig_path, index_status, worktree_status,
});

describe("source-control lists", () => {
  it("splits changes into staged and unstaged, a change on both sides in both", () => {
    const list = [change("a", "M", "M"), change("b", "?", "?"), change("c", "A", null), change("d", null, "D")];
    const { staged, unstaged } = splitChanges(list);
    expect(staged.map((c) => c.path)).toEqual(["a", "c"]);
    expect(unstaged.map((c) => c.path)).toEqual(["a", "b", "d"]);
  });

  it.each([
    ["M", "M", "warn"], ["A", "A", "ok"], ["D", "D", "bad"], ["R", "R", "accent"], ["U", "U", "bad"], ["?", "U", "muted"], ["X", "X", "muted"],
  ])("badge of %s", (letter, text, tone) => expect(badge(letter)).toEqual({ text, tone }));

  it.each([
    [1, "fix", null, true],
    [1, "   \n\t ", null, false],
    [0, "fix", null, false],
    [1, "fix", "push", false],
  ])("commit with %i staged, message %j, busy %s: %s", (n, msg, busy, ok) => expect(canCommit(n, msg, busy)).toBe(ok));

  it("two refreshes where the first answers last show the second's lists", async () => {
    const shown: ChangeLists[] = [];
    const refresh = createLatestOnly<ChangeLists>((v) => shown.push(v));
    const first = refresh(() => loadChangeLists("/r"));
    const second = refresh(() => loadChangeLists("/r"));
    const [c1, c2] = ipc.named("git_changes");
    const [w1, w2] = ipc.named("git_worktrees");
    c2.resolve([change("new", "M", null)]);
    w2.reject("no worktrees");
    await second;
    c1.resolve([change("old", "M", null)]);
    w1.resolve([]);
    await first;
    expect(shown).toEqual([{ changes: [change("new", "M", null)], worktrees: [] }]);
  });

  it("a failing change list empties both lists", async () => {
    ipc.answer("git_changes", () => {
      throw "not a repository";
    });
    ipc.answer("git_worktrees", () => [{ path: "/r" }]);
    await expect(loadChangeLists("/r")).resolves.toEqual({ changes: [], worktrees: [] });
  });

  it("home folders read as ~", () => {
    expect(["/home/dev/app", "/Users/ann", "/opt/home/x", "/homework/a"].map(tildePath)).toEqual(["~/app", "~", "/opt/home/x", "/homework/a"]);
  });
});

describe("diff texts", () => {
  const ws = { id: "w1", path: "/w/app" };

  it.each([
    ["/w/app", "src/a.ts", "/w/app", "src/a.ts"],
    ["/w/app/", "a.ts", "/w/app/", "a.ts"],
    ["/w/app--feat", "a.ts", "/w/app", null],
    ["/w", "app/a.ts", "/w/app", "a.ts"],
    ["/w", "b.ts", "/w/app", null],
  ])("repo %s file %s in workspace %s is %s", (root, file, wsPath, rel) => expect(workspaceRelative(root, file, wsPath)).toBe(rel));

  it("a rename diffs the old path's HEAD text against the new path's working copy", async () => {
    ipc.answer("git_show_head", ({ file }) => `head of ${file}`);
    ipc.answer("fs_read_text_file", ({ relativePath }) => ({ content: `disk of ${relativePath}` }));
    const t = diffTargetOf("/w/app", change("new.ts", "R", null, "old.ts"), true);
    await expect(loadDiffTexts(t, ws)).resolves.toEqual({ head: "head of old.ts", working: "disk of new.ts" });
  });

  it("a deleted file reads nothing from disk; a new file diffs against empty text", async () => {
    ipc.answer("git_show_head", ({ file }) => (file === "gone.ts" ? "was" : null));
    ipc.answer("fs_read_text_file", () => ({ content: "fresh" }));
    await expect(loadDiffTexts(diffTargetOf("/w/app", change("gone.ts", null, "D"), false), ws)).resolves.toEqual({ head: "was", working: "" });
    await expect(loadDiffTexts(diffTargetOf("/w/app", change("n.ts", "?", "?"), false), ws)).resolves.toEqual({ head: "", working: "fresh" });
    expect(ipc.named("fs_read_text_file")).toHaveLength(1);
  });

  it.each([
    ["outside the workspace", "/w/app--feat", ws, "Working copy not available: the file lies outside the current workspace."],
    ["with no workspace", "/w/app", null, "Working copy not available: no workspace is open."],
    ["that cannot be read", "/w/app", ws, "Working copy not available: File is too large to edit in Osmira."],
  ])("a working copy %s is said, not shown as empty", async (_n, root, w, message) => {
    ipc.answer("git_show_head", () => "text");
    ipc.answer("fs_read_text_file", () => {
      throw "File is too large to edit in Osmira.";
    });
    await expect(loadDiffTexts(diffTargetOf(root, change("a.ts", "M", null), true), w)).resolves.toEqual({ error: message });
  });

  it("a failing HEAD read shows its error", async () => {
    ipc.answer("git_show_head", () => {
      throw "fatal: bad revision";
    });
    ipc.answer("fs_read_text_file", () => ({ content: "x" }));
    await expect(loadDiffTexts(diffTargetOf("/w/app", change("a", "M", null), true), ws)).resolves.toEqual({ error: "fatal: bad revision" });
  });
});
