// A deferred stand-in for the bridge module: every call waits until the test settles it, and
// listeners can be fed events by name.
import type { EventCallback, UnlistenFn } from "../ipc";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

export function createFakeIpc() {
  const calls: PendingCall[] = [];
  const handlers = new Map<string, Set<EventCallback<unknown>>>();
  const auto = new Map<string, (args: Record<string, unknown>) => unknown>();

  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      const answer = auto.get(cmd);
      if (answer) {
        try {
          resolve(answer(args) as T);
        } catch (e) {
          reject(e);
        }
        calls.push({ cmd, args, resolve: () => {}, reject: () => {} });
        return;
      }
      calls.push({ cmd, args, resolve: resolve as (v?: unknown) => void, reject });
    });

  const listen = <T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> => {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler as EventCallback<unknown>);
    return Promise.resolve(() => {
      set!.delete(handler as EventCallback<unknown>);
    });
  };

  return {
    invoke,
    listen,
    calls,
    // Answers every call of this command at once from now on.
    answer(cmd: string, fn: (args: Record<string, unknown>) => unknown) {
      auto.set(cmd, fn);
    },
    emit(event: string, payload: unknown) {
      for (const h of Array.from(handlers.get(event) ?? [])) h({ event, payload });
    },
    listenerCount: (event: string) => handlers.get(event)?.size ?? 0,
    named: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    last(cmd: string): PendingCall {
      const list = calls.filter((c) => c.cmd === cmd);
      if (list.length === 0) throw new Error(`no call of ${cmd}`);
      return list[list.length - 1];
    },
    reset() {
      calls.length = 0;
      handlers.clear();
      auto.clear();
    },
  };
}

export type FakeIpc = ReturnType<typeof createFakeIpc>;

// Lets pending promise callbacks run.
export const flush = async (times = 10): Promise<void> => {
  for (let i = 0; i < times; i++) await Promise.resolve();
};
