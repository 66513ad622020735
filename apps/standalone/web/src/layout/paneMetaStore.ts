// What the page knows of each pane beyond its layout: its ready session and the facts its
// session reported. Kept in the snapshot so review badges survive a restart.
import { create } from "zustand";
import type { PaneMeta } from "./types";

export interface PaneMetaStoreState {
  sessionIdsByPaneId: Record<string, string>;
  paneMetaByPaneId: Record<string, PaneMeta>;
  markReady(paneId: string, sessionId: string): void;
  forgetPane(paneId: string): void;
  setPaneMeta(paneId: string, fields: PaneMeta): void;
  getPaneMeta(paneId: string): PaneMeta | undefined;
}

export const usePaneMetaStore = create<PaneMetaStoreState>()((set, get) => ({
  sessionIdsByPaneId: {},
  paneMetaByPaneId: {},

  markReady(paneId, sessionId) {
    if (get().sessionIdsByPaneId[paneId] === sessionId) return;
    set((s) => ({ sessionIdsByPaneId: { ...s.sessionIdsByPaneId, [paneId]: sessionId } }));
  },

  forgetPane(paneId) {
    const s = get();
    if (!(paneId in s.sessionIdsByPaneId) && !(paneId in s.paneMetaByPaneId)) return;
    const { [paneId]: _session, ...sessionIdsByPaneId } = s.sessionIdsByPaneId;
    const { [paneId]: _meta, ...paneMetaByPaneId } = s.paneMetaByPaneId;
    set({ sessionIdsByPaneId, paneMetaByPaneId });
  },

  setPaneMeta(paneId, fields) {
    const current = get().paneMetaByPaneId[paneId];
    const changed = (Object.keys(fields) as Array<keyof PaneMeta>).filter(
      (k) => fields[k] !== undefined && (current === undefined || current[k] !== fields[k]),
    );
    if (changed.length === 0) return;
    const next: PaneMeta = { ...current };
    for (const k of changed) (next as Record<string, unknown>)[k] = fields[k];
    set((s) => ({ paneMetaByPaneId: { ...s.paneMetaByPaneId, [paneId]: next } }));
  },

  getPaneMeta(paneId) {
    return get().paneMetaByPaneId[paneId];
  },
}));
