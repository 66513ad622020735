// When the page saves what while it runs: a light snapshot shortly after the stores change,
// and, driven by terminal activity, light snapshots and scrollback at most every 15 seconds
// and a full snapshot once per hour, after 8 quiet seconds.

export const LIGHT_SAVE_DEBOUNCE_MS = 300;
export const ACTIVITY_LIGHT_GAP_MS = 15_000;
export const ACTIVITY_SCROLLBACK_GAP_MS = 15_000;
export const FULL_SAVE_QUIET_MS = 8_000;
export const FULL_SAVE_INTERVAL_MS = 3_600_000;

export interface SaveActions {
  saveLight(): Promise<void>;
  saveFull(): Promise<void>;
  saveScrollback(): Promise<void>;
  now?(): number;
}

type Timer = ReturnType<typeof setTimeout>;

const logged = (what: string) => (e: unknown) => console.error(`[corvel] ${what} failed`, e);

/** A save that runs now, or at most once at the end of its gap when asked again sooner. */
class GapLimited {
  private last = 0;
  private timer: Timer | null = null;
  constructor(
    private readonly gap: number,
    private readonly run: () => void,
    private readonly now: () => number,
  ) {}
  request(): void {
    const since = this.now() - this.last;
    if (since >= this.gap) {
      this.fire();
    } else if (this.timer === null) {
      this.timer = setTimeout(() => this.fire(), this.gap - since);
    }
  }
  private fire(): void {
    this.clear();
    this.last = this.now();
    this.run();
  }
  clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export class SnapshotSaver {
  private readonly now: () => number;
  private lightTimer: Timer | null = null;
  private fullTimer: Timer | null = null;
  private fullRunning: Promise<void> | null = null;
  private lastFullAt: number | null = null;
  private readonly activityLight: GapLimited;
  private readonly activityScrollback: GapLimited;
  private disposed = false;

  constructor(private readonly actions: SaveActions) {
    this.now = actions.now ?? Date.now;
    this.activityLight = new GapLimited(ACTIVITY_LIGHT_GAP_MS, () => this.light(), this.now);
    this.activityScrollback = new GapLimited(ACTIVITY_SCROLLBACK_GAP_MS, () => this.scrollback(), this.now);
  }

  private light(): void {
    if (!this.disposed) this.actions.saveLight().catch(logged("light snapshot"));
  }

  private scrollback(): Promise<void> {
    if (this.disposed) return Promise.resolve();
    return this.actions.saveScrollback().catch(logged("scrollback save"));
  }

  /** The full save, one at a time: a call while one runs shares it. */
  saveFull(): Promise<void> {
    if (this.fullRunning) return this.fullRunning;
    const run = this.actions
      .saveFull()
      .finally(() => {
        this.lastFullAt = this.now();
        this.fullRunning = null;
      });
    this.fullRunning = run;
    return run;
  }

  saveScrollbackNow(): Promise<void> {
    return this.scrollback();
  }

  /** A change of the workspace or tab store: one light save after the burst ends. */
  storesChanged(): void {
    if (this.disposed) return;
    if (this.lightTimer !== null) clearTimeout(this.lightTimer);
    this.lightTimer = setTimeout(() => {
      this.lightTimer = null;
      this.light();
    }, LIGHT_SAVE_DEBOUNCE_MS);
  }

  /** Output or events from some pane. */
  activity(): void {
    if (this.disposed) return;
    if (this.lastFullAt === null || this.now() - this.lastFullAt >= FULL_SAVE_INTERVAL_MS) {
      if (this.fullTimer !== null) clearTimeout(this.fullTimer);
      this.fullTimer = setTimeout(() => {
        this.fullTimer = null;
        this.saveFull().catch(logged("full snapshot"));
      }, FULL_SAVE_QUIET_MS);
    }
    this.activityScrollback.request();
    this.activityLight.request();
  }

  /**
   * Output of some pane. Raw output is no session activity, yet it is what the scrollback
   * holds: the output that follows the save a keystroke started gets a save of its own at the
   * end of the gap, so at most the last gap's worth is ever unsaved.
   */
  outputArrived(): void {
    if (!this.disposed) this.activityScrollback.request();
  }

  /** The page is hidden or goes away: everything at once, nothing awaited. */
  pageHidden(): void {
    if (this.disposed) return;
    this.light();
    this.saveFull().catch(logged("full snapshot"));
    void this.scrollback();
  }

  dispose(): void {
    this.disposed = true;
    for (const t of [this.lightTimer, this.fullTimer]) if (t !== null) clearTimeout(t);
    this.lightTimer = this.fullTimer = null;
    this.activityLight.clear();
    this.activityScrollback.clear();
  }
}
