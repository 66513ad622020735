// Counters of the page's terminal road, kept only when the page is driven by automation (the
// benchmarks read them to tell where a flood's time goes); a normal start never counts.
export interface RoadCounters {
  // Events handled by the session client, and the milliseconds spent in handling them.
  ptyEvents: number;
  ptyBytes: number;
  ptyMs: number;
  otherEvents: number;
  otherMs: number;
  // Views rendered again because of their session's state.
  stateRenders: number;
  // Acknowledgements sent to the native side, and the bytes they carried.
  acks: number;
  ackedBytes: number;
  // Bytes handed to the emulator, the milliseconds its write calls took, and how long output
  // waited there until parsed (summed over writes).
  writes: number;
  writeMs: number;
  parseWaitMs: number;
  // When the last input write was called and when its reply came (performance.now()).
  lastWriteAt: number;
  lastWriteDoneAt: number;
  // When the last flush of the terminal's output reached the page.
  lastFlushAt: number;
  // Flushes of the terminal's output that reached a view, and the bytes they let go of there.
  flushes: number;
  flushedBytes: number;
}

declare global {
  interface Window {
    __corvelRoad?: RoadCounters;
  }
}

const fresh = (): RoadCounters => ({
  ptyEvents: 0,
  ptyBytes: 0,
  ptyMs: 0,
  otherEvents: 0,
  otherMs: 0,
  stateRenders: 0,
  acks: 0,
  ackedBytes: 0,
  writes: 0,
  writeMs: 0,
  parseWaitMs: 0,
  lastWriteAt: 0,
  lastWriteDoneAt: 0,
  lastFlushAt: 0,
  flushes: 0,
  flushedBytes: 0,
});

export const road: RoadCounters | null =
  typeof window !== "undefined" && window.navigator?.webdriver === true ? (window.__corvelRoad = fresh()) : null;

export const now = (): number => (road ? performance.now() : 0);

interface Writable {
  write(data: Uint8Array, parsed: () => void): void;
}

// The emulator's write, counted.
export const countedWrite =
  (term: Writable) =>
  (data: Uint8Array, parsed: () => void): void => {
    const r = road!;
    const t0 = performance.now();
    r.writes++;
    term.write(data, () => {
      r.parseWaitMs += performance.now() - t0;
      parsed();
    });
    r.writeMs += performance.now() - t0;
  };
