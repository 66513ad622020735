// The window's close request: save, end every session, then close, each step bounded so a
// hung save or kill cannot keep the window open.

export const CLOSE_STEP_LIMIT_MS = 1_200;

export interface CloseSteps {
  /** Asked first, unbounded (a person answers it): false keeps the window open as it was. */
  confirmClose?(): Promise<boolean>;
  saveFull(): Promise<unknown>;
  saveScrollback(): Promise<unknown>;
  /** Kills every pane's session and disposes its emulator; settles when the kills have. */
  endSessions(): Promise<unknown>;
  destroyWindow(): Promise<unknown>;
}

/**
 * Waits for `p` at most `ms`; a step that runs over keeps running in the background (its
 * late failure is dropped) while the caller moves on.
 */
export function bounded<T>(p: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise<T | undefined>((resolve, reject) => {
    const timer = setTimeout(() => resolve(undefined), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export interface CloseRequest {
  preventDefault(): void;
}

/** The close-request handler; it runs the sequence at most once at a time. */
export function createCloseHandler(steps: CloseSteps): (event: CloseRequest) => Promise<void> {
  let closing = false;
  return async (event) => {
    event.preventDefault();
    if (closing) return;
    closing = true;
    try {
      if (steps.confirmClose && !(await steps.confirmClose())) {
        closing = false;
        return;
      }
      // Scrollback is serialised before the emulators go in the step after it.
      await bounded(steps.saveFull(), CLOSE_STEP_LIMIT_MS);
      await bounded(steps.saveScrollback(), CLOSE_STEP_LIMIT_MS);
      await bounded(steps.endSessions().catch(() => undefined), CLOSE_STEP_LIMIT_MS);
      await steps.destroyWindow();
    } catch (e) {
      closing = false;
      console.error("[corvel] close failed", e);
    }
  };
}
