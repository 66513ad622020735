// Serves the built page and drives Debian's chromium through playwright-core, with the
// scripted bridge injected before the page's own scripts.
import { createServer } from "node:http";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { basename, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { commandNames } from "./commandTable.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
// The page as built into the application (the build folder's copy), else the shared build.
export const DIST = process.env.CORVEL_PAGE_DIST || resolve(here, "../../dist");
const FAKE_NATIVE = readFile(join(here, "fakeBridge.js"), "utf8");
// The window shell's own bridge script, run on top of the fake native side.
const BRIDGE = readFile(resolve(here, "../../../../packages/window-shell/src/gtk/bridge.js"), "utf8");
// The page's command table: the fake serves these names and refuses every other.
const PAGE_COMMANDS = commandNames();
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".ttf": "font/ttf", ".woff2": "font/woff2" };

export const CHROMIUM = process.env.CORVEL_CHROMIUM || "/usr/bin/chromium";

function serve() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(DIST, path);
    try {
      if (!(await stat(file)).isFile()) file = join(DIST, "index.html");
    } catch {
      file = join(DIST, "index.html");
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

let browser = null;
let server = null;

// With CORVEL_PAGE_CALLS naming a folder, the calls the page sends are kept (the first of each
// argument shape per command) and written there as <drive>.json when the drive stops; the
// native side replays them against its own argument readers.
const RECORD_DIR = process.env.CORVEL_PAGE_CALLS || null;
const recorded = new Map();
const shapeOf = (v) =>
  Array.isArray(v)
    ? `[${[...new Set(v.map(shapeOf))].sort().join(",")}]`
    : v !== null && typeof v === "object"
      ? `{${Object.keys(v).sort().map((k) => `${k}:${shapeOf(v[k])}`).join(",")}}`
      : v === null ? "null" : typeof v;
function recordCall(cmd, args) {
  const shapes = recorded.get(cmd) ?? new Map();
  recorded.set(cmd, shapes);
  const shape = shapeOf(args);
  if (!shapes.has(shape) && shapes.size < 4) shapes.set(shape, args);
}
async function writeRecording() {
  if (!RECORD_DIR) return;
  await mkdir(RECORD_DIR, { recursive: true });
  const out = Object.fromEntries([...recorded].map(([cmd, shapes]) => [cmd, [...shapes.values()]]));
  await writeFile(join(RECORD_DIR, `${basename(process.argv[1] ?? "drive", ".mjs")}.json`), JSON.stringify(out, null, 1));
}

export async function start() {
  server = await serve();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
}

export async function stop() {
  await writeRecording();
  await browser?.close();
  await new Promise((ok) => (server ? server.close(ok) : ok()));
}

// A fresh page (its own storage) with the fake bridge configured by `config`. A drive that
// sends calls of its own through the bridge (not the page's) opens it with `record: false`.
export async function openPage(config = {}, { width = 1280, height = 800, query = "", record = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  if (RECORD_DIR && record) await context.exposeFunction("__corvelRecordCall", recordCall);
  await context.addInitScript({
    content: `window.__FAKE_CONFIG__ = ${JSON.stringify(config)};\nwindow.__PAGE_COMMANDS__ = ${JSON.stringify(PAGE_COMMANDS)};\n${await FAKE_NATIVE}\n${await BRIDGE}`,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const { port } = server.address();
  await page.goto(`http://127.0.0.1:${port}/${query}`);
  await page.waitForSelector("html[data-ready='1']");
  return { page, context, errors };
}

// The text on the screen of the pane's emulator.
export async function screenText(page, paneId = null) {
  return page.evaluate((id) => {
    const root = id ? document.querySelector(`[data-pane-id="${id}"]`) : document;
    const rows = root?.querySelector(".xterm-rows");
    return rows ? Array.from(rows.children, (r) => r.textContent.replace(/\u00a0/g, " ")).join("\n") : "";
  }, paneId);
}

export const fakeCalls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter(([n]) => n === c).map(([, a]) => a), cmd);
export const fakeSessions = (page) => page.evaluate(() => window.__fake.sessions());

// The native message box, as the fake answers it: the replies of the next boxes (a box with no
// reply left is closed, which answers its last button), and the boxes asked so far.
export const answerBoxes = (page, ...replies) => page.evaluate((r) => window.__fake.config.dialogReplies.push(...r), replies);
export const messageBoxes = async (page) =>
  (await fakeCalls(page, "plugin:dialog|message")).map(({ message, title, kind, buttons }) => ({ message, title, kind, buttons }));
// The web view's own dialogs are never the application's: each is recorded (and dismissed) so
// a drive can say none appeared.
export function webViewDialogs(page) {
  const seen = [];
  page.on("dialog", (d) => {
    seen.push(d.message());
    void d.dismiss();
  });
  return seen;
}

export const WS = { id: "ws-a", path: "/home/dev/osmira", name: "osmira", last_opened_at: 1 };

// A stored snapshot that opens one workspace, with no tabs: the page opens the first tab.
export function withWorkspace(extra = {}) {
  const snapshot = { version: 1, savedAt: 1, tabs: [], activeIdsByWorkspace: {}, paneMetaByPaneId: {}, workspaces: [WS], openIds: [WS.id], currentId: WS.id };
  return { workspaces: [WS], appState: { "corvel:app-snapshot:v1": JSON.stringify(snapshot) }, ...extra };
}
