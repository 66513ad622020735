// The page's half of the flow control between a pane and its shell. xterm.js takes a write
// at once and parses it later, in slices between frames; without a bound a flood would queue
// seconds of output in the page, and an interrupt's prompt would wait behind all of it. So
// the page acknowledges the output it has parsed, and the native side gives each session
// only a window of output not yet acknowledged (the rest waits there, and the shell with
// it). Nothing is dropped on this road; output the page does drop (a refused write, a queue
// over its bound) is acknowledged at once, so the window never closes for good.

// Parsed bytes are acknowledged in steps of this size (a sixteenth of the window the native
// side gives a session, RouterLimits::page_window), and whenever the emulator has
// nothing left to parse, so that few calls cross the bridge and the window never waits on a
// remainder.
export const ACK_STEP = 32 * 1024;

export interface FlowSink {
  // Hands `data` to the emulator; `parsed` runs once it has been parsed.
  write(data: Uint8Array, parsed: () => void): void;
}

export class OutputFlow {
  private inFlight = 0;
  private parsedNotAcked = 0;
  private closed = false;

  constructor(
    private readonly sink: FlowSink,
    // Acknowledges this many bytes of the session's output.
    private readonly ack: (bytes: number) => void,
    private readonly step: number = ACK_STEP,
  ) {}

  // Bytes handed to the emulator and not parsed yet.
  get pending(): number {
    return this.inFlight;
  }

  write(data: Uint8Array): void {
    const n = data.length;
    if (n === 0) return;
    if (this.closed) return this.ack(n);
    this.inFlight += n;
    let settled = false;
    const parsed = () => {
      if (settled) return;
      settled = true;
      if (this.closed) return;
      this.inFlight -= n;
      this.parsedNotAcked += n;
      if (this.parsedNotAcked >= this.step || this.inFlight === 0) this.flush();
    };
    try {
      this.sink.write(data, parsed);
    } catch {
      // a refused write skips that chunk; it counts as taken
      parsed();
    }
  }

  // The view is going: what is still being parsed no longer holds the session.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.parsedNotAcked += this.inFlight;
    this.inFlight = 0;
    this.flush();
  }

  private flush(): void {
    const n = this.parsedNotAcked;
    this.parsedNotAcked = 0;
    if (n > 0) this.ack(n);
  }
}
