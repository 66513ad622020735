import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeIpc, flush } from "../testing/fakeIpc";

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

import { formatSize, GITIGNORE_NOTICE, imageTypeExt, isImagePath, shellQuote, toCssPoint, typedPaths } from "./attachments";
import { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE, handlePaste, startAttachWiring, type AttachDeps } from "./attachWiring";

let ipc: ReturnType<typeof createFakeIpc>;
let logged: unknown[][];
beforeEach(() => {
  ipc = fake.ipc = createFakeIpc();
  // The workspace folder as the .gitignore notice lists it: no .gitignore, unchanged.
  ipc.answer("fs_list_dir", () => []);
  logged = [];
  vi.spyOn(console, "error").mockImplementation((...a: unknown[]) => void logged.push(a));
});
afterEach(() => vi.restoreAllMocks());

const decode = (bytes: number[]) => new TextDecoder().decode(new Uint8Array(bytes));

describe("typed paths", () => {
  it.each([
    ["/tmp/a.png", " '/tmp/a.png' "],
    ["it's.png", " 'it'\\''s.png' "],
    ["a b/'x'", " 'a b/'\\''x'\\''' "],
  ])("%s is typed as one quoted word with a blank either side", (path, typed) => {
    expect(typedPaths([path])).toBe(typed);
  });
  it("joins several paths with one blank", () => {
    expect(typedPaths(["/a", "/b c"])).toBe(" '/a' '/b c' ");
    expect(shellQuote("")).toBe("''");
  });
});

describe("pasted image extensions", () => {
  it.each([
    ["image/png", "png"],
    ["image/png;charset=x", "png"],
    ["IMAGE/JPEG", "jpeg"],
    ["image/svg+xml", "svg+xml"],
    ["image/", "png"],
    ["image/;x=1", "png"],
  ])("%s -> %s", (type, ext) => expect(imageTypeExt(type)).toBe(ext));
});

describe("dropped image names", () => {
  it.each([
    ["/a/shot.PNG", true],
    ["/a/x.tiff", true],
    ["/a/notes.txt", false],
    ["/a.png/readme", false],
    ["/a/png", false],
  ])("%s is an image: %s", (path, image) => expect(isImagePath(path)).toBe(image));
});

describe("sizes and points", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3 * 1024 ** 3, "3.00 GB"],
  ])("%d bytes is %s", (n, text) => expect(formatSize(n)).toBe(text));
  it("divides physical pixels by the pixel ratio", () => {
    expect(toCssPoint({ x: 200, y: 100 }, 2)).toEqual({ x: 100, y: 50 });
    expect(toCssPoint({ x: 200, y: 100 }, 0)).toEqual({ x: 200, y: 100 });
  });
});

// A page with panes laid out as rectangles; elementFromPoint answers the pane's inner node.
function fakeDoc(panes: Record<string, { x: number; y: number; w: number; h: number }>) {
  const listeners = new Map<string, (e: unknown) => void>();
  const points: Array<[number, number]> = [];
  const doc = {
    elementFromPoint(x: number, y: number) {
      points.push([x, y]);
      const id = Object.keys(panes).find((k) => {
        const r = panes[k];
        return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
      });
      const pane = id ? { dataset: { paneId: id } } : null;
      return { closest: () => pane };
    },
    addEventListener: (name: string, fn: (e: unknown) => void) => listeners.set(name, fn),
    removeEventListener: (name: string) => listeners.delete(name),
  };
  return { doc: doc as unknown as Document, listeners, points };
}

function deps(over: Partial<AttachDeps> & { doc: Document }) {
  const writes: Array<[string, string]> = [];
  const previews: string[] = [];
  const targets: Array<string | null> = [];
  const notices: string[] = [];
  const d: AttachDeps = {
    workspaceId: () => "ws-1",
    activePaneId: () => "active",
    hasSession: (id) => id !== "dead",
    write: (id, bytes) => writes.push([id, decode(bytes)]),
    onPreview: (p) => previews.push(p),
    notify: (t) => notices.push(t),
    onTarget: (t) => targets.push(t?.paneId ?? null),
    pixelRatio: () => 2,
    ...over,
  };
  return { d, writes, previews, targets, notices };
}

describe("native drops", () => {
  const layout = { left: { x: 0, y: 0, w: 150, h: 400 }, right: { x: 150, y: 0, w: 150, h: 400 } };

  it("maps physical positions to the pane under the point and types into it", async () => {
    const { doc, points } = fakeDoc(layout);
    const { d, writes, targets } = deps({ doc });
    const stop = startAttachWiring(d);
    await flush();
    ipc.emit(DRAG_ENTER, { paths: ["/x"], position: { x: 200, y: 100 } });
    expect(points).toEqual([[100, 50]]);
    ipc.emit(DRAG_LEAVE, null);
    ipc.emit(DRAG_DROP, { paths: ["/srv/notes.txt"], position: { x: 400, y: 100 } });
    await flush();
    expect(targets).toEqual(["left", null, null]);
    expect(writes).toEqual([["right", " '/srv/notes.txt' "]]);
    stop();
    expect(ipc.listenerCount(DRAG_DROP)).toBe(0);
  });

  it("saves an image as an attachment and types both paths in drop order, in one write", async () => {
    const { doc } = fakeDoc(layout);
    const { d, writes } = deps({ doc });
    ipc.answer("fs_read_bytes", () => [1, 2, 3]);
    ipc.answer("fs_save_attachment", () => "/w/.corvel/attachments/u.png");
    startAttachWiring(d);
    await flush();
    // Outside every pane (the code editor, a panel): nothing is saved, nothing typed.
    ipc.emit(DRAG_DROP, { paths: ["/in/Shot.PNG", "/in/readme.md"], position: { x: 900, y: 900 } });
    await flush(30);
    expect(ipc.named("fs_read_bytes")).toEqual([]);
    expect(writes).toEqual([]);
    ipc.emit(DRAG_DROP, { paths: ["/in/Shot.PNG", "/in/readme.md"], position: { x: 10, y: 10 } });
    await flush(30);
    expect(ipc.named("fs_read_bytes").map((c) => c.args)).toEqual([{ path: "/in/Shot.PNG" }]);
    expect(ipc.named("fs_save_attachment").map((c) => c.args)).toEqual([{ workspaceId: "ws-1", bytes: [1, 2, 3], ext: "png" }]);
    expect(writes).toEqual([["left", " '/w/.corvel/attachments/u.png' '/in/readme.md' "]]);
  });

  it("leaves out names holding control characters and logs them; the others are typed", async () => {
    const { doc } = fakeDoc(layout);
    const { d, writes } = deps({ doc });
    startAttachWiring(d);
    await flush();
    const bad = ["/in/a\x03; rm -rf ~", "/in/b\x15x", "/in/c\x7f", "/in/d\u009bx", "/in/e\nf"];
    ipc.emit(DRAG_DROP, { paths: [...bad, "/in/ok file"], position: { x: 10, y: 10 } });
    await flush(30);
    expect(writes).toEqual([["left", " '/in/ok file' "]]);
    expect(logged.filter((l) => String(l[0]).startsWith("[corvel] "))).toHaveLength(bad.length);
  });

  it("types nothing when every path failed or no pane has a session", async () => {
    const { doc } = fakeDoc(layout);
    const { d, writes } = deps({ doc, activePaneId: () => "dead", hasSession: (id) => id === "dead" ? false : id !== "left" });
    ipc.answer("fs_read_bytes", () => {
      throw "Not a regular file.";
    });
    startAttachWiring(d);
    await flush();
    ipc.emit(DRAG_DROP, { paths: ["/in/x.png"], position: { x: 400, y: 10 } });
    await flush(30);
    expect(writes).toEqual([]);
    expect(logged).toContainEqual(["[corvel] native drop attachment failed", "Not a regular file."]);
    ipc.emit(DRAG_DROP, { paths: ["/in/x.txt"], position: { x: 10, y: 10 } });
    await flush(30);
    expect(writes).toEqual([]);
  });

  it("without a workspace types a dropped image's own path", async () => {
    const { doc } = fakeDoc(layout);
    const { d, writes } = deps({ doc, workspaceId: () => null });
    startAttachWiring(d);
    await flush();
    ipc.emit(DRAG_DROP, { paths: ["/in/x.png"], position: { x: 10, y: 10 } });
    await flush(30);
    expect(ipc.named("fs_read_bytes")).toEqual([]);
    expect(writes).toEqual([["left", " '/in/x.png' "]]);
  });
});

describe("paste", () => {
  const item = (type: string, kind = "file") => ({
    kind,
    type,
    getAsFile: () => ({ arrayBuffer: async () => new Uint8Array([7, 8]).buffer }) as unknown as Blob,
  });
  const pasteEvent = (items: ReturnType<typeof item>[], text = "") => {
    const clipboardData = { items, files: items.filter((i) => i.kind === "file"), getData: (t: string) => (t === "text/plain" ? text : "") };
    const e = {
      clipboardData,
      defaultPrevented: false,
      stopped: false,
      preventDefault: () => (e.defaultPrevented = true),
      stopPropagation: () => (e.stopped = true),
    };
    return e;
  };

  it("saves each image with its subtype, types each saved path and opens the preview", async () => {
    const { doc } = fakeDoc({});
    const { d, writes, previews } = deps({ doc });
    let n = 0;
    ipc.answer("fs_save_attachment", ({ ext }) => `/w/.corvel/attachments/${++n}.${ext}`);
    const e = pasteEvent([item("image/png;charset=x"), item("text/plain", "string"), item("IMAGE/JPEG")]);
    await handlePaste(e as unknown as ClipboardEvent, d);
    // Taken from the terminal too, which would paste the text beside it.
    expect([e.defaultPrevented, e.stopped]).toEqual([true, true]);
    expect(ipc.named("fs_save_attachment").map((c) => c.args.ext)).toEqual(["png", "jpeg"]);
    expect(writes).toEqual([
      ["active", " '/w/.corvel/attachments/1.png' "],
      ["active", " '/w/.corvel/attachments/2.jpeg' "],
    ]);
    expect(previews).toEqual(["/w/.corvel/attachments/1.png", "/w/.corvel/attachments/2.jpeg"]);
  });

  it("leaves a paste without images alone, and logs a failed save", async () => {
    const { doc } = fakeDoc({});
    const { d, writes } = deps({ doc, workspaceId: () => null });
    const text = pasteEvent([item("text/plain", "string")], "echo hi");
    await handlePaste(text as unknown as ClipboardEvent, d);
    expect([text.defaultPrevented, text.stopped]).toEqual([false, false]);
    expect(ipc.named("fs_save_clipboard_image")).toEqual([]);
    ipc.answer("fs_save_attachment", () => {
      throw "Workspace not found.";
    });
    await handlePaste(pasteEvent([item("image/gif")]) as unknown as ClipboardEvent, d);
    expect(ipc.last("fs_save_attachment").args.workspaceId).toBe("");
    expect(logged).toContainEqual(["[corvel] fs_save_attachment failed", "Workspace not found."]);
    expect(writes).toEqual([]);
  });

  // The save adds ".corvel/" to the workspace's .gitignore; a tracked one then shows as changed
  // in git, so the user is told whenever the file changed under the save, and only then.
  it.each([
    ["created", true, [], [{ name: ".gitignore", is_dir: false, size: 9, modified_at: 5 }]],
    ["extended", true, [{ name: ".gitignore", is_dir: false, size: 4, modified_at: 1 }], [{ name: ".gitignore", is_dir: false, size: 13, modified_at: 5 }]],
    ["already listing it", false, [{ name: ".gitignore", is_dir: false, size: 9, modified_at: 1 }], [{ name: ".gitignore", is_dir: false, size: 9, modified_at: 1 }]],
    ["a folder of that name", false, [{ name: ".gitignore", is_dir: true }], [{ name: ".gitignore", is_dir: true }]],
  ])("a .gitignore %s: told %s", async (_what, told, before, after) => {
    const { doc } = fakeDoc({});
    const { d, writes, notices } = deps({ doc });
    let saved = false;
    ipc.answer("fs_list_dir", () => (saved ? after : before));
    ipc.answer("fs_save_attachment", () => ((saved = true), "/w/.corvel/attachments/1.png"));
    await handlePaste(pasteEvent([item("image/png")]) as unknown as ClipboardEvent, d);
    expect(writes).toEqual([["active", " '/w/.corvel/attachments/1.png' "]]);
    expect(notices).toEqual(told ? [GITIGNORE_NOTICE] : []);
  });

  it("says nothing when no attachment was saved or the folder cannot be listed", async () => {
    const { doc } = fakeDoc({});
    const { d, notices } = deps({ doc });
    let listed = 0;
    ipc.answer("fs_list_dir", () => (listed++ === 0 ? [] : [{ name: ".gitignore", is_dir: false, size: 9, modified_at: 5 }]));
    ipc.answer("fs_save_attachment", () => {
      throw "Attachment is too large.";
    });
    await handlePaste(pasteEvent([item("image/png")]) as unknown as ClipboardEvent, d);
    ipc.answer("fs_list_dir", () => {
      throw "Workspace not found.";
    });
    ipc.answer("fs_save_attachment", () => "/w/.corvel/attachments/2.png");
    await handlePaste(pasteEvent([item("image/png")]) as unknown as ClipboardEvent, d);
    expect(notices).toEqual([]);
  });

  // What the desktop web view delivers for a copied image: one empty text item, no file.
  it("has the native side save the clipboard's image when the paste carries nothing", async () => {
    const { doc } = fakeDoc({});
    const { d, writes, previews } = deps({ doc });
    const answers: (string | null)[] = ["/w/.corvel/attachments/c.png", null];
    ipc.answer("fs_save_clipboard_image", () => answers.shift() ?? null);
    const image = pasteEvent([item("text/plain", "string")]);
    await handlePaste(image as unknown as ClipboardEvent, d);
    expect([image.defaultPrevented, image.stopped]).toEqual([true, true]);
    expect(ipc.last("fs_save_clipboard_image").args).toEqual({ workspaceId: "ws-1" });
    expect(writes).toEqual([["active", " '/w/.corvel/attachments/c.png' "]]);
    expect(previews).toEqual(["/w/.corvel/attachments/c.png"]);

    // An empty clipboard: nothing typed, nothing shown, nothing logged.
    await handlePaste(pasteEvent([]) as unknown as ClipboardEvent, d);
    expect(writes).toHaveLength(1);
    expect(previews).toHaveLength(1);
    expect(logged).toEqual([]);

    ipc.answer("fs_save_clipboard_image", () => {
      throw "Workspace not found.";
    });
    await handlePaste(pasteEvent([]) as unknown as ClipboardEvent, d);
    expect(logged).toContainEqual(["[corvel] fs_save_attachment failed", "Workspace not found."]);
    expect(writes).toHaveLength(1);
    expect(ipc.named("fs_save_attachment")).toEqual([]);
  });
});
