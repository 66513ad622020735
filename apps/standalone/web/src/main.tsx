import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { ThemeProvider } from "./settings/ThemeProvider";
import { applyLocalSnapshotAtLoad, askStartupLoads } from "./snapshot/startup";
// Installs the registry's debug hook before the first render.
import "./terminal/registry";
import { installDebugHook } from "./terminal/debugHook";
import "./styles.css";

applyLocalSnapshotAtLoad();
askStartupLoads();
installDebugHook();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider defaultChoice="system">
      <App />
    </ThemeProvider>
  </StrictMode>,
);
