// The page's main road in the real application: corvel-standalone under Xvfb, driven by
// WebKitWebDriver (the end-to-end harness), a folder opened as the workspace through the
// scripted picker, its first pane running zsh through corveld. Keys are X key events
// (xdotool); "drawn" means the pane's rows on screen show it. Times in the page run from the
// key's keydown (a capture listener ahead of the emulator) to the DOM mutation of the rows that
// shows the result, so the figure holds the page's input path, the bridge, the daemon, the
// shell, the way back and the emulator's render.
//
//   keystroke to echo drawn   'a' then BackSpace, alternately; p50 and p99. Peer from the
//                             same run: zsh -f on a bare PTY, one byte written until the
//                             echo is read.
//   cat drawn                 `cat` of a text file of numbered lines, then an end marker;
//                             MB/s from the Return keydown until the marker is drawn, with
//                             the bytes the pane's emulator was given (counted by a wrapper
//                             around its write) against what the cooked terminal must send.
//                             Peer: the same bytes, generated in page memory, written in the
//                             same chunk size into a second emulator built like the pane's,
//                             laid over the pane, until its marker is drawn.
//   Ctrl+C during yes         `yes` floods the pane for a second, then Ctrl+C; time until the
//                             prompt is the last line drawn again; p50. Peer: the same on the
//                             bare PTY, until the prompt is read. Beside it, the output that
//                             reached the pane between the keydown and the "^C" echo, and how
//                             long a like emulator takes to draw as many of yes's lines
//                             written from page memory: the drain's own floor.
//
// The whole road runs twice: with compositing on (as the product runs: WebKit's threaded
// compositor over Mesa's software GL under Xvfb), then off (WEBKIT_DISABLE_COMPOSITING_MODE=1).
//
// Every process is ended on the way out (the harness ends its folder's processes).
//   bench_page_road [keystrokes (200)] [MiB to cat (64)] [interrupts (10)]

#include "page_driver.hpp"
#include "raw_pty.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace corvel::bench;
using corvel::e2e::Compositing;
using corvel::e2e::wait_for;
using namespace std::chrono_literals;

constexpr const char* kObserveRows = R"JS(
window.__benchRowsText = () => Array.from(document.querySelectorAll('[data-pane-id] .xterm-rows > div'), r => r.textContent).join('\n');
window.__benchLastLine = () => {
  const rs = Array.from(document.querySelectorAll('[data-pane-id] .xterm-rows > div'), r => r.textContent.replace(/[\s\u00a0]+$/, '')).filter(s => s);
  return rs.length ? rs[rs.length - 1] : '';
};
// A second emulator built like the pane's (its constructor, options and size), laid over it:
// the peer of the pane's figures.
window.__benchLikeEmulator = async () => {
  const term = __benchTerm();
  const r = term.element.parentElement.getBoundingClientRect();
  const el = document.createElement('div');
  el.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:99999`;
  document.body.appendChild(el);
  const opts = {};
  for (const k of Object.keys(term.options)) opts[k] = term.options[k];
  opts.cols = term.cols; opts.rows = term.rows;
  const peer = new term.constructor(opts);
  peer.open(el);
  await new Promise((res) => requestAnimationFrame(() => res()));
  const rowsText = () => Array.from(el.querySelectorAll('.xterm-rows > div'), (d) => d.textContent).join('\n');
  return {peer, el, opts, rowsText};
};
window.__benchWatch = (check) => {
  const o = new MutationObserver(check);
  o.observe(document.querySelector('[data-pane-id] .xterm-rows'), {subtree: true, childList: true, characterData: true});
  return o;
};
)JS";

// --- keystroke to echo drawn ------------------------------------------------------------

constexpr const char* kKeystrokeSetup = R"JS(
const ks = window.__ks = {t0: 0, t1: 0, want: null, res: [], given: [], armed: false};
addEventListener('keydown', () => { if (ks.armed && !ks.t0) { ks.t0 = performance.now(); ks.t1 = 0; } }, true);
// The moment the echo reaches the pane's emulator, to tell the way there from the render.
const term = __benchTerm();
const orig = term.write;
term.write = function (d, cb) {
  if (ks.armed && ks.t0 && !ks.t1) ks.t1 = performance.now();
  return orig.call(this, d, cb);
};
__benchWatch(() => {
  if (ks.armed && ks.t0 && __benchRowsText() === ks.want) {
    const now = performance.now();
    ks.res.push(now - ks.t0); ks.given.push((ks.t1 || now) - ks.t0); ks.armed = false;
  }
});
ks.restore = () => { delete term.write; };
)JS";

struct Latency {
  double p50 = -1, p99 = -1;
  // Keydown until the echo is handed to the pane's emulator.
  double given_p50 = -1, given_p99 = -1;
  // Keydown until the page's terminal_write call, and until its reply.
  double call_p50 = -1, call_p99 = -1, reply_p50 = -1, reply_p99 = -1;
  int lost = 0;
};

Latency page_keystrokes(Harness& h, int n) {
  h.execute(kKeystrokeSetup);
  std::string without = h.execute("return __benchRowsText();");
  h.xdotool({"key", "a"});
  std::string with;
  if (!wait_for([&] {
        with = h.execute("return __benchRowsText();");
        return with != without;
      }))
    throw std::runtime_error("the typed key was not drawn");
  std::this_thread::sleep_for(300ms);
  with = h.execute("return __benchRowsText();").get<std::string>();
  h.xdotool({"key", "BackSpace"});
  if (!h.wait_for_page("__benchRowsText() === " + json(without).dump()))
    throw std::runtime_error("BackSpace did not bring the line back");
  std::vector<double> ms, calls, replies;
  Latency out;
  for (int i = 0; i < n; ++i) {
    bool type = i % 2 == 0;
    h.execute("__ks.t0 = 0; __ks.want = arguments[0]; __ks.armed = true;", json::array({type ? with : without}));
    h.xdotool({"key", type ? "a" : "BackSpace"});
    std::size_t before = ms.size();
    wait_for(
        [&] {
          json r = h.execute("return __ks.armed ? null : __ks.res[__ks.res.length - 1];");
          if (r.is_number()) ms.push_back(r.get<double>());
          return r.is_number();
        },
        5s);
    if (ms.size() == before) {
      ++out.lost;
      // Put the line back where the next keystroke expects it.
      h.execute("__ks.armed = false;");
      if (type) h.xdotool({"key", "BackSpace"});
      h.wait_for_page("__benchRowsText() === " + json(without).dump(), 5s);
      if (type) ++i;
    }
    std::this_thread::sleep_for(20ms);
    if (ms.size() > before) {
      json w = h.execute(
          "const R = window.__corvelRoad; return R && R.lastWriteAt >= __ks.t0 ?"
          " [R.lastWriteAt - __ks.t0, R.lastWriteDoneAt - __ks.t0] : null;");
      if (w.is_array()) {
        calls.push_back(w[0].get<double>());
        replies.push_back(w[1].get<double>());
      }
    }
  }
  out.call_p50 = percentile(calls, 0.5);
  out.call_p99 = percentile(calls, 0.99);
  out.reply_p50 = percentile(replies, 0.5);
  out.reply_p99 = percentile(replies, 0.99);
  out.p50 = percentile(ms, 0.5);
  out.p99 = percentile(ms, 0.99);
  std::vector<double> given;
  for (const auto& g : h.execute("__ks.restore(); return __ks.given;")) given.push_back(g.get<double>());
  out.given_p50 = percentile(given, 0.5);
  out.given_p99 = percentile(given, 0.99);
  return out;
}

Latency raw_keystrokes(const std::string& home, int n) {
  RawZsh z(home);
  std::vector<double> us;
  Latency out;
  for (int i = 0; i < n + 20; ++i) {
    double t = z.keystroke(i % 2 == 0 ? 'a' : 0x7f);
    if (t < 0)
      ++out.lost;
    else if (i >= 20)
      us.push_back(t);
    std::this_thread::sleep_for(2ms);
  }
  out.p50 = percentile(us, 0.5) / 1000.0;
  out.p99 = percentile(us, 0.99) / 1000.0;
  return out;
}

// --- cat drawn ---------------------------------------------------------------------------

constexpr const char* kCatSetup = R"JS(
const term = __benchTerm();
if (!term) return 'no emulator';
const st = window.__cat = {bytes: 0, chunks: 0, t0: 0, parsed: 0, t1: 0, tail: '', seen: false};
const orig = term.write;
const latin1 = new TextDecoder('latin1');
addEventListener('keydown', (e) => { if (e.key === 'Enter' && !st.t0) st.t0 = performance.now(); }, true);
term.write = function (d, cb) {
  if (st.t0 && !st.seen && d && typeof d !== 'string') {
    st.bytes += d.length; st.chunks++;
    // The file has no '@': only a chunk with one is decoded, with the end of the chunk before
    // it in case the marker is split.
    const hit = (d.indexOf(64) >= 0 || st.tail.indexOf('@') >= 0) && (st.tail + latin1.decode(d)).includes('@@DONE@@');
    st.tail = (st.tail + latin1.decode(d.subarray(Math.max(0, d.length - 16)))).slice(-16);
    if (hit) {
      st.seen = true;
      return orig.call(this, d, () => {
        st.parsed = performance.now();
        const look = () => { if (__benchRowsText().includes('@@DONE@@')) st.t1 = performance.now(); else requestAnimationFrame(look); };
        requestAnimationFrame(look);
        if (cb) cb();
      });
    }
  }
  try {
    return orig.call(this, d, cb);
  } catch (e) {
    // The emulator refuses data beyond its buffer's high mark; the pane skips that chunk.
    st.refused = (st.refused || 0) + (d ? d.length : 0);
    throw e;
  }
};
// The page's frames while the output comes: few and long ones mean its thread is the bound.
st.frames = 0; st.longMs = 0;
let lastFrame = 0;
const frame = (t) => {
  if (st.t1) return;
  if (st.t0) {
    if (lastFrame && t - lastFrame > 50) st.longMs += t - lastFrame;
    st.frames++;
    lastFrame = t;
  }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
st.restore = () => { delete term.write; };
return 'ok';
)JS";

constexpr const char* kCatPeer = R"JS(
const [mib, chunk, done] = arguments;
(async () => {
  const gen = __benchText(mib * 1048576);
  const marker = new TextEncoder().encode('@@DONE@@\r\n');
  const {peer, el, opts, rowsText} = await __benchLikeEmulator();
  const t0 = performance.now();
  // The emulator discards what is written beyond its buffer's high mark: the writer keeps at
  // most 8 MB in it, as any caller must.
  let pending = 0, wake = null;
  for (let o = 0; o < gen.bytes.length; o += chunk) {
    const part = gen.bytes.subarray(o, o + chunk);
    pending += part.length;
    peer.write(part, () => { pending -= part.length; if (wake && pending < 4e6) { const w = wake; wake = null; w(); } });
    if (pending > 8e6) await new Promise((res) => { wake = res; });
  }
  let parsed = 0;
  await new Promise((res) => peer.write(marker, () => { parsed = performance.now(); res(); }));
  await new Promise((res) => { const look = () => rowsText().includes('@@DONE@@') ? res() : requestAnimationFrame(look); requestAnimationFrame(look); });
  const t1 = performance.now();
  const lastDrawn = rowsText().includes(gen.last);
  peer.dispose(); el.remove();
  return {ms: t1 - t0, parsedMs: parsed - t0, bytes: gen.bytes.length + marker.length, lastDrawn, cols: opts.cols, rows: opts.rows};
})().then(done, (e) => done({err: String(e)}));
)JS";

// Runs a page script that ends by calling its last argument with the result, without holding
// one WebDriver call open all along (the harness waits 60 s for a reply, and a loaded machine
// can take longer to draw 64 MiB): the script is started, then its result is polled for.
json run_polled(Harness& h, const char* script, const json& args, std::chrono::seconds limit) {
  h.execute(std::string("window.__benchResult = undefined; const a = Array.from(arguments);"
                        " a.push((r) => { window.__benchResult = r === undefined ? null : r; });"
                        " (function () {\n") +
                script + "\n}).apply(null, a);",
            args);
  if (!h.wait_for_page("window.__benchResult !== undefined", limit))
    throw std::runtime_error("a page script gave no result within " + std::to_string(limit.count()) + " s");
  return h.execute("return window.__benchResult;");
}

// Where the page's time went during the cat: the counters the page keeps under automation.
void print_road(const json& before, const json& after) {
  if (!before.is_object() || !after.is_object()) return;
  auto d = [&](const char* k) { return after.value(k, 0.0) - before.value(k, 0.0); };
  std::printf(
      "  page: %.0f pty_data events (%.0f bytes) handled in %.0f ms; %.0f other events in %.0f ms; "
      "%.0f state renders\n",
      d("ptyEvents"), d("ptyBytes"), d("ptyMs"), d("otherEvents"), d("otherMs"), d("stateRenders"));
  std::printf(
      "  page: %.0f emulator writes taking %.0f ms, waiting %.0f ms on average until parsed; %.0f acks of "
      "%.0f bytes on average\n",
      d("writes"), d("writeMs"), d("writes") > 0 ? d("parseWaitMs") / d("writes") : 0.0, d("acks"),
      d("acks") > 0 ? d("ackedBytes") / d("acks") : 0.0);
}

void cat_drawn(Harness& h, std::size_t mib) {
  fs::path file = h.root() / "home" / "cat-bench.txt";
  std::size_t lines = 0;
  std::string text = bench_text(mib << 20, &lines);
  std::ofstream(file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  last_line.pop_back();
  text.clear();
  text.shrink_to_fit();

  json road_before = h.execute("return window.__corvelRoad ? Object.assign({}, window.__corvelRoad) : null;");
  std::string r = h.execute(kCatSetup);
  if (r != "ok") throw std::runtime_error("cat setup: " + r);
  h.xdotool({"type", "--delay", "10", "cat " + file.string() + "; printf '\\100\\100DONE\\100\\100\\n'"});
  std::this_thread::sleep_for(300ms);
  h.xdotool({"key", "Return"});
  if (!h.wait_for_page("__cat.t1 > 0", std::chrono::seconds(300 + 15 * mib)))
    throw std::runtime_error(
        "the end marker was not drawn: " +
        h.execute("return {bytes: __cat.bytes, t0: __cat.t0, seen: __cat.seen, rows: __benchRowsText()};").dump());
  json st = h.execute(
      "__cat.restore(); return {bytes: __cat.bytes, chunks: __cat.chunks, ms: __cat.t1 - __cat.t0,"
      " parsedMs: __cat.parsed - __cat.t0, refused: __cat.refused || 0, frames: __cat.frames,"
      " longMs: __cat.longMs};");
  json road_after = h.execute("return window.__corvelRoad ? Object.assign({}, window.__corvelRoad) : null;");
  bool last_drawn = h.execute("return __benchRowsText().includes(arguments[0]);", json::array({last_line})) == true;
  double chunk = st["bytes"].get<double>() / std::max(1.0, st["chunks"].get<double>());
  std::this_thread::sleep_for(1s);

  install_bench_text(h);
  json peer =
      run_polled(h, kCatPeer, json::array({mib, static_cast<int>(chunk)}), std::chrono::seconds(300 + 15 * mib));
  if (!peer.is_object() || peer.contains("err")) throw std::runtime_error("peer: " + peer.dump());

  // Through the cooked terminal each line break reaches the page as CR LF.
  double expected = static_cast<double>(fs::file_size(file) + lines);
  double bytes = st["bytes"].get<double>();
  double ms = st["ms"].get<double>();
  std::printf("cat drawn in a pane: %zu MiB file, %zu lines (load average %s)\n", mib, lines, load_average().c_str());
  std::printf("  %-60s %8.1f MB/s  (%.0f bytes in %.0f ms; parsed at %.0f ms; %.0f writes of %.0f bytes on average)\n",
              "ours: Return to the end marker drawn in the pane", bytes / 1e3 / ms, bytes, ms,
              st["parsedMs"].get<double>(), st["chunks"].get<double>(), chunk);
  std::printf("  %-60s %8.1f MB/s  (%.0f bytes in %.0f ms; parsed at %.0f ms; %dx%d)\n",
              "peer: same bytes from page memory into a like emulator",
              peer["bytes"].get<double>() / 1e3 / peer["ms"].get<double>(), peer["bytes"].get<double>(),
              peer["ms"].get<double>(), peer["parsedMs"].get<double>(), peer["cols"].get<int>(),
              peer["rows"].get<int>());
  std::printf("  ours / peer: %.0f%%\n",
              100.0 * (bytes / ms) / (peer["bytes"].get<double>() / peer["ms"].get<double>()));
  std::printf(
      "  bytes given to the pane's emulator: %.0f, the cooked terminal sends %.0f for the file (%+.0f: echo, "
      "marker, prompt marks)%s\n",
      bytes, expected, bytes - expected, bytes < expected ? "  <-- OUTPUT LOST" : "");
  if (st["refused"].get<double>() > 0)
    std::printf("  <-- OUTPUT LOST: the pane's emulator refused %.0f bytes (its write buffer was full)\n",
                st["refused"].get<double>());
  std::printf("  last file line drawn above the marker: %s (peer: %s)\n", last_drawn ? "yes" : "NO",
              peer["lastDrawn"] == true ? "yes" : "NO");
  std::printf("  page frames during it: %.0f (%.1f a second), %.0f ms in frames longer than 50 ms\n",
              st["frames"].get<double>(), st["frames"].get<double>() * 1000.0 / ms, st["longMs"].get<double>());
  print_road(road_before, road_after);
  std::fflush(stdout);
}

// --- Ctrl+C during yes -------------------------------------------------------------------

constexpr const char* kInterruptSetup = R"JS(
const c = window.__cc = {t0: 0, t1: 0, echo: 0, drained: 0, armed: false, prompt: arguments[0]};
addEventListener('keydown', (e) => { if (c.armed && !c.t0 && e.ctrlKey && (e.key === 'c' || e.key === 'C')) c.t0 = performance.now(); }, true);
// When the terminal's "^C" echo reaches the pane's emulator: the way there, apart from the
// drawing of what was queued before it.
const term = __benchTerm();
const orig = term.write;
term.write = function (d, cb) {
  if (c.armed && c.t0 && !c.echo && d && typeof d !== 'string') {
    c.drained += d.length;
    for (let i = 0; i + 1 < d.length; i++) if (d[i] === 94 && d[i + 1] === 67) { c.echo = performance.now(); break; }
  }
  return orig.call(this, d, cb);
};
const check = () => { if (c.armed && c.t0 && !c.t1 && __benchLastLine() === c.prompt) { c.t1 = performance.now(); c.armed = false; } };
__benchWatch(check);
)JS";

// The drain's own pace: as many bytes of yes's lines (through the cooked terminal, "y" CR LF)
// as reached the pane between the keydown and the echo, written from page memory in the
// pane's chunk size into a like emulator, until its last line is drawn.
constexpr const char* kDrainPeer = R"JS(
const [bytes, chunk, done] = arguments;
(async () => {
  const {peer, el, rowsText} = await __benchLikeEmulator();
  const lines = Math.max(1, Math.floor(bytes / 3));
  const data = new Uint8Array(lines * 3 + 6);
  for (let i = 0; i < lines; i++) data.set([121, 13, 10], i * 3);
  data.set([68, 79, 78, 69, 13, 10], lines * 3);  // DONE
  const t0 = performance.now();
  for (let o = 0; o < data.length; o += chunk) peer.write(data.subarray(o, o + chunk));
  await new Promise((res) => { const look = () => rowsText().includes('DONE') ? res() : requestAnimationFrame(look); requestAnimationFrame(look); });
  const ms = performance.now() - t0;
  peer.dispose(); el.remove();
  return {ms, bytes: data.length};
})().then(done, (e) => done({err: String(e)}));
)JS";

// Keydown to the prompt drawn again, and (in `echo`) keydown to the "^C" echo handed to the
// pane's emulator.
std::vector<double> page_interrupts(Harness& h, const std::string& prompt, int n, std::vector<double>& echo,
                                    std::vector<double>& write_ms, std::vector<double>& drained,
                                    std::vector<double>& reply_at, std::vector<double>& flush_at) {
  h.execute(kInterruptSetup, json::array({prompt}));
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    h.xdotool({"type", "yes"});
    h.xdotool({"key", "Return"});
    if (!h.wait_for_page("__benchLastLine() === 'y'", 20s)) throw std::runtime_error("yes drew nothing");
    std::this_thread::sleep_for(1s);
    h.execute("__cc.t0 = 0; __cc.t1 = 0; __cc.echo = 0; __cc.drained = 0; __cc.armed = true;");
    h.xdotool({"key", "ctrl+c"});
    if (!h.wait_for_page("__cc.t1 > 0", 120s)) {
      std::printf("  interrupt %d: no prompt drawn within 120 s (last line %s)\n", i, last_drawn_line(h).c_str());
      continue;
    }
    ms.push_back(h.execute("return __cc.t1 - __cc.t0;").get<double>());
    echo.push_back(h.execute("return __cc.echo ? __cc.echo - __cc.t0 : -1;").get<double>());
    drained.push_back(h.execute("return __cc.drained;").get<double>());
    write_ms.push_back(
        h.execute("const R = window.__corvelRoad; return R ? R.lastWriteDoneAt - R.lastWriteAt : -1;").get<double>());
    reply_at.push_back(
        h.execute("const R = window.__corvelRoad; return R ? R.lastWriteDoneAt - __cc.t0 : -1;").get<double>());
    flush_at.push_back(
        h.execute("const R = window.__corvelRoad; return R && R.lastFlushAt >= __cc.t0 ? R.lastFlushAt - __cc.t0 : -1;")
            .get<double>());
    std::this_thread::sleep_for(300ms);
  }
  return ms;
}

void run_road(Compositing compositing, int keystrokes, std::size_t mib, int interrupts) {
  Harness h(true, {}, compositing);
  h.start_app();
  h.command("POST", "/timeouts", {{"script", 600000}});
  fs::path folder = h.root() / "home" / "proj";
  fs::create_directories(folder);
  if (std::system(("git init -q '" + folder.string() + "'").c_str()) != 0) throw std::runtime_error("git init failed");
  std::string prompt = open_workspace(h, folder);
  std::printf("  pane prompt drawn: %s\n", json(prompt).dump().c_str());
  h.execute(kObserveRows);
  install_emulator_lookup(h);
  if (h.execute("return !!__benchTerm();") != true) throw std::runtime_error("the pane's emulator was not found");
  std::printf("== compositing %s (WEBKIT_DISABLE_COMPOSITING_MODE %s; the web process composites: %s)\n",
              compositing == Compositing::On ? "on, as the product runs" : "off",
              compositing == Compositing::On ? "unset" : "=1", web_process_composites(h) ? "yes" : "no");

  if (keystrokes > 0) {
    Latency ours = page_keystrokes(h, keystrokes);
    Latency peer = raw_keystrokes((h.root() / "home").string(), keystrokes);
    std::printf("keystroke to echo drawn, %d keystrokes ('a' and BackSpace alternately) (load average %s)\n",
                keystrokes, load_average().c_str());
    std::printf("  %-60s p50 %7.2f ms   p99 %7.2f ms%s\n", "ours: X key event's keydown to the echo drawn in the pane",
                ours.p50, ours.p99, ours.lost ? ("   (" + std::to_string(ours.lost) + " not drawn)").c_str() : "");
    std::printf("  %-60s p50 %7.2f ms   p99 %7.2f ms\n", "  of which keydown to the echo handed to the emulator",
                ours.given_p50, ours.given_p99);
    std::printf("  %-60s p50 %7.2f ms   p99 %7.2f ms\n", "  keydown to the page's terminal_write call", ours.call_p50,
                ours.call_p99);
    std::printf("  %-60s p50 %7.2f ms   p99 %7.2f ms\n", "  keydown to that call's reply", ours.reply_p50,
                ours.reply_p99);
    std::printf("  %-60s p50 %7.2f ms   p99 %7.2f ms%s\n", "peer: zsh -f on a bare PTY, byte written to echo read",
                peer.p50, peer.p99, peer.lost ? ("   (" + std::to_string(peer.lost) + " without echo)").c_str() : "");
    std::fflush(stdout);
  }
  if (mib > 0) cat_drawn(h, mib);
  if (interrupts > 0) {
    h.xdotool({"type", "clear"});
    h.xdotool({"key", "Return"});
    std::this_thread::sleep_for(500ms);
    std::vector<double> echo;
    std::vector<double> write_ms;
    std::vector<double> drained;
    std::vector<double> reply_at;
    std::vector<double> flush_at;
    std::vector<double> ours = page_interrupts(h, prompt, interrupts, echo, write_ms, drained, reply_at, flush_at);
    const double drained_p50 = percentile(drained, 0.5);
    json drain_peer = run_polled(h, kDrainPeer, json::array({drained_p50, 4096}), std::chrono::seconds(600));
    std::vector<double> peer;
    {
      RawZsh z((h.root() / "home").string());
      for (int i = 0; i < interrupts; ++i) peer.push_back(z.interrupt_flood(1000));
    }
    std::printf("Ctrl+C during yes, after 1 s of flood, %d times (load average %s)\n", interrupts,
                load_average().c_str());
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms  (%zu drawn)\n", "ours: Ctrl+C keydown to the prompt drawn again",
                percentile(ours, 0.5), percentile(ours, 1.0), ours.size());
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms\n", "  of which keydown to the ^C echo handed to the emulator",
                percentile(echo, 0.5), percentile(echo, 1.0));
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms\n", "  the page's terminal_write call for the ^C, to its reply",
                percentile(write_ms, 0.5), percentile(write_ms, 1.0));
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms\n", "  keydown to that call's reply", percentile(reply_at, 0.5),
                percentile(reply_at, 1.0));
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms\n", "  keydown to the terminal's flush reaching the page",
                percentile(flush_at, 0.5), percentile(flush_at, 1.0));
    std::printf("  %-60s p50 %8.0f KB   max %8.0f KB\n", "  output handed to the emulator between keydown and echo",
                drained_p50 / 1e3, percentile(drained, 1.0) / 1e3);
    if (drain_peer.is_object() && drain_peer.contains("ms"))
      std::printf("  %-60s %8.1f ms for %.0f KB\n", "  the same lines of yes from page memory into a like emulator",
                  drain_peer["ms"].get<double>(), drain_peer["bytes"].get<double>() / 1e3);
    std::printf("  %-60s p50 %8.1f ms   max %8.1f ms\n", "peer: zsh -f on a bare PTY, ^C written to prompt read",
                percentile(peer, 0.5), percentile(peer, 1.0));
  }
  h.stop_app();
}

int run(int keystrokes, std::size_t mib, int interrupts) {
  std::printf("the page's main road in corvel-standalone (load average %s)\n", load_average().c_str());
  // The product's web view composites through GL (Mesa's software GL under Xvfb); the same road
  // is measured with compositing off after it.
  for (Compositing c : {Compositing::On, Compositing::Off}) {
    run_road(c, keystrokes, mib, interrupts);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int keystrokes = argc > 1 ? std::atoi(argv[1]) : 200;
  long mib = argc > 2 ? std::atol(argv[2]) : 64;
  int interrupts = argc > 3 ? std::atoi(argv[3]) : 10;
  if (keystrokes < 0 || mib < 0 || interrupts < 0) {
    std::fprintf(stderr, "usage: bench_page_road [keystrokes] [MiB to cat] [interrupts]\n");
    return 2;
  }
  // Caught here so that the harness's destructor ends Xvfb, the driver, the application and the
  // daemon.
  try {
    return run(keystrokes, static_cast<std::size_t>(mib), interrupts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_page_road: %s\n", e.what());
    return 1;
  }
}
