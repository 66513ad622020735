// One mounted tab: its pane tree as nested resizable splits, each leaf a terminal pane.
import "./layout.css";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Panel, PanelGroup, PanelResizeHandle } from "react-resizable-panels";
import { useTheme } from "../settings/ThemeProvider";
import { disposeTerminal } from "../terminal/cache";
import { PaneView, type PaneViewProps } from "../terminal/PaneView";
import { disposeSession } from "../terminal/registry";
import { displayedTree } from "./displayedTree";
import { findLeaf } from "./paneTree";
import { activatePane, closePane, initialPaneLayout, splitPane, toggleZoom, type LayoutCell, type PaneTreeHooks } from "./paneTreeOps";
import type { PaneLayout, PaneNode, SpawnOpts, SplitDir } from "./types";

/** What every pane of the tree gets as it is. */
type PassedToPanes = Pick<
  PaneViewProps,
  | "onPaneBlock"
  | "onAgentRun"
  | "onPaneTitle"
  | "onPaneExit"
  | "restoreScrollbackPayload"
  | "onScrollbackRestoreComplete"
  | "onFontZoomIn"
  | "onFontZoomOut"
  | "canFontZoomIn"
  | "canFontZoomOut"
>;

export interface PaneTreeProps extends PassedToPanes {
  rootId: string;
  rootOpts: SpawnOpts;
  initialLayout?: PaneLayout;
  /** This tab is the displayed one. */
  active: boolean;
  normalizeOpts?(opts: SpawnOpts): SpawnOpts;
  prepareSplitOpts?(opts: SpawnOpts, dir: SplitDir, paneId: string): Promise<SpawnOpts | null> | SpawnOpts | null;
  onPaneClosed?(paneId: string): void;
  onCloseLastPane?(): void;
  onLayoutChange?(layout: PaneLayout): void;
}

export const PaneTree = memo(function PaneTree(props: PaneTreeProps) {
  // The stored layout seeds the tree once; from then on the tree flows out, never back in.
  const [layout, setLayout] = useState<PaneLayout>(() =>
    initialPaneLayout(props.rootId, props.rootOpts, props.initialLayout, props.normalizeOpts),
  );
  const layoutRef = useRef(layout);
  const propsRef = useRef(props);
  propsRef.current = props;

  const cell = useMemo<LayoutCell>(
    () => ({
      get: () => layoutRef.current,
      set: (next) => {
        layoutRef.current = next;
        setLayout(next);
      },
    }),
    [],
  );

  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    propsRef.current.onLayoutChange?.(layout);
  }, [layout]);

  const hooks = useMemo<PaneTreeHooks>(
    () => ({
      normalizeOpts: (o) => propsRef.current.normalizeOpts?.(o) ?? o,
      prepareSplitOpts: (o, dir, id) => {
        const p = propsRef.current;
        if (p.prepareSplitOpts) return p.prepareSplitOpts(o, dir, id);
        return p.normalizeOpts ? p.normalizeOpts(o) : o;
      },
      disposeSession,
      disposeTerminal,
      onPaneClosed: (id) => propsRef.current.onPaneClosed?.(id),
      onCloseLastPane: () => propsRef.current.onCloseLastPane?.(),
    }),
    [],
  );

  const onActivate = useCallback((id: string) => activatePane(cell, id), [cell]);
  const onSplit = useCallback((id: string, dir: SplitDir) => void splitPane(cell, id, dir, hooks), [cell, hooks]);
  const onClose = useCallback((id: string) => closePane(cell, id, hooks), [cell, hooks]);
  const onToggleZoom = useCallback((id: string) => toggleZoom(cell, id), [cell]);

  // The split and close actions reach the displayed tab's active pane.
  useEffect(() => {
    if (!props.active) return;
    return displayedTree.fill({
      split: (dir) => onSplit(layoutRef.current.activePaneId, dir),
      closeActivePane: () => onClose(layoutRef.current.activePaneId),
    });
  }, [props.active, onSplit, onClose]);

  const { theme } = useTheme();
  const zoomed = layout.zoomedPaneId !== null ? findLeaf(layout.tree, layout.zoomedPaneId) : null;
  const renderNode = (node: PaneNode): React.ReactNode => {
    if (node.kind === "leaf") {
      return (
        <PaneView
          key={node.id}
          id={node.id}
          opts={node.opts}
          active={props.active && layout.activePaneId === node.id}
          visible={props.active}
          zoomed={layout.zoomedPaneId === node.id}
          theme={theme}
          onActivate={onActivate}
          onSplit={onSplit}
          onClose={onClose}
          onToggleZoom={onToggleZoom}
          onPaneBlock={props.onPaneBlock}
          onAgentRun={props.onAgentRun}
          onPaneTitle={props.onPaneTitle}
          onPaneExit={props.onPaneExit}
          restoreScrollbackPayload={props.restoreScrollbackPayload}
          onScrollbackRestoreComplete={props.onScrollbackRestoreComplete}
          onFontZoomIn={props.onFontZoomIn}
          onFontZoomOut={props.onFontZoomOut}
          canFontZoomIn={props.canFontZoomIn}
          canFontZoomOut={props.canFontZoomOut}
        />
      );
    }
    return (
      <PanelGroup key={node.id} id={node.id} direction={node.dir === "h" ? "horizontal" : "vertical"} className="corvel-pane-group">
        <Panel id={`${node.id}-a`} order={1} defaultSize={50} minSize={10} className="corvel-pane-cell">
          {renderNode(node.a)}
        </Panel>
        <PanelResizeHandle className={`corvel-resize-handle corvel-resize-handle--${node.dir}`} />
        <Panel id={`${node.id}-b`} order={2} defaultSize={50} minSize={10} className="corvel-pane-cell">
          {renderNode(node.b)}
        </Panel>
      </PanelGroup>
    );
  };

  return <div className="corvel-pane-tree">{renderNode(zoomed ?? layout.tree)}</div>;
});
