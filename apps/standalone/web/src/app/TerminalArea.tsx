// The terminal area: every open workspace's tabs, each a pane tree kept mounted while hidden,
// and what stands in for them while there is no shell, workspace or tab.
import { memo, useCallback, useMemo, useRef } from "react";
import { PaneTree, type PaneTreeProps } from "../layout/PaneTree";
import { mapLeafOpts } from "../layout/paneTree";
import { onScrollbackRestoreComplete, restoreScrollbackPayload } from "../layout/scrollback";
import { useTabStore } from "../layout/tabStore";
import type { PaneLayout, Tab } from "../layout/types";
import type { SpawnOpts } from "../terminal/types";
import { appShortcuts, currentPlatformIsMac } from "../ui/keys";
import { forgetClosedPane, recordPaneTitle, recordSessionExit } from "../workspaces/tabActions";

function Centered({ children }: { children: React.ReactNode }) {
  return <div className="corvel-centered">{children}</div>;
}

function EmptyWorkspace() {
  const mac = currentPlatformIsMac();
  const k = appShortcuts(mac);
  const rows: Array<[string, string]> = [
    [k.newTab, "New terminal"],
    [k.palette, "Command palette"],
    [k.splitRight, "Split right"],
    [k.splitDown, "Split down"],
    [k.jump, "Jump between commands"],
    [k.closePane, "Close pane"],
  ];
  return (
    <div className="corvel-empty" data-testid="empty-workspace">
      <div className="corvel-empty-glyph" aria-hidden>
        &gt;
      </div>
      <h2 className="corvel-empty-title">No terminals open</h2>
      <p className="corvel-empty-hint">
        Press <kbd>{k.newTab}</kbd> to start a terminal
      </p>
      <dl className="corvel-empty-keys">
        {rows.map(([keys, label]) => (
          <div key={label}>
            <dt>
              <kbd>{keys}</kbd>
            </dt>
            <dd>{label}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

// What every tab's tree gets alike.
export type TabLayerShared = Pick<
  PaneTreeProps,
  "onPaneBlock" | "onAgentRun" | "onFontZoomIn" | "onFontZoomOut" | "canFontZoomIn" | "canFontZoomOut"
> & {
  normalizeOpts(opts: SpawnOpts): SpawnOpts;
  prepareSplitOpts(opts: SpawnOpts): Promise<SpawnOpts | null>;
  onCloseTab(tab: Tab): void;
};

interface TabLayerProps extends TabLayerShared {
  tab: Tab;
  shown: boolean;
}

// One tab's pane tree. Its stored layout seeds the tree at mount only, so the inputs built
// from it are made once per tab and the tree re-renders only when its own inputs change.
const TabLayer = memo(function TabLayer({ tab, shown, normalizeOpts, onCloseTab, ...rest }: TabLayerProps) {
  const seed = useMemo(
    () => ({ rootOpts: normalizeOpts(tab.sessionOpts), layout: { ...tab.layout, tree: mapLeafOpts(tab.layout.tree, normalizeOpts) } }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the stored layout seeds the tree at mount only; later layouts come from the tree itself
    [tab.id],
  );
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const onCloseLastPane = useCallback(() => onCloseTab(tabRef.current), [onCloseTab]);
  const onLayoutChange = useCallback((layout: PaneLayout) => useTabStore.getState().setLayout(tabRef.current.id, layout), []);
  return (
    <PaneTree
      rootId={tab.id}
      rootOpts={seed.rootOpts}
      initialLayout={seed.layout}
      active={shown}
      normalizeOpts={normalizeOpts}
      onPaneTitle={recordPaneTitle}
      onPaneExit={recordSessionExit}
      onPaneClosed={forgetClosedPane}
      onCloseLastPane={onCloseLastPane}
      onLayoutChange={onLayoutChange}
      restoreScrollbackPayload={restoreScrollbackPayload}
      onScrollbackRestoreComplete={onScrollbackRestoreComplete}
      {...rest}
    />
  );
});

export interface TerminalAreaProps extends TabLayerShared {
  // The shell-integration folder is known (or known to be absent): panes may start.
  ready: boolean;
  tabs: Tab[];
  displayedTabId: string | null;
  hasWorkspace: boolean;
  workspaceHasTabs: boolean;
}

export function TerminalArea({ ready, tabs, displayedTabId, hasWorkspace, workspaceHasTabs, ...shared }: TerminalAreaProps) {
  if (!ready) return <Centered>Preparing shell...</Centered>;
  return (
    <div className="corvel-terminal-area">
      {tabs.map((tab) => {
        const shown = tab.id === displayedTabId;
        return (
          <div key={tab.id} className="corvel-tab-layer" hidden={!shown} aria-hidden={!shown}>
            <TabLayer tab={tab} shown={shown} {...shared} />
          </div>
        );
      })}
      {hasWorkspace && !workspaceHasTabs && <EmptyWorkspace />}
      {!hasWorkspace && <Centered>Open a workspace to begin</Centered>}
    </div>
  );
}
