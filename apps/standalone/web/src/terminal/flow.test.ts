import { describe, expect, it } from "vitest";
import { OutputFlow } from "./flow";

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
});
