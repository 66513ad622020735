import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke, isBridgeAvailable, listen, startDragging, toggleMaximize } from "./ipc";
import "./styles.css";

const MENU_EVENTS = [
  "settings",
  "new-tab",
  "split-right",
  "split-down",
  "close-tab",
  "close-window",
  "zoom-in",
  "zoom-out",
] as const;

function TopBar() {
  // The whole bar is the window's drag area; a double-click toggles maximisation.
  const onMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) toggleMaximize().catch(() => {});
    else startDragging().catch(() => {});
  };
  return (
    <header className="topbar" onMouseDown={onMouseDown}>
      <span className="brand font-semibold" aria-label="Osmira">
        osmira<span className="dot">.</span>
      </span>
    </header>
  );
}

function App() {
  const [lastMenu, setLastMenu] = useState<string>("");
  useEffect(() => {
    const unlisteners = MENU_EVENTS.map((name) =>
      listen(`corvel:menu:${name}`, () => setLastMenu(name)),
    );
    return () => {
      for (const u of unlisteners) u.then((f) => f()).catch(() => {});
    };
  }, []);
  useEffect(() => {
    document.documentElement.dataset.ready = "1";
    if (isBridgeAvailable())
      invoke("plugin:event|emit", { event: "corvel:page-ready", payload: null }).catch((e) =>
        console.error("[corvel] page-ready emit failed:", e),
      );
  }, []);
  return (
    <div className="app">
      <TopBar />
      <main className="content">
        <p data-testid="status">{isBridgeAvailable() ? "bridge ready" : "no bridge"}</p>
        <p data-testid="last-menu">{lastMenu}</p>
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
