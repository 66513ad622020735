// Page benchmarks in chromium with the scripted bridge: the editor's first open (Monaco
// loaded from the built assets), a 1 MiB file, the explorer with a folder of 10,000 entries
// and the source-control panel with 1,000 changes. Each figure is printed beside a plain-DOM
// peer measured in the same page and run: a textarea given the same text, or the same number
// of plain rows written at once.
//
//   node bench/page/page_bench.mjs      (after `npm run build` in apps/standalone/web)
import { openPage, start, stop, withWorkspace, WS } from "../../apps/standalone/web/e2e/harness.mjs";

const RUNS = Number(process.env.CORVEL_BENCH_RUNS || 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (name, ours, peer, peerName) =>
  console.log(`${name.padEnd(44)} ours ${ours.toFixed(1).padStart(8)} ms   ${peerName.padEnd(22)} ${peer.toFixed(1).padStart(8)} ms`);

const MIB = "x".repeat(79) + "\n";
const bigText = MIB.repeat(Math.ceil((1 << 20) / MIB.length)).slice(0, 1 << 20);
const files = { [`${WS.path}/small.ts`]: "export const a = 1;\n", [`${WS.path}/big.txt`]: bigText };
for (let i = 0; i < 10000; i++) files[`${WS.path}/many/f${String(i).padStart(5, "0")}.txt`] = "";
const changes = Array.from({ length: 1000 }, (_, i) => ({ path: `src/mod${i}/file${i}.ts`, index_status: null, worktree_status: "M" }));

// A peer in the page: `rows` plain rows written at once, or a textarea holding `text`.
const peer = (page, kind, arg) =>
  page.evaluate(
    ([k, a]) =>
      new Promise((done) => {
        const host = document.createElement("div");
        host.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:-1";
        document.body.append(host);
        const t0 = performance.now();
        if (k === "textarea") {
          const ta = document.createElement("textarea");
          ta.value = a;
          host.append(ta);
        } else {
          host.innerHTML = Array.from({ length: a }, (_, i) => `<button type="button" title="r${i}"><span>r${i}</span></button>`).join("");
        }
        void host.offsetHeight;
        requestAnimationFrame(() => {
          const ms = performance.now() - t0;
          host.remove();
          done(ms);
        });
      }),
    [kind, arg],
  );

// Time from `act` (run in the page) until `ready` holds, at the next frame.
const timed = (page, act, ready) =>
  page.evaluate(
    ([a, r]) =>
      new Promise((done) => {
        const t0 = performance.now();
        new Function(a)();
        const poll = () => (new Function(`return (${r})`)() ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(poll));
        poll();
      }),
    [act, ready],
  );

async function openWith(extra) {
  const o = await openPage(withWorkspace({ files, ...extra }), { width: 1400, height: 900 });
  await o.page.waitForFunction(() => window.__fake.sessions().length === 1);
  return o;
}

async function showExplorer(page) {
  await page.keyboard.press("Control+Shift+K");
  await page.getByRole("combobox").fill("Toggle File Explorer");
  await page.locator("[cmdk-item][data-selected='true']", { hasText: "Toggle File Explorer" }).waitFor();
  await page.keyboard.press("Enter");
  await page.locator('.corvel-fx-row[title="small.ts"]').waitFor();
}

const results = { cold: [], coldPeer: [], big: [], bigPeer: [], tree: [], treePeer: [], sc: [], scPeer: [] };
await start();
try {
  for (let run = 0; run < RUNS; run++) {
    const { page, context } = await openWith({ git: { root: WS.path, changes } });
    await showExplorer(page);
    results.coldPeer.push(await peer(page, "textarea", files[`${WS.path}/small.ts`]));
    results.cold.push(
      await timed(page, `document.querySelector('.corvel-fx-row[title="small.ts"]').click()`, `document.querySelector('.corvel-wb .view-lines')?.textContent.includes('export')`),
    );
    results.bigPeer.push(await peer(page, "textarea", bigText));
    results.big.push(
      await timed(page, `document.querySelector('.corvel-fx-row[title="big.txt"]').click()`, `document.querySelector('.corvel-wb-tab.is-active')?.title === 'big.txt' && document.querySelector('.corvel-wb .view-lines')?.textContent.startsWith('xxxx')`),
    );
    results.treePeer.push(await peer(page, "rows", 10000));
    results.tree.push(
      await timed(page, `document.querySelector('.corvel-fx-row[title="many"]').click()`, `!!document.querySelector('.corvel-fx-row[title="many/f00010.txt"]')`),
    );
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("corvel:open-git-panel")));
    await page.locator(".corvel-sc-row").first().waitFor();
    results.scPeer.push(await peer(page, "rows", 1000));
    // The fake answers at once, so this is the reply turned into the drawn list.
    results.sc.push(
      await timed(page, `window.__fake.git.changes.reverse(); document.querySelector('[aria-label="Refresh changes"]').click()`, `document.querySelector('.corvel-sc-name')?.textContent === 'file999.ts'`),
    );
    await context.close();
  }
} finally {
  await stop();
}
line("editor first open (cold, Monaco from assets)", median(results.cold), median(results.coldPeer), "textarea, same text");
line("editor open of a 1 MiB file", median(results.big), median(results.bigPeer), "textarea, 1 MiB");
line("explorer: folder of 10,000 entries drawn", median(results.tree), median(results.treePeer), "10,000 plain rows");
line("source control: 1,000 changes reply -> drawn", median(results.sc), median(results.scPeer), "1,000 plain rows");
