import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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

import { EDITOR_KEY, parseEditorRecord } from "./editorRecord";
import { CONFLICT_ERROR, DELETED_ERROR, SAVE_ANEW_LABEL, useEditorStore } from "./editorStore";
import { createRestoreTimer } from "./restoreTimer";
import { discardQuestion, keepUnsavedForReload, unsavedBuffers } from "./unsavedEdits";
import { diffLanguage, editorLanguage } from "./languages";
import { buildEditorTheme, withAlpha } from "./monacoThemes";
import { workerKindForLabel } from "./monaco";

let ipc: ReturnType<typeof createFakeIpc>;
const store = () => useEditorStore.getState();
const initial = useEditorStore.getState();
const mem = new Map<string, string>();
const session = new Map<string, string>();

beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  mem.clear();
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => mem.get(k) ?? null,
    setItem: (k: string, v: string) => void mem.set(k, v),
    removeItem: (k: string) => void mem.delete(k),
  });
  vi.stubGlobal("sessionStorage", {
    getItem: (k: string) => session.get(k) ?? null,
    setItem: (k: string, v: string) => void session.set(k, v),
    removeItem: (k: string) => void session.delete(k),
  });
  useEditorStore.setState(initial, true);
});
afterEach(() => vi.unstubAllGlobals());

const disk = new Map<string, { content: string; size: number; modified_at: number }>();
function serveDisk() {
  disk.clear();
  ipc.answer("fs_read_text_file", ({ relativePath }) => {
    const f = disk.get(relativePath as string);
    if (!f) throw "File not found.";
    return { path: relativePath, ...f };
  });
  // As the native side: a save never creates a file; only the create command does, and only
  // where none is.
  ipc.answer("fs_write_text_file", ({ relativePath, content, expectedSize, expectedModifiedAt }) => {
    const f = disk.get(relativePath as string);
    if (!f) throw "Path is unavailable: No such file or directory";
    if (f && ((expectedSize !== null && expectedSize !== f.size) || (expectedModifiedAt !== null && expectedModifiedAt !== f.modified_at)))
      throw CONFLICT_ERROR;
    const next = { content: content as string, size: (content as string).length, modified_at: (f?.modified_at ?? 0) + 1 };
    disk.set(relativePath as string, next);
    return { path: relativePath, size: next.size, modified_at: next.modified_at };
  });
  ipc.answer("fs_create_text_file", ({ relativePath, content }) => {
    if (disk.has(relativePath as string)) throw CONFLICT_ERROR;
    const next = { content: content as string, size: (content as string).length, modified_at: 50 };
    disk.set(relativePath as string, next);
    return { path: relativePath, size: next.size, modified_at: next.modified_at };
  });
  ipc.answer("fs_path_exists", ({ path }) => disk.has((path as string).replace(/^\/a\//, "")));
}
const put = (path: string, content: string, modified_at = 1) => disk.set(path, { content, size: content.length, modified_at });
const buffer = (ws: string, path: string) => store().buffersById[`${ws}:${path}`];

describe("stored record", () => {
  it.each([
    ["missing", null],
    ["not JSON", "{nope"],
    ["version 2", JSON.stringify({ version: 2, openPathsByWorkspace: { a: ["x"] }, activePathByWorkspace: {} })],
    ["an array", "[]"],
  ])("%s reads as empty tables", (_n, text) => {
    expect(parseEditorRecord(text)).toEqual({ version: 1, openPathsByWorkspace: {}, activePathByWorkspace: {} });
  });

  it("keeps the lists of workspaces not restored in this run", async () => {
    serveDisk();
    put("a.ts", "a");
    mem.set(EDITOR_KEY, JSON.stringify({ version: 1, openPathsByWorkspace: { B: ["b.md"] }, activePathByWorkspace: { B: "b.md" } }));
    await store().openFile("A", "/a", "a.ts");
    expect(JSON.parse(mem.get(EDITOR_KEY)!)).toEqual({
      version: 1,
      openPathsByWorkspace: { B: ["b.md"], A: ["a.ts"] },
      activePathByWorkspace: { B: "b.md", A: "a.ts" },
    });
  });
});

describe("unsaved text when the page goes", () => {
  it("comes back unsaved after a reload; a file changed meanwhile meets the conflict on save", async () => {
    session.clear();
    serveDisk();
    put("a.ts", "disk a");
    put("b.ts", "disk b");
    await store().openFile("A", "/a", "a.ts");
    await store().openFile("A", "/a", "b.ts");
    store().updateBuffer("A:a.ts", "typed a");
    expect(unsavedBuffers().map((b) => b.name)).toEqual(["a.ts"]);
    expect(keepUnsavedForReload()).toBe(true);

    // The next page: the same files open again from the record.
    useEditorStore.setState(initial, true);
    put("a.ts", "changed elsewhere", 7);
    await store().restoreForWorkspace("A", "/a");
    expect(buffer("A", "a.ts")).toMatchObject({ content: "typed a", savedContent: "disk a" });
    expect(buffer("A", "b.ts")).toMatchObject({ content: "disk b", savedContent: "disk b" });
    await store().saveBuffer("A:a.ts");
    expect(buffer("A", "a.ts").saveError).toBe(CONFLICT_ERROR);
    expect(disk.get("a.ts")!.content).toBe("changed elsewhere");

    // Taken once: a further reload without edits brings the disk's text.
    store().closeBuffer("A:a.ts", true);
    await store().openFile("A", "/a", "a.ts");
    expect(buffer("A", "a.ts").content).toBe("changed elsewhere");
  });

  it.each([
    [[], null],
    [["a.ts"], "a.ts has unsaved changes. Close Osmira and discard them?"],
    [["a", "b", "c", "d", "e"], "a, b, c and 2 more have unsaved changes. Close Osmira and discard them?"],
  ])("the question for %j", (names, text) => {
    expect(discardQuestion(names.map((name) => ({ name }) as never))).toBe(text);
  });
});

describe("the tree and clean tabs follow the disk", () => {
  it("a refresh lists every expanded folder again; a collapsed one is listed afresh when opened", async () => {
    const dirs: Record<string, string[]> = { "": ["src", "docs"], src: ["a.ts"], docs: ["x.md"] };
    ipc.answer("fs_list_dir", ({ relativePath }) => {
      const list = dirs[relativePath as string];
      if (!list) throw "Folder not found.";
      return list.map((name) => ({ path: relativePath ? `${relativePath}/${name}` : name, name, is_dir: !name.includes(".") }));
    });
    const names = (path: string) => store().treeByWorkspace.A?.[path]?.map((e) => e.name);
    await store().loadDir("A", "/a");
    await store().toggleDir("A", "/a", "src");
    await store().toggleDir("A", "/a", "docs");
    await store().toggleDir("A", "/a", "docs");
    dirs.src = ["a.ts", "made-by-shell.ts"];
    dirs.docs = ["x.md", "y.md"];
    await store().refreshTree("A", "/a");
    expect(names("src")).toEqual(["a.ts", "made-by-shell.ts"]);
    expect(names("docs")).toBeUndefined();
    await store().toggleDir("A", "/a", "docs");
    expect(names("docs")).toEqual(["x.md", "y.md"]);

    // Opened again from its cache, the folder shows at once and is listed behind it.
    await store().toggleDir("A", "/a", "src");
    dirs.src = ["b.ts"];
    await store().toggleDir("A", "/a", "src");
    await vi.waitFor(() => expect(names("src")).toEqual(["b.ts"]));

    // A folder deleted meanwhile folds away.
    delete dirs.docs;
    await store().refreshTree("A", "/a");
    expect(store().expandedByWorkspace.A).toEqual(["src"]);
  });

  it("a clean tab takes the disk's new text; a dirty one keeps the user's", async () => {
    serveDisk();
    put("clean.ts", "old");
    put("dirty.ts", "old");
    await store().openFile("A", "/a", "clean.ts");
    await store().openFile("A", "/a", "dirty.ts");
    store().updateBuffer("A:dirty.ts", "mine");
    put("clean.ts", "from the branch", 5);
    put("dirty.ts", "from the branch", 5);
    await store().followDisk("A");
    expect(buffer("A", "clean.ts")).toMatchObject({ content: "from the branch", savedContent: "from the branch", modifiedAt: 5 });
    expect(buffer("A", "dirty.ts")).toMatchObject({ content: "mine", savedContent: "old" });
    // Its next save passes: the stamp is the new file's.
    store().updateBuffer("A:clean.ts", "from the branch!");
    await store().saveBuffer("A:clean.ts");
    expect(disk.get("clean.ts")!.content).toBe("from the branch!");
    // Opening an open file again follows it too.
    put("clean.ts", "changed again", 9);
    await store().openFile("A", "/a", "clean.ts");
    await vi.waitFor(() => expect(buffer("A", "clean.ts").content).toBe("changed again"));
  });
});

describe("restore", () => {
  it("reopens in order with the old active tab; a deleted file reopens with its error", async () => {
    serveDisk();
    put("one.ts", "1");
    put("three.ts", "3");
    mem.set(EDITOR_KEY, JSON.stringify({ version: 1, openPathsByWorkspace: { A: ["one.ts", "gone.ts", "three.ts"] }, activePathByWorkspace: { A: "one.ts" } }));
    await store().restoreForWorkspace("A", "/a");
    expect(store().openBufferIdsByWorkspace.A).toEqual(["A:one.ts", "A:gone.ts", "A:three.ts"]);
    expect(store().activeBufferIdByWorkspace.A).toBe("A:one.ts");
    expect(buffer("A", "gone.ts").error).toBe("File not found.");
    expect(ipc.named("fs_read_text_file")).toHaveLength(3);
  });

  it("workspaces A, B, A within the delay restore A once", () => {
    vi.useFakeTimers();
    const restored: string[] = [];
    const t = createRestoreTimer((k) => restored.push(k), 250);
    t.show("A");
    vi.advanceTimersByTime(100);
    t.show("B");
    vi.advanceTimersByTime(100);
    t.show("A");
    vi.advanceTimersByTime(249);
    expect(restored).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(restored).toEqual(["A"]);
    vi.advanceTimersByTime(1000);
    expect(restored).toEqual(["A"]);
    vi.useRealTimers();
  });
});

describe("buffers", () => {
  it("opening an open file activates the same buffer; its file is only checked again", async () => {
    serveDisk();
    put("a.ts", "a");
    put("b.ts", "b");
    await store().openFile("A", "/a", "a.ts");
    await store().openFile("A", "/a", "b.ts");
    const before = buffer("A", "a.ts");
    await store().openFile("A", "/a", "a.ts");
    expect(store().activeBufferIdByWorkspace.A).toBe("A:a.ts");
    expect(store().openBufferIdsByWorkspace.A).toEqual(["A:a.ts", "A:b.ts"]);
    await vi.waitFor(() => expect(ipc.named("fs_read_text_file")).toHaveLength(3));
    expect(buffer("A", "a.ts")).toBe(before);
  });

  it("closing the active tab activates the last one, not its neighbour", async () => {
    serveDisk();
    for (const p of ["1", "2", "3", "4"]) put(p, p);
    for (const p of ["1", "2", "3", "4"]) await store().openFile("A", "/a", p);
    store().setActive("A", "A:2");
    expect(store().closeBuffer("A:2")).toBe(true);
    expect(store().activeBufferIdByWorkspace.A).toBe("A:4");
    expect(store().selectedPathByWorkspace.A).toBe("4");
  });

  it("a dirty tab closes only when forced", async () => {
    serveDisk();
    put("a", "x");
    await store().openFile("A", "/a", "a");
    store().updateBuffer("A:a", "y");
    expect(store().closeBuffer("A:a")).toBe(false);
    expect(buffer("A", "a").content).toBe("y");
    expect(store().closeBuffer("A:a", true)).toBe(true);
  });

  it("a read answered after the tab closed leaves it closed", async () => {
    await Promise.resolve();
    const opening = store().openFile("A", "/a", "slow.ts");
    store().closeBuffer("A:slow.ts");
    ipc.last("fs_read_text_file").resolve({ path: "slow.ts", content: "x", size: 1, modified_at: 1 });
    await opening;
    expect(buffer("A", "slow.ts")).toBeUndefined();
  });

  it("text typed during a slow save stays and keeps the tab dirty", async () => {
    put("a", "x");
    ipc.answer("fs_read_text_file", () => ({ path: "a", content: "x", size: 1, modified_at: 1 }));
    await store().openFile("A", "/a", "a");
    store().updateBuffer("A:a", "xy");
    const saving = store().saveBuffer("A:a");
    await store().saveBuffer("A:a");
    store().updateBuffer("A:a", "xyz");
    expect(ipc.named("fs_write_text_file")).toHaveLength(1);
    ipc.last("fs_write_text_file").resolve({ path: "a", size: 2, modified_at: 2 });
    await saving;
    expect(buffer("A", "a")).toMatchObject({ content: "xyz", savedContent: "xy", size: 2, modifiedAt: 2, saving: false });
  });
});

describe("a save conflict", () => {
  async function conflicted() {
    serveDisk();
    put("a.ts", "old");
    await store().openFile("A", "/a", "a.ts");
    store().updateBuffer("A:a.ts", "mine");
    put("a.ts", "theirs", 7);
    await store().saveBuffer("A:a.ts");
  }

  it("keeps the text and the editor, and reports the conflict", async () => {
    await conflicted();
    expect(buffer("A", "a.ts")).toMatchObject({ content: "mine", error: null, saveError: CONFLICT_ERROR, saving: false });
  });

  it("overwrite writes the text and takes the new stamp, so the next save passes", async () => {
    await conflicted();
    await store().overwriteBuffer("A:a.ts");
    expect(disk.get("a.ts")!.content).toBe("mine");
    store().updateBuffer("A:a.ts", "mine2");
    await store().saveBuffer("A:a.ts");
    expect(buffer("A", "a.ts").saveError).toBeNull();
    expect(disk.get("a.ts")!.content).toBe("mine2");
  });

  it("reload takes the file on disk and its stamp, so the next save passes", async () => {
    await conflicted();
    await store().reloadBuffer("A:a.ts");
    expect(buffer("A", "a.ts")).toMatchObject({ content: "theirs", savedContent: "theirs", saveError: null });
    store().updateBuffer("A:a.ts", "again");
    await store().saveBuffer("A:a.ts");
    expect(disk.get("a.ts")!.content).toBe("again");
  });

  it("a file that could not be read is never saved over", async () => {
    serveDisk();
    await store().openFile("A", "/a", "big.bin");
    await store().saveBuffer("A:big.bin");
    expect(ipc.named("fs_write_text_file")).toHaveLength(0);
  });
});

describe("a file deleted on disk", () => {
  async function deletedWhileOpen(answer: string) {
    serveDisk();
    put("notes.md", "old");
    await store().openFile("A", "/a", "notes.md");
    store().updateBuffer("A:notes.md", "mine");
    disk.delete("notes.md");
    ipc.answer("plugin:dialog|message", (args) => {
      expect(args).toMatchObject({ title: "File deleted", buttons: [SAVE_ANEW_LABEL, "Cancel"] });
      expect(args.message).toBe("notes.md was deleted on disk. Save your text as a new file at notes.md?");
      return answer;
    });
    await store().saveBuffer("A:notes.md");
  }

  it("asks in the native box; the confirming button saves the text as a new file", async () => {
    await deletedWhileOpen(SAVE_ANEW_LABEL);
    expect(disk.get("notes.md")!.content).toBe("mine");
    expect(buffer("A", "notes.md")).toMatchObject({ content: "mine", savedContent: "mine", saveError: null, modifiedAt: 50 });
    // The new file's stamp is taken: the next save is an ordinary checked one.
    store().updateBuffer("A:notes.md", "mine, again");
    await store().saveBuffer("A:notes.md");
    expect(disk.get("notes.md")!.content).toBe("mine, again");
  });

  it("a cancel keeps the text unsaved with the offer in the banner, which saves it anew later", async () => {
    await deletedWhileOpen("Cancel");
    expect(disk.has("notes.md")).toBe(false);
    expect(ipc.named("fs_create_text_file")).toHaveLength(0);
    expect(buffer("A", "notes.md")).toMatchObject({ content: "mine", savedContent: "old", saveError: DELETED_ERROR });
    await store().recreateBuffer("A:notes.md");
    expect(disk.get("notes.md")!.content).toBe("mine");
  });

  it("a file that came back meanwhile is never written over by the new-file save", async () => {
    await deletedWhileOpen("Cancel");
    put("notes.md", "theirs", 9);
    await store().recreateBuffer("A:notes.md");
    expect(disk.get("notes.md")!.content).toBe("theirs");
    expect(buffer("A", "notes.md")).toMatchObject({ content: "mine", saveError: CONFLICT_ERROR });
  });

  it("any other unavailable path is reported as it is, with no offer", async () => {
    serveDisk();
    put("a.ts", "old");
    await store().openFile("A", "/a", "a.ts");
    ipc.answer("fs_write_text_file", () => {
      throw "Path is unavailable: Not a directory";
    });
    ipc.answer("fs_path_exists", () => true);
    await store().saveBuffer("A:a.ts");
    expect(buffer("A", "a.ts").saveError).toBe("Path is unavailable: Not a directory");
    expect(ipc.named("plugin:dialog|message")).toHaveLength(0);
  });
});

describe("languages, themes and workers", () => {
  it.each([
    ["src/a.h", "cpp", "c"],
    ["Cargo.toml", "toml", "ini"],
    ["Makefile", "plaintext", "plaintext"],
    ["x.weird", "plaintext", "plaintext"],
    ["A.TSX", "typescript", "typescript"],
    ["lib.mjs", "plaintext", "javascript"],
    ["v1.2/notes", "plaintext", "plaintext"],
  ])("%s: editor %s, diff %s", (path, editor, diff) => {
    expect([editorLanguage(path), diffLanguage(path)]).toEqual([editor, diff]);
  });

  it("inactive selection replaces an alpha the selection already has", () => {
    expect(withAlpha("#2dd4bf3d", "99")).toBe("#2dd4bf99");
    expect(withAlpha("#22384a", "99")).toBe("#22384a99");
    expect(buildEditorTheme("obsidian-grove").colors["editor.inactiveSelectionBackground"]).toBe("#2dd4bf99");
    for (const id of ["obsidian-grove", "carbon-orbit", "graphite-amber", "midnight-cyan"])
      for (const c of Object.values(buildEditorTheme(id).colors)) expect(c).toMatch(/^#[0-9a-f]{6}([0-9a-f]{2})?$/);
  });

  it.each([
    ["json", "json"], ["scss", "css"], ["less", "css"], ["razor", "html"], ["handlebars", "html"],
    ["javascript", "ts"], ["typescript", "ts"], ["python", "editor"], ["editorWorkerService", "editor"],
  ])("label %s starts the %s worker", (label, kind) => {
    expect(workerKindForLabel(label)).toBe(kind);
  });
});
