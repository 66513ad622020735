// Builds nothing: runs every browser test file (*.drive.mjs) against the page already built.
import { readdirSync, existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { CHROMIUM, DIST } from "./harness.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
if (!existsSync(join(DIST, "index.html"))) {
  console.error(`[e2e] the page is not built (${DIST}); run npm run build first`);
  process.exit(1);
}
if (!existsSync(CHROMIUM)) {
  console.error(`[e2e] ${CHROMIUM} is missing; scripts/setup installs Debian's chromium`);
  process.exit(1);
}
const only = process.argv.slice(2);
const drives = readdirSync(here)
  // A whole file name picks exactly that drive (ctest runs each drive so); a part of a name
  // picks every drive whose name holds it.
  .filter((f) => f.endsWith(".drive.mjs") && (only.length === 0 || only.some((o) => (o.endsWith(".drive.mjs") ? f === o : f.includes(o)))))
  .map((f) => join(here, f));
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=2", "--test-reporter=spec", ...drives], { stdio: "inherit" });
process.exit(r.status ?? 1);
