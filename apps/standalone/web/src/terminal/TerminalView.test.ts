import { describe, expect, it } from "vitest";
import { cloneTheme, DARK_THEME_NAME, LIGHT_THEME_NAME, type TerminalTheme } from "../settings/themes";
import { markersOf, type CachedTerminal } from "./cache";
import type { FlushListener } from "./registry";
import type { CommandBlock, GridDiff, OutputBytes } from "./types";
import { RESTORE_TIMEOUT_MS, TerminalView, type ViewProps } from "./TerminalView";

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

// What reached the emulator, in order: restored scrollback and output alike.
type Drawn = string[];

interface Disposable {
  dispose(): void;
}

class FakeTerm {
  rows = 24;
  cols = 80;
  element = { parentElement: null };
  options: Record<string, unknown> = {};
  focused = 0;
  keyHandler: ((e: KeyboardEvent) => boolean) | null = null;
  readonly data = new Set<(text: string) => void>();
  readonly binary = new Set<(text: string) => void>();
  readonly buffer = { active: { viewportY: 0, baseY: 0 } };
  constructor(private readonly drawn: Drawn) {}
  open(): void {}
  refresh(): void {}
  resize(cols: number, rows: number): void {
    this.cols = cols;
    this.rows = rows;
  }
  write(data: Uint8Array | string, parsed?: () => void): void {
    this.drawn.push(typeof data === "string" ? data : decoder.decode(data));
    parsed?.();
  }
  reset(): void {
    this.drawn.push("<reset>");
  }
  attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean): void {
    this.keyHandler = h;
  }
  private static listen(to: Set<(text: string) => void>, l: (text: string) => void): Disposable {
    to.add(l);
    return { dispose: () => to.delete(l) };
  }
  onData(l: (text: string) => void): Disposable {
    return FakeTerm.listen(this.data, l);
  }
  onBinary(l: (text: string) => void): Disposable {
    return FakeTerm.listen(this.binary, l);
  }
  get listeners(): number {
    return this.data.size + this.binary.size;
  }
  focus(): void {
    this.focused++;
  }
  registerMarker(): { line: number; isDisposed: boolean } {
    return { line: 3, isDisposed: false };
  }
  type(text: string, to = this.data): void {
    for (const l of Array.from(to)) l(text);
  }
}

// The session's output as the registry hands it to views, and the bytes acknowledged back.
class FakeOutput {
  readonly outputs = new Set<(bytes: OutputBytes) => void>();
  readonly flushes = new Set<FlushListener>();
  pending: OutputBytes[] = [];
  acked = 0;
  listen = (_key: string, output: (bytes: OutputBytes) => void, flush: FlushListener) => {
    this.outputs.add(output);
    this.flushes.add(flush);
    const held = this.pending;
    this.pending = [];
    for (const chunk of held) output(chunk);
    return () => {
      this.outputs.delete(output);
      this.flushes.delete(flush);
    };
  };
  ack = (_key: string, bytes: number) => {
    this.acked += bytes;
  };
  emit(text: string): void {
    if (this.outputs.size === 0) this.pending.push(encoder.encode(text));
    for (const o of Array.from(this.outputs)) o(encoder.encode(text));
  }
  flush(what: "flushed" | "expected"): void {
    for (const f of Array.from(this.flushes)) f(what);
  }
  get listening(): number {
    return this.outputs.size + this.flushes.size;
  }
}

class FakeTimers {
  private next = 1;
  readonly timeouts = new Map<number, { f: () => void; ms: number }>();
  readonly frames = new Map<number, () => void>();
  setTimeout = (f: () => void, ms: number) => {
    const id = this.next++;
    this.timeouts.set(id, { f, ms });
    return id;
  };
  clearTimeout = (id: unknown) => void this.timeouts.delete(id as number);
  frame = (f: () => void) => {
    const id = this.next++;
    this.frames.set(id, f);
    return id;
  };
  cancelFrame = (id: number) => void this.frames.delete(id);
  fireTimeouts(): void {
    const due = Array.from(this.timeouts.values());
    this.timeouts.clear();
    for (const t of due) t.f();
  }
  runFrames(): void {
    const due = Array.from(this.frames.values());
    this.frames.clear();
    for (const f of due) f();
  }
  get live(): number {
    return this.timeouts.size + this.frames.size;
  }
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

let keys = 0;

// One pane: its emulator (kept across mounts, as the page's cache keeps it), its session's
// output and the timers, with views mounted on it.
function pane() {
  const key = `pane-${++keys}`;
  const drawn: Drawn = [];
  const output = new FakeOutput();
  const timers = new FakeTimers();
  const sent: number[][] = [];
  const resized: Array<[number, number]> = [];
  const restored: string[] = [];
  let connects = 0;
  let observers = 0;
  let asked = 0;
  let term: FakeTerm | null = null;
  let elsewhere = false;
  let emulator: CachedTerminal | undefined;
  const host = { isConnected: true, clientWidth: 800, clientHeight: 400, closest: () => null, replaceChildren() {} };
  const mount = (restore?: (key: string) => Promise<string | null>, visible = true, active = false) =>
    new TerminalView({
      sessionKey: key,
      host: host as unknown as HTMLElement,
      theme: cloneTheme(DARK_THEME_NAME),
      opts: { cwd: "/", rows: 24, cols: 80, env: [], transcript_dir: "/tmp" },
      visible,
      active,
      session: {
        connect: () => void connects++,
        send: (bytes) => void sent.push(bytes),
        resize: (rows, cols) => void resized.push([rows, cols]),
      },
      restore:
        restore &&
        ((k) => {
          asked++;
          return restore(k);
        }),
      onRestored: (k) => void restored.push(k),
      output,
      timers,
      focusHeldElsewhere: () => elsewhere,
      observeSize: () => {
        observers++;
        return () => void observers--;
      },
      emulator: {
        cached: () => emulator,
        create: () => {
          term = new FakeTerm(drawn);
          const fit = { proposeDimensions: () => ({ cols: 100, rows: 30 }), fit: () => term!.resize(100, 30) };
          emulator = { term, fit, lastSnapshotKey: null, opened: false } as unknown as CachedTerminal;
          return emulator;
        },
        writeRestored: (_k, text) => void drawn.push(`restored:${text}`),
      },
    });
  return {
    key,
    drawn,
    output,
    timers,
    sent,
    resized,
    restored,
    mount,
    term: () => term!,
    connects: () => connects,
    observers: () => observers,
    asked: () => asked,
    holdFocusElsewhere: (held: boolean) => void (elsewhere = held),
  };
}

const props = (over: Partial<ViewProps> = {}): ViewProps => ({
  theme: cloneTheme(DARK_THEME_NAME),
  visible: true,
  active: false,
  blocks: [],
  latestDiff: null,
  ...over,
});

describe("TerminalView restore", () => {
  it("an answer before the timeout is drawn first, then the output that came meanwhile, in order", async () => {
    const p = pane();
    const answer = deferred<string | null>();
    p.mount(() => answer.promise);
    expect(p.timers.timeouts.size).toBe(1);
    expect([...p.timers.timeouts.values()][0].ms).toBe(RESTORE_TIMEOUT_MS);
    p.output.emit("one ");
    p.output.emit("two ");
    await settle();
    expect(p.drawn).toEqual([]);
    expect(p.connects()).toBe(0);

    answer.resolve("earlier");
    await settle();
    expect(p.drawn).toEqual(["restored:earlier", "one ", "two "]);
    expect(p.restored).toEqual([p.key]);
    expect(p.timers.timeouts.size).toBe(0);
    // the session starts once the restore is over; live output then goes straight in
    expect(p.connects()).toBe(1);
    p.output.emit("three");
    expect(p.drawn.at(-1)).toBe("three");
    // the emulator was fitted to its host for the restored text
    expect([p.term().rows, p.term().cols]).toEqual([30, 100]);
  });

  it("at the timeout the queued output is drawn without the scrollback, and a late answer draws nothing", async () => {
    const p = pane();
    const answer = deferred<string | null>();
    p.mount(() => answer.promise);
    p.output.emit("live");
    p.timers.fireTimeouts();
    await settle();
    expect(p.drawn).toEqual(["live"]);
    expect(p.connects()).toBe(1);
    answer.resolve("too late");
    await settle();
    expect(p.drawn).toEqual(["live"]);
    expect(p.restored).toEqual([]);
  });

  it.each([
    { held: false, takes: 1 },
    { held: true, takes: 0 },
  ])("the active pane takes the keyboard when its restore ends, unless a field holds it ($held)", async ({ held, takes }) => {
    const p = pane();
    const answer = deferred<string | null>();
    p.mount(() => answer.promise, true, true);
    await settle();
    const before = p.term().focused;
    // a field clicked into while the saved scrollback was on its way
    p.holdFocusElsewhere(held);
    answer.resolve("earlier");
    await settle();
    expect(p.drawn).toEqual(["restored:earlier"]);
    expect(p.connects()).toBeGreaterThan(0);
    expect(p.term().focused - before).toBe(takes);
  });

  it("a flush during the restore lets go of the queued output and acknowledges it", async () => {
    const p = pane();
    const answer = deferred<string | null>();
    p.mount(() => answer.promise);
    p.output.emit("12345");
    p.output.flush("flushed");
    expect(p.output.acked).toBe(5);
    answer.resolve(null);
    await settle();
    p.output.emit("prompt");
    expect(p.drawn).toEqual(["prompt"]);
  });

  it("dispose during the restore leaves no listener, timer or observer; the next mount restores and draws what waited", async () => {
    const p = pane();
    const first = deferred<string | null>();
    const view = p.mount(() => first.promise);
    p.output.emit("before ");
    view.update(props({ blocks: [{ id: "b1", cwd: "/", ended_at_ms: null, exit_code: null }] }));
    expect(p.output.listening).toBe(2);
    expect(p.observers()).toBe(1);
    view.dispose();
    expect(p.output.listening).toBe(0);
    expect(p.observers()).toBe(0);
    expect(p.timers.live).toBe(0);
    expect(p.term().listeners).toBe(0);
    expect(p.term().keyHandler?.({} as KeyboardEvent)).toBe(true);
    expect(markersOf(p.key)).toEqual([]);
    first.resolve("stale");
    await settle();
    expect(p.drawn).toEqual([]);
    expect(p.connects()).toBe(0);

    // output while no view is mounted is the registry's to hold; the next view asks again
    p.output.emit("between ");
    const second = deferred<string | null>();
    const again = p.mount(() => second.promise);
    expect(p.asked()).toBe(2);
    second.resolve("saved");
    await settle();
    expect(p.drawn).toEqual(["restored:saved", "before ", "between "]);
    again.dispose();

    // a pane restored once is not asked again
    p.mount(() => Promise.resolve("never")).dispose();
    expect(p.asked()).toBe(2);
  });
});

describe("TerminalView while mounted", () => {
  it("takes input, follows theme and visibility, and marks blocks at the next frame", async () => {
    const p = pane();
    const view = p.mount(undefined, false);
    await settle();
    p.term().type("hé");
    p.term().type("\xff\u0101", p.term().binary);
    expect(p.sent).toEqual([
      [0x68, 0xc3, 0xa9],
      [0xff, 0x01],
    ]);

    const dark = cloneTheme(DARK_THEME_NAME);
    view.update(props({ theme: dark, visible: false }));
    p.timers.runFrames();
    // a view not shown fits nothing
    expect(p.resized).toEqual([]);

    const light: TerminalTheme = { ...cloneTheme(LIGHT_THEME_NAME), font: { ...dark.font, size: 17 } };
    const blocks: CommandBlock[] = [{ id: "b1", cwd: "/", ended_at_ms: null, exit_code: null }];
    view.update(props({ theme: light, visible: true, blocks }));
    expect(p.term().options.fontSize).toBe(17);
    expect((p.term().options.theme as { background: string }).background).toBe(light.background);
    p.timers.runFrames();
    expect(p.resized).toEqual([[30, 100]]);
    expect(markersOf(p.key).map((m) => m.blockId)).toEqual(["b1"]);

    // the same props again change nothing
    const before = p.resized.length;
    view.update(props({ theme: light, visible: true, blocks }));
    p.timers.runFrames();
    expect(p.resized.length).toBe(before);

    // a snapshot diff repaints the screen once, even when it comes again in a new object
    const snapshot: GridDiff = { seq: 7, rows: [], scrollback_appended: [], size: [1, 2], title: null, snapshot: true };
    p.drawn.length = 0;
    view.update(props({ theme: light, blocks, latestDiff: snapshot }));
    view.update(props({ theme: light, blocks, latestDiff: { ...snapshot } }));
    expect(p.drawn[0]).toBe("<reset>");
    expect(p.drawn.filter((d) => d === "<reset>")).toHaveLength(1);
    view.dispose();
  });
});
