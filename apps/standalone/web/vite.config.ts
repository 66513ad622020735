import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is embedded into the application; its build lands in apps/standalone/dist,
// where the native build's asset generator picks it up.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  // Browser drives under e2e/ run in chromium through their own runner.
  test: { include: ["src/**/*.test.ts"] },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    // No inline module-preload polyfill: the policy admits no inline script.
    modulePreload: { polyfill: false },
  },
});
