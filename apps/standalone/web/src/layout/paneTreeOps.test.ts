import { describe, expect, it, vi } from "vitest";
import { leafIds } from "./paneTree";
import { activatePane, closePane, initialPaneLayout, splitPane, toggleZoom, type PaneTreeHooks } from "./paneTreeOps";
import type { PaneLayout, SpawnOpts } from "./types";

const opts = (cwd: string): SpawnOpts => ({ cwd, rows: 40, cols: 120, env: [], transcript_dir: `${cwd}/.corvel/transcripts` });

function cell(initial: PaneLayout) {
  let layout = initial;
  const history: PaneLayout[] = [];
  return {
    get: () => layout,
    set: (l: PaneLayout) => {
      layout = l;
      history.push(l);
    },
    history,
  };
}
function hooks(over: Partial<PaneTreeHooks> = {}): PaneTreeHooks & { log: string[] } {
  const log: string[] = [];
  return {
    log,
    disposeSession: (id) => void log.push(`kill ${id}`),
    disposeTerminal: (id) => void log.push(`dispose ${id}`),
    onPaneClosed: (id) => void log.push(`closed ${id}`),
    onCloseLastPane: () => void log.push("last"),
    ...over,
  };
}

describe("pane tree operations of a mounted tab", () => {
  it("starts from the stored layout with normalised options, or from one leaf", () => {
    const norm = (o: SpawnOpts) => ({ ...o, zdotdir: "/zd" });
    const one = initialPaneLayout("t", opts("/w"), undefined, norm);
    expect(one).toEqual({ tree: { kind: "leaf", id: "t", opts: { ...opts("/w"), zdotdir: "/zd" } }, activePaneId: "t", zoomedPaneId: null });
    const stored = { tree: { kind: "leaf" as const, id: "p", opts: opts("/p") }, activePaneId: "p", zoomedPaneId: "p" };
    expect(initialPaneLayout("t", opts("/w"), stored, norm)).toMatchObject({ activePaneId: "p", zoomedPaneId: "p", tree: { opts: { zdotdir: "/zd" } } });
  });

  it("a split waits for its options and applies them to the tree as it is then", async () => {
    const c = cell(initialPaneLayout("a", opts("/a"), undefined));
    let answer!: (o: SpawnOpts | null) => void;
    const h = hooks({ prepareSplitOpts: () => new Promise((r) => (answer = r)) });
    const split = splitPane(c, "a", "v", h);
    // Another split lands meanwhile (no prompt for this one).
    await splitPane(c, "a", "h", hooks());
    answer(opts("/chosen"));
    await split;
    const ids = leafIds(c.get().tree);
    expect(ids).toHaveLength(3);
    expect(c.get().activePaneId).toBe(ids[1]);
    expect(c.get().tree).toMatchObject({ dir: "h", a: { kind: "split", dir: "v", a: { id: "a" }, b: { opts: { cwd: "/chosen" } } } });
  });

  it.each([
    ["the prompt is cancelled", false, null],
    ["the pane closed meanwhile", true, opts("/x")],
  ])("a split changes nothing when %s", async (_what, closeMeanwhile, answerWith) => {
    const c = cell(initialPaneLayout("a", opts("/a"), undefined));
    await splitPane(c, "a", "h", hooks());
    const [, b] = leafIds(c.get().tree);
    let answer!: (o: SpawnOpts | null) => void;
    const split = splitPane(c, b, "v", hooks({ prepareSplitOpts: () => new Promise((r) => (answer = r)) }));
    if (closeMeanwhile) closePane(c, b, hooks());
    const before = c.get();
    answer(answerWith);
    await split;
    expect(c.get()).toBe(before);
  });

  it("closing a pane ends exactly its session and emulator; the last one closes the tab", async () => {
    const c = cell(initialPaneLayout("a", opts("/a"), undefined));
    await splitPane(c, "a", "h", hooks());
    const [, b] = leafIds(c.get().tree);
    toggleZoom(c, b);
    const h = hooks();
    closePane(c, b, h);
    closePane(c, "nope", h);
    expect(h.log).toEqual([`kill ${b}`, `dispose ${b}`, `closed ${b}`]);
    expect(c.get()).toMatchObject({ tree: { id: "a" }, activePaneId: "a", zoomedPaneId: null });
    closePane(c, "a", h);
    expect(h.log.slice(3)).toEqual(["kill a", "dispose a", "closed a", "last"]);
  });

  it("activating the active pane or an unknown one writes nothing", () => {
    const c = cell(initialPaneLayout("a", opts("/a"), undefined));
    activatePane(c, "a");
    activatePane(c, "zz");
    toggleZoom(c, "zz");
    expect(c.history).toEqual([]);
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    return splitPane(c, "a", "h", hooks({ prepareSplitOpts: () => Promise.reject("prompt failed") })).then(() => {
      expect(c.history).toEqual([]);
      err.mockRestore();
    });
  });
});
