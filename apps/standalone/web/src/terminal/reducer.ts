import type { SessionEvent, SessionViewState } from "./types";

export const MAX_BLOCKS = 200;
export const MAX_AGENT_RUNS = 100;

export const initialSessionState = (): SessionViewState => ({
  latestDiff: null,
  blocks: [],
  agentRuns: [],
  title: null,
});

function keepLast<T>(list: T[], max: number): T[] {
  return list.length > max ? list.slice(list.length - max) : list;
}

// `started` keeps a known record as it is; `finished` replaces it in place.
function upsertById<T extends { id: string }>(list: T[], item: T, replace: boolean, max: number): T[] | null {
  const i = list.findIndex((x) => x.id === item.id);
  if (i < 0) return keepLast([...list, item], max);
  if (!replace) return null;
  const next = list.slice();
  next[i] = item;
  return next;
}

// A new state only when something changed, so listeners can compare by identity.
export function reduceSessionState(state: SessionViewState, event: SessionEvent): SessionViewState {
  switch (event.type) {
    case "grid_diff":
      return { ...state, latestDiff: event.diff, title: event.diff.title ?? state.title };
    case "block_started":
    case "block_finished": {
      const blocks = upsertById(state.blocks, event.block, event.type === "block_finished", MAX_BLOCKS);
      return blocks ? { ...state, blocks } : state;
    }
    case "agent_run_started":
    case "agent_run_finished": {
      const runs = upsertById(state.agentRuns, event.run, event.type === "agent_run_finished", MAX_AGENT_RUNS);
      return runs ? { ...state, agentRuns: runs } : state;
    }
    case "title_changed":
      return state.title === event.title ? state : { ...state, title: event.title };
    case "exited":
      return { ...state, exited: { code: event.code ?? null } };
    default:
      return state;
  }
}
