// The page's half of the flow control between a pane and its shell. xterm.js takes a write
// at once and parses it later, in slices between frames; without a bound a flood would queue
// seconds of output in the page, and an interrupt's prompt would wait behind all of it. So
// the page acknowledges the output it has parsed, and the native side gives each session
// only a window of output not yet acknowledged (the rest waits there, and the shell with
// it). Nothing is dropped on this road but what the terminal itself threw away at an
// interrupt; output the page does drop (a refused write, a queue over its bound, a flush) is
// acknowledged at once, so the window never closes for good.
//
// Interrupts: the emulator is handed at most EMULATOR_AHEAD bytes ahead of its parsing (less
// when it parses slowly: about EMULATOR_AHEAD_MS of its work), and the rest of the window
// waits here, where a flush can still let it go. Once an interrupt has reached the terminal
// (`expectFlush`), output is acknowledged as it arrives, so what the daemon and the bridge
// still hold ahead of the flush comes at once instead of at the emulator's pace; when the
// flush itself arrives (`flushed`), everything still waiting here goes, and the prompt after
// it is drawn next. If no flush comes (a program that reads ^C itself), nothing is lost: the
// output was only taken early, and is drawn in order.

import { isPaneNote } from "./paneNotes";
import { road } from "./perf";

// Parsed bytes are acknowledged in steps of this size (a sixteenth of the window the native
// side gives a session, RouterLimits::page_window), and whenever the emulator has
// nothing left to parse, so that few calls cross the bridge and the window never waits on a
// remainder.
export const ACK_STEP = 32 * 1024;
// Output handed to the emulator and not parsed yet: enough to keep it busy between frames.
export const EMULATOR_AHEAD = 64 * 1024;
// ... and no more than it parses in this long, at the pace it was measured parsing at (frames
// and the rest of the page's work included), though never below EMULATOR_AHEAD_MIN. Per
// byte, a flood of short lines (`yes`) costs the emulator many times what long lines do:
// 64 KiB of it took a few hundred milliseconds, and an interrupt's echo waited behind it.
export const EMULATOR_AHEAD_MS = 40;
export const EMULATOR_AHEAD_MIN = 8 * 1024;
// The pace is taken over at least this much of the emulator's busy time at a time.
const PACE_SAMPLE_MS = 16;
// After an interrupt, how long output is taken in at once while its flush is awaited, and
// how much of it at most.
export const FLUSH_WAIT_MS = 1000;
export const FLUSH_WAIT_BYTES = 16 * 1024 * 1024;

export interface FlowSink {
  // Hands `data` to the emulator; `parsed` runs once it has been parsed.
  write(data: Uint8Array, parsed: () => void): void;
}

export interface FlowOptions {
  step?: number;
  ahead?: number;
  aheadMs?: number;
  now?: () => number;
}

interface Waiting {
  data: Uint8Array;
  // acknowledged on arrival, while a flush was awaited
  acked: boolean;
  // a note of the page's own (paneNotes.ts): drawn in its place, never acknowledged
  note: boolean;
}

export class OutputFlow {
  private inEmulator = 0;
  private notesInEmulator = 0;
  private waiting: Waiting[] = [];
  private waitingBytes = 0;
  private parsedNotAcked = 0;
  private closed = false;
  private pumping = false;
  private flushAwaitedUntil = -Infinity;
  // The emulator's pace: bytes parsed a millisecond (0 until measured), the sample being
  // taken, and since when the emulator has been busy with what it holds.
  private pace = 0;
  private sampleBytes = 0;
  private sampleMs = 0;
  private busySince = 0;
  private readonly step: number;
  private readonly ahead: number;
  private readonly aheadMs: number;
  private readonly now: () => number;

  constructor(
    private readonly sink: FlowSink,
    // Acknowledges this many bytes of the session's output.
    private readonly ack: (bytes: number) => void,
    options: number | FlowOptions = {},
  ) {
    const o = typeof options === "number" ? { step: options } : options;
    this.step = o.step ?? ACK_STEP;
    this.ahead = o.ahead ?? EMULATOR_AHEAD;
    this.aheadMs = o.aheadMs ?? EMULATOR_AHEAD_MS;
    this.now = o.now ?? (() => performance.now());
  }

  // Bytes taken and not parsed yet, in the emulator or waiting for it.
  get pending(): number {
    return this.inEmulator + this.waitingBytes;
  }

  write(data: Uint8Array): void {
    const n = data.length;
    if (n === 0) return;
    if (isPaneNote(data)) {
      if (this.closed) return;
      this.waiting.push({ data, acked: true, note: true });
      this.waitingBytes += n;
      return this.pump();
    }
    if (this.closed) return this.ack(n);
    const acked = this.awaitingFlush() && this.waitingBytes + n <= FLUSH_WAIT_BYTES;
    this.waiting.push({ data, acked, note: false });
    this.waitingBytes += n;
    if (acked) {
      this.parsedNotAcked += n;
      if (this.parsedNotAcked >= this.step) this.flush();
      else queueMicrotask(() => this.flush());
    }
    this.pump();
  }

  // An interrupt has reached the terminal: its flush follows whatever is still on the way.
  expectFlush(): void {
    if (!this.closed) this.flushAwaitedUntil = this.now() + FLUSH_WAIT_MS;
  }

  // The terminal threw its pending output away: so does the page, for all it has not drawn.
  flushed(): void {
    this.flushAwaitedUntil = -Infinity;
    if (road) {
      road.flushes++;
      road.flushedBytes += this.waitingBytes;
    }
    for (const w of this.waiting) if (!w.acked) this.parsedNotAcked += w.data.length;
    this.waiting = [];
    this.waitingBytes = 0;
    this.flush();
  }

  // The view is going: what is still being parsed or waiting no longer holds the session.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiting) if (!w.acked) this.parsedNotAcked += w.data.length;
    this.waiting = [];
    this.waitingBytes = 0;
    this.parsedNotAcked += this.inEmulator - this.notesInEmulator;
    this.inEmulator = 0;
    this.notesInEmulator = 0;
    this.flush();
  }

  private awaitingFlush(): boolean {
    if (this.flushAwaitedUntil === -Infinity) return false;
    if (this.now() < this.flushAwaitedUntil) return true;
    this.flushAwaitedUntil = -Infinity;
    return false;
  }

  // Hands waiting output to the emulator while it has room; a large chunk goes in pieces.
  // While the emulator still has half its room to parse it waits, so that the pieces stay
  // large (each write has a cost of its own).
  private pump(): void {
    if (this.pumping) return;
    this.pumping = true;
    try {
      const ahead = this.currentAhead();
      while (!this.closed && this.waiting.length > 0) {
        const room = ahead - this.inEmulator;
        if (room <= 0 || (this.inEmulator > 0 && room < ahead / 2)) break;
        const head = this.waiting[0];
        let piece = head.data;
        if (piece.length > room) {
          piece = head.data.subarray(0, room);
          head.data = head.data.subarray(room);
        } else {
          this.waiting.shift();
        }
        this.waitingBytes -= piece.length;
        this.hand(piece, head.acked, head.note);
      }
    } finally {
      this.pumping = false;
    }
  }

  // The room ahead at the emulator's pace: what it parses in `aheadMs`, within its bounds.
  private currentAhead(): number {
    if (this.pace <= 0) return this.ahead;
    return Math.min(this.ahead, Math.max(EMULATOR_AHEAD_MIN, Math.round(this.pace * this.aheadMs)));
  }

  // `n` bytes parsed now: the emulator was busy with them since it had parsed what came
  // before them, or since they were handed if it had nothing then.
  private notePace(n: number): void {
    const t = this.now();
    this.sampleBytes += n;
    this.sampleMs += Math.max(0, t - this.busySince);
    this.busySince = t;
    if (this.sampleMs < PACE_SAMPLE_MS) return;
    const sample = this.sampleBytes / this.sampleMs;
    this.pace = this.pace > 0 ? (this.pace + sample) / 2 : sample;
    this.sampleBytes = 0;
    this.sampleMs = 0;
  }

  private hand(data: Uint8Array, acked: boolean, note: boolean): void {
    const n = data.length;
    if (this.inEmulator === 0) this.busySince = this.now();
    this.inEmulator += n;
    if (note) this.notesInEmulator += n;
    let settled = false;
    const parsed = () => {
      if (settled) return;
      settled = true;
      if (this.closed) return;
      this.notePace(n);
      this.inEmulator -= n;
      if (note) this.notesInEmulator -= n;
      if (!acked) this.parsedNotAcked += n;
      this.pump();
      if (this.parsedNotAcked >= this.step || this.pending === 0) this.flush();
    };
    try {
      this.sink.write(data, parsed);
    } catch {
      // a refused write skips that chunk; it counts as taken
      parsed();
    }
  }

  private flush(): void {
    const n = this.parsedNotAcked;
    this.parsedNotAcked = 0;
    if (n > 0) this.ack(n);
  }
}
