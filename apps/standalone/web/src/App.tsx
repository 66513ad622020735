// The root component: the page's layout around the stores, the chrome and the action table.
// The menu, the page's keys, the palette and the toolbar run actions from app/actions.ts.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Toaster } from "sonner";
import { call, onPageEvent } from "./ipc";
import { setActionHost } from "./app/actions";
import { chrome, setChromeOpen, useChrome } from "./app/chrome";
import { deriveApp, paneDirectories } from "./app/derive";
import { listenActionKeys } from "./app/keys";
import { listenMenuActions } from "./app/menu";
import { startAction } from "./ui/actions";
import { BranchPrompt } from "./git/BranchPrompt";
import { cancelBranchPrompt, completeBranchPrompt, requestTerminalCwd, useBranchPromptStore } from "./git/requestTerminalCwd";
import { TabStrip } from "./layout/TabStrip";
import { usePaneMetaStore } from "./layout/paneMetaStore";
import {
  closeTabWithPanes,
  recordAgentRun,
  recordPaneBlock,
  startPaneMetaWiring,
} from "./workspaces/tabActions";
import { useTabStore } from "./layout/tabStore";
import type { Tab } from "./layout/types";
import {
  applyShellCustomization,
  buildTerminalTheme,
  readCustomization,
  TERMINAL_FONT_SIZE_MAX,
  TERMINAL_FONT_SIZE_MIN,
  writeCustomization,
  type Customization,
} from "./settings/customization";
import { installedDefaults, SettingsDialog } from "./settings/SettingsDialog";
import { useTheme } from "./settings/ThemeProvider";
import { startSnapshotLifecycle } from "./snapshot/lifecycle";
import { runStartupRestore } from "./snapshot/startup";
import { buildSpawnOpts, normalizeOpts as normalizeSpawnOpts } from "./terminal/spawnOpts";
import type { AgentRun, CommandBlock, SpawnOpts } from "./terminal/types";
import { closeWorkspaceAndTabs, removeWorkspaceAndTabs } from "./workspaces/workspaceActions";
import { WorkspaceSidebar } from "./workspaces/WorkspaceSidebar";
import { useWorkspaceStore } from "./workspaces/workspaceStore";
import { saveSnapshotNow } from "./snapshot/lifecycle";
import { OpenWorkspaceDialog } from "./workspaces/OpenWorkspaceDialog";
import { agentKeyOf } from "./bars/barsLogic";
import { DevPortsPanel } from "./bars/DevPortsPanel";
import { DropOverlay } from "./bars/DropOverlay";
import { ImagePreview } from "./bars/ImagePreview";
import { StatusBar } from "./bars/StatusBar";
import { Toolbar } from "./bars/Toolbar";
import { useAttachments } from "./bars/useAttachments";
import { AboutDialog } from "./updates/AboutDialog";
import { useAppUpdates } from "./updates/useAppUpdates";
import { SIDE_PANEL_WIDTH, SidePanel, Workbench } from "./app/panels";
import { TerminalArea } from "./app/TerminalArea";
import { CommandPalette } from "./palette/CommandPalette";
import type { PaletteContext } from "./palette/paletteItems";
import { useGitStatus } from "./gitstatus/useGitStatus";

export const SIDEBAR_WIDTH = 240;

export function App() {
  const { setTheme, appearance, drawnAppearance } = useTheme();
  const [customization, setCustomization] = useState<Customization>(() => readCustomization(installedDefaults));
  const [preview, setPreview] = useState<Customization | null>(null);
  const [shellIntegrationDir, setShellIntegrationDir] = useState<string | null>(null);
  const [shellIntegrationResolved, setShellIntegrationResolved] = useState(false);
  const [snapshotReady, setSnapshotReady] = useState(false);
  const emptied = useRef(new Set<string>());
  const [, bumpEmptied] = useState(0);

  const ws = useWorkspaceStore(useShallow((s) => ({ workspaces: s.workspaces, openIds: s.openIds, currentId: s.currentId })));
  const tabsState = useTabStore(useShallow((s) => ({ tabs: s.tabs, activeIdsByWorkspace: s.activeIdsByWorkspace })));
  const sessionIdsByPaneId = usePaneMetaStore((s) => s.sessionIdsByPaneId);
  const derived = useMemo(() => deriveApp({ ...ws, ...tabsState, sessionIdsByPaneId }), [ws, tabsState, sessionIdsByPaneId]);
  const derivedRef = useRef(derived);
  derivedRef.current = derived;

  // Customization: the effective one drives the document and the terminal theme; the saved
  // one is stored. The appearance word is a dependency so that picking one never leaves the
  // terminals on a theme the customization did not make.
  const effective = preview ?? customization;
  useEffect(() => {
    applyShellCustomization(effective);
    setTheme(buildTerminalTheme(effective, drawnAppearance));
  }, [effective, appearance, drawnAppearance, setTheme]);
  useEffect(() => writeCustomization(customization), [customization]);

  const shellDirRef = useRef<string | null>(null);
  shellDirRef.current = shellIntegrationDir;
  const normalizeOpts = useCallback((opts: SpawnOpts) => normalizeSpawnOpts(opts, shellDirRef.current), []);
  const spawnOptsFor = useCallback(
    (folder: string) =>
      buildSpawnOpts(folder, {
        workspacePath: derivedRef.current.currentWorkspace?.path ?? null,
        shellIntegrationDir: shellDirRef.current,
      }),
    [],
  );

  // Start-up: restore, then workspaces; the shell-integration folder beside it.
  useEffect(() => {
    let alive = true;
    runStartupRestore(() => alive).then((ok) => ok && setSnapshotReady(true));
    call("shell_integration_dir")
      .then(
        (dir) => alive && setShellIntegrationDir(typeof dir === "string" && dir !== "" ? dir : null),
        () => undefined,
      )
      .finally(() => alive && setShellIntegrationResolved(true));
    const offPaneMeta = startPaneMetaWiring();
    document.documentElement.dataset.ready = "1";
    call("plugin:event|emit", { event: "corvel:page-ready", payload: null }).catch((e) =>
      console.error("[corvel] page-ready emit failed:", e),
    );
    return () => {
      alive = false;
      offPaneMeta();
    };
  }, []);

  useEffect(() => {
    if (!snapshotReady) return;
    return startSnapshotLifecycle();
  }, [snapshotReady]);

  const openTabAt = useCallback(
    (folder: string) => {
      const wsId = derivedRef.current.currentWorkspace?.id ?? null;
      if (wsId && emptied.current.delete(wsId)) bumpEmptied((n) => n + 1);
      useTabStore.getState().open(spawnOptsFor(folder), undefined, wsId);
    },
    [spawnOptsFor],
  );

  const newTab = useCallback(async () => {
    const d = derivedRef.current;
    const start = d.activeCwd ?? d.currentWorkspace?.path ?? "/";
    const folder = await requestTerminalCwd({ cwd: start, reason: "tab" });
    if (folder) openTabAt(folder);
  }, [openTabAt]);

  const prepareSplitOpts = useCallback(
    async (opts: SpawnOpts) => {
      const folder = await requestTerminalCwd({ cwd: opts.cwd, reason: "split" });
      return folder ? spawnOptsFor(folder) : null;
    },
    [spawnOptsFor],
  );

  const closeTab = useCallback((tab: Tab) => {
    closeTabWithPanes(tab.id, {
      onWorkspaceEmptied: (id) => {
        emptied.current.add(id);
        bumpEmptied((n) => n + 1);
      },
    });
  }, []);

  const fontZoom = useCallback((delta: number) => {
    setPreview(null);
    setCustomization((c) => {
      const fontSize = Math.min(TERMINAL_FONT_SIZE_MAX, Math.max(TERMINAL_FONT_SIZE_MIN, c.fontSize + delta));
      return fontSize === c.fontSize ? c : { ...c, fontSize };
    });
  }, []);
  const zoomIn = useCallback(() => fontZoom(1), [fontZoom]);
  const zoomOut = useCallback(() => fontZoom(-1), [fontZoom]);
  const sidePanel = useChrome((c) => c.sidePanel);
  const sidebarCollapsed = useChrome((c) => c.sidebarCollapsed);
  const paletteOpen = useChrome((c) => c.paletteOpen);
  const settingsOpen = useChrome((c) => c.settingsOpen);
  const aboutOpen = useChrome((c) => c.aboutOpen);
  const portsOpen = useChrome((c) => c.portsOpen);
  const openWorkspaceOpen = useChrome((c) => c.openWorkspaceOpen);

  // The table's doors: App lends it what only App can do, then the menu and the page's keys
  // run it. The Source Control panel also opens from outside (the browser drives).
  useEffect(() => {
    const offHost = setActionHost({ newTab, zoomFont: fontZoom, saveSnapshot: saveSnapshotNow });
    const stopMenu = listenMenuActions();
    const stopKeys = listenActionKeys();
    const offGit = onPageEvent("corvel:open-git-panel", () => startAction("openGitPanel"));
    return () => {
      offHost();
      stopMenu();
      stopKeys();
      offGit();
    };
  }, [newTab, fontZoom]);

  // The first tab of a workspace that has none and was not emptied by the user.
  const { currentWorkspace, workspaceTabs, displayedTab } = derived;
  useEffect(() => {
    if (!snapshotReady || !shellIntegrationResolved || !currentWorkspace) return;
    if (workspaceTabs.length > 0 || emptied.current.has(currentWorkspace.id)) return;
    useTabStore.getState().open(spawnOptsFor(currentWorkspace.path), undefined, currentWorkspace.id);
  }, [snapshotReady, shellIntegrationResolved, currentWorkspace, workspaceTabs.length, spawnOptsFor]);

  useEffect(() => {
    if (!displayedTab || !currentWorkspace) return;
    if (tabsState.activeIdsByWorkspace[currentWorkspace.id] !== displayedTab.id) useTabStore.getState().setActive(displayedTab.id);
  }, [displayedTab, currentWorkspace, tabsState.activeIdsByWorkspace]);

  const canZoomIn = customization.fontSize < TERMINAL_FONT_SIZE_MAX;
  const canZoomOut = customization.fontSize > TERMINAL_FONT_SIZE_MIN;
  const { notifyOnAgentFinish, onNotifyOnAgentFinishChange, agentRunFinished } = useAppUpdates();
  const onPaneAgentRun = useCallback(
    (run: AgentRun, paneId: string) => {
      if (recordAgentRun(run, paneId)) agentRunFinished(run, paneId);
    },
    [agentRunFinished],
  );
  const onPaneBlock = useCallback((block: CommandBlock, paneId: string) => recordPaneBlock(paneId, block), []);

  const terminalArea = (
    <TerminalArea
      ready={shellIntegrationResolved}
      tabs={derived.renderedTabs}
      displayedTabId={displayedTab?.id ?? null}
      hasWorkspace={currentWorkspace !== null}
      workspaceHasTabs={workspaceTabs.length > 0}
      normalizeOpts={normalizeOpts}
      prepareSplitOpts={prepareSplitOpts}
      onPaneBlock={onPaneBlock}
      onAgentRun={onPaneAgentRun}
      onCloseTab={closeTab}
      onFontZoomIn={zoomIn}
      onFontZoomOut={zoomOut}
      canFontZoomIn={canZoomIn}
      canFontZoomOut={canZoomOut}
    />
  );

  // Side column, palette and the editor around the terminal area.
  const activeCwd = derived.activeCwd;
  const paletteCtx = useMemo<PaletteContext>(
    () => ({
      currentWorkspaceId: currentWorkspace?.id ?? null,
      currentCwd: activeCwd,
      actions: {
        revealInFinder: (path) => void call("fs_reveal_in_finder", { path }).catch(() => undefined),
        openDir: (path) => openTabAt(path),
        switchWorkspace: (id) => useWorkspaceStore.getState().open(id),
      },
    }),
    [currentWorkspace?.id, activeCwd, openTabAt],
  );

  const branchRequest = useBranchPromptStore((s) => s.request);
  const dirs = useMemo(() => paneDirectories(tabsState.tabs), [tabsState.tabs]);
  const forgetEmptied = (id: string) => {
    if (emptied.current.delete(id)) bumpEmptied((n) => n + 1);
  };

  // The frame around the terminal area: toolbar, status bar, their panels and attachments.
  const attach = useAttachments({ workspaceId: currentWorkspace?.id ?? null, activePaneId: derived.activePaneId });
  const git = useGitStatus(activeCwd);
  const statusBar = (
    <StatusBar
      cwd={activeCwd}
      workspaceName={currentWorkspace?.name ?? null}
      branch={git.branch}
      dirty={git.dirty}
      ahead={git.ahead}
      behind={git.behind}
      repoRoot={git.repoRoot}
      watchPartial={git.watchPartial}
      agentKind={agentKeyOf(displayedTab?.agentKind)}
      languageHint={null}
      onCwdClick={() => activeCwd && void call("fs_reveal_in_finder", { path: activeCwd }).catch(() => undefined)}
    />
  );
  const frameOverlays = (
    <>
      <DevPortsPanel open={portsOpen} onOpenChange={setChromeOpen("portsOpen")} />
      <AboutDialog open={aboutOpen} onOpenChange={setChromeOpen("aboutOpen")} />
      {openWorkspaceOpen && <OpenWorkspaceDialog open onOpenChange={setChromeOpen("openWorkspaceOpen")} />}
      <DropOverlay target={attach.dropTarget?.element ?? null} />
      {attach.previewPath && <ImagePreview path={attach.previewPath} onClose={attach.closePreview} />}
    </>
  );

  return (
    <div className="corvel-app corvel-app-bg">
      <Toolbar />
      <div
        className="corvel-middle"
        style={{ gridTemplateColumns: `${sidebarCollapsed ? 0 : SIDEBAR_WIDTH}px ${sidePanel ? `${SIDE_PANEL_WIDTH} ` : ""}minmax(0, 1fr)` }}
      >
        {sidebarCollapsed ? (
          <div aria-hidden />
        ) : (
          <WorkspaceSidebar
            onCloseWorkspace={(id) => {
              forgetEmptied(id);
              closeWorkspaceAndTabs(id);
            }}
            onDeleteWorkspace={(id) => {
              forgetEmptied(id);
              void removeWorkspaceAndTabs(id);
            }}
          />
        )}
        {sidePanel && (
          <SidePanel
            kind={sidePanel}
            workspace={currentWorkspace}
            cwd={activeCwd}
            activePaths={dirs}
            onClose={() => chrome.set({ sidePanel: null })}
            onOpenTerminalAt={openTabAt}
          />
        )}
        <main className="corvel-main">
          {currentWorkspace && workspaceTabs.length > 1 && <TabStrip workspaceId={currentWorkspace.id} onNew={() => startAction("newTab")} onCloseTab={closeTab} />}
          <Workbench workspace={currentWorkspace} customization={effective} terminal={terminalArea} />
        </main>
      </div>
      {statusBar}
      {frameOverlays}
      <CommandPalette open={paletteOpen} onOpenChange={setChromeOpen("paletteOpen")} ctx={paletteCtx} />
      <BranchPrompt request={branchRequest} activePaths={dirs} onCancel={cancelBranchPrompt} onComplete={completeBranchPrompt} />
      <SettingsDialog
        open={settingsOpen}
        onOpenChange={(o) => {
          chrome.set({ settingsOpen: o });
          if (!o) setPreview(null);
        }}
        settings={customization}
        onPreview={setPreview}
        onSave={(c) => {
          setCustomization(c);
          setPreview(null);
        }}
        notifyOnAgentFinish={notifyOnAgentFinish}
        onNotifyOnAgentFinishChange={onNotifyOnAgentFinishChange}
      />
      <Toaster position="bottom-right" theme="dark" richColors closeButton offset={{ bottom: 40, right: 16 }} />
    </div>
  );
}

