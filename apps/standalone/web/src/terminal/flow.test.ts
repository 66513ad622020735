import { describe, expect, it } from "vitest";
import { EMULATOR_AHEAD, EMULATOR_AHEAD_MIN, EMULATOR_AHEAD_MS, OutputFlow } from "./flow";
import { paneNote, skippedOutputText } from "./paneNotes";

// An emulator whose parsing the test runs by hand: each write's callback waits until `parse`.
class FakeTerm {
  waiting: Array<() => void> = [];
  given = 0;
  refuse = false;
  write(data: Uint8Array, parsed: () => void) {
    if (this.refuse) throw new Error("write data discarded");
    this.given += data.length;
    this.waiting.push(parsed);
  }
  parse(n = 1) {
    for (const cb of this.waiting.splice(0, n)) cb();
  }
  // Parses until nothing is left, also what the callbacks hand over meanwhile.
  drain() {
    while (this.waiting.length > 0) this.parse(this.waiting.length);
  }
}

const STEP = 100;
const chunk = (n: number) => new Uint8Array(n);

function setup() {
  const term = new FakeTerm();
  const acks: number[] = [];
  const flow = new OutputFlow(term, (n) => acks.push(n), STEP);
  const total = () => acks.reduce((a, b) => a + b, 0);
  return { term, acks, flow, total };
}

// An emulator that keeps what it was given, with a small room ahead and a clock of its own.
function interruptSetup() {
  const term = new FakeTerm();
  const seen: number[] = [];
  const sink = {
    write(data: Uint8Array, parsed: () => void) {
      seen.push(...data);
      term.write(data, parsed);
    },
  };
  const acks: number[] = [];
  let clock = 0;
  const flow = new OutputFlow(sink, (n) => acks.push(n), { step: STEP, ahead: 50, now: () => clock });
  const total = () => acks.reduce((a, b) => a + b, 0);
  const tick = (ms: number) => (clock += ms);
  return { term, seen, flow, total, tick };
}
const bytes = (from: number, n: number) => Uint8Array.from({ length: n }, (_, i) => (from + i) % 256);

describe("OutputFlow", () => {
  it("acknowledges parsed output in steps, and the rest once nothing is left to parse", () => {
    const { term, acks, flow } = setup();
    for (let i = 0; i < 6; i++) flow.write(chunk(30));
    expect(flow.pending).toBe(180);
    expect(acks).toEqual([]); // nothing parsed, nothing acknowledged
    term.parse(3);
    expect(acks).toEqual([]); // 90 parsed: below the step
    term.parse(1);
    expect(acks).toEqual([120]);
    term.parse(2);
    expect(acks).toEqual([120, 60]); // the emulator is idle: the remainder goes too
    expect(flow.pending).toBe(0);
  });

  it("acknowledges exactly what it was given, over many rounds of writes and parsing", () => {
    const { term, flow, total } = setup();
    let written = 0;
    for (let round = 0; round < 50; round++) {
      for (let i = 0; i < 7; i++) {
        flow.write(chunk(13 + i));
        written += 13 + i;
      }
      term.parse(round % 3 === 0 ? 7 : 4);
      expect(total() + flow.pending).toBeLessThanOrEqual(written);
      expect(written - total() - flow.pending).toBeLessThan(STEP);
    }
    term.parse(1000);
    expect(term.given).toBe(written);
    expect(total()).toBe(written);
  });

  it("a view that goes with bytes in flight acknowledges them; late callbacks count nothing twice", () => {
    const { term, flow, total } = setup();
    flow.write(chunk(150));
    flow.write(chunk(20));
    term.parse(1);
    expect(total()).toBe(150);
    flow.close();
    expect(total()).toBe(170);
    term.parse(1);
    expect(total()).toBe(170);
    flow.write(chunk(500)); // nothing to draw it in: taken at once
    expect(total()).toBe(670);
    expect(term.given).toBe(170);
  });

  it("output the emulator refuses is acknowledged at once", () => {
    const { term, flow, total } = setup();
    term.refuse = true;
    flow.write(chunk(500));
    expect(flow.pending).toBe(0);
    expect(total()).toBe(500);
    flow.write(chunk(0));
    expect(total()).toBe(500);
  });

  it("hands the emulator at most its room ahead, a large chunk in pieces, the rest in order", () => {
    const { term, seen, flow, total } = interruptSetup();
    flow.write(bytes(0, 120));
    flow.write(bytes(120, 10));
    expect(term.given).toBe(50);
    expect(flow.pending).toBe(130);
    term.parse(1);
    expect(term.given).toBe(100);
    term.drain();
    expect(seen).toEqual(Array.from(bytes(0, 130)));
    expect(total()).toBe(130);
  });

  it("a flush lets go of everything not yet in the emulator, and acknowledges it once", () => {
    const { term, seen, flow, total } = interruptSetup();
    for (let i = 0; i < 10; i++) flow.write(bytes(i * 20, 20));
    expect(term.given).toBe(40); // two chunks; the third waits until half the room is free
    flow.flushed();
    expect(total()).toBe(160);
    flow.write(bytes(7, 5)); // the echo and prompt after the flush
    term.drain();
    expect(total()).toBe(205);
    expect(seen).toEqual([...bytes(0, 40), ...bytes(7, 5)]);
    expect(flow.pending).toBe(0);
  });

  it("after an interrupt, output is acknowledged as it arrives until its flush, within a time and a size", async () => {
    const { term, seen, flow, total } = interruptSetup();
    flow.write(bytes(0, 50));
    flow.expectFlush();
    for (let i = 0; i < 3; i++) flow.write(bytes(50 + i * 40, 40));
    await Promise.resolve();
    expect(total()).toBe(120); // taken at once, although none of it is parsed
    term.parse(1);
    expect(total()).toBe(120); // the parsed 50 were not acknowledged early: below the step
    flow.flushed();
    expect(total()).toBe(170); // the waiting 80 had been acknowledged already
    flow.write(bytes(1, 30));
    await Promise.resolve();
    expect(total()).toBe(170); // the flush ended the wait: back to acknowledging what is parsed
    term.drain();
    expect(total()).toBe(200);
    expect(seen.length).toBe(50 + 40 + 30);

    // No flush comes: after the wait, output counts against the window again, and every byte is drawn.
    const b = interruptSetup();
    b.flow.expectFlush();
    b.flow.write(bytes(0, 40));
    b.tick(1001);
    b.flow.write(bytes(40, 40));
    await Promise.resolve();
    expect(b.total()).toBe(40);
    b.term.drain();
    expect(b.total()).toBe(80);
    expect(b.seen).toEqual(Array.from(bytes(0, 80)));
  });
});

describe("OutputFlow at the emulator's pace", () => {
  // An emulator whose parsing takes `ms` of the test's clock for every write it parses.
  function pacedSetup() {
    const term = new FakeTerm();
    const seen: Uint8Array[] = [];
    const handed: number[] = [];
    const sink = {
      write(data: Uint8Array, parsed: () => void) {
        seen.push(data);
        handed.push(data.length);
        term.write(data, parsed);
      },
    };
    const acks: number[] = [];
    let clock = 0;
    const flow = new OutputFlow(sink, (n) => acks.push(n), { now: () => clock });
    const parseTaking = (ms: number) => {
      clock += ms;
      term.parse(1);
    };
    return { term, seen, handed, flow, acks, parseTaking };
  }

  it("hands a slow emulator only what it parses in a short while, a fast one its whole room, losing nothing", () => {
    const { term, seen, handed, flow, acks, parseTaking } = pacedSetup();
    const total = 512 * 1024;
    flow.write(bytes(0, total));
    expect(handed).toEqual([EMULATOR_AHEAD]); // nothing measured yet: the whole room
    parseTaking(200); // 327.68 bytes a millisecond
    expect(handed[1]).toBe(Math.round((EMULATOR_AHEAD / 200) * EMULATOR_AHEAD_MS));
    // Slower still: never less than the floor.
    for (let i = 0; i < 6; i++) parseTaking(1000);
    expect(handed[handed.length - 1]).toBe(EMULATOR_AHEAD_MIN);
    // Fast again: back to the whole room.
    for (let i = 0; i < 400 && term.waiting.length > 0 && handed[handed.length - 1] < EMULATOR_AHEAD / 2; i++)
      parseTaking(0.5);
    expect(handed[handed.length - 1]).toBeGreaterThanOrEqual(EMULATOR_AHEAD / 2);
    term.drain();
    const drawn = new Uint8Array(total);
    let at = 0;
    for (const piece of seen) drawn.set(piece, (at += piece.length) - piece.length);
    expect(at).toBe(total);
    const want = bytes(0, total);
    expect(drawn.findIndex((b, i) => b !== want[i])).toBe(-1); // every byte, in order
    expect(acks.reduce((a, b) => a + b, 0)).toBe(total);
  });
});

describe("OutputFlow and the page's notes", () => {
  // The note is longer than the emulator's room (50), so it goes in pieces: those pieces
  // are still no session output.
  const note = () => paneNote(skippedOutputText(1234567));

  it("draws a note in its place among the output and never acknowledges it", () => {
    const { term, seen, flow, total } = interruptSetup();
    const n = note();
    flow.write(bytes(0, 40));
    flow.write(n);
    flow.write(bytes(40, 40));
    term.drain();
    expect(seen).toEqual([...bytes(0, 40), ...n, ...bytes(40, 40)]);
    expect(total()).toBe(80);
  });

  it("acknowledges only the session's bytes when a flush or the view's close lets a note go", () => {
    for (const end of ["flushed", "close"] as const) {
      const { flow, total } = interruptSetup();
      flow.write(bytes(0, 30));
      flow.write(note()); // partly in the emulator, partly waiting
      flow.write(bytes(30, 30));
      if (end === "flushed") flow.flushed();
      flow.close();
      expect(total(), end).toBe(60);
    }
  });
});
