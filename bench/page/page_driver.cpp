/*
 * Steers the application's page by running script in it through the Harness and by sending X
 * input, and reads back what the terminal has drawn. open_workspace comes first: it leaves one
 * pane with its prompt drawn, which the row readers and the emulator lookup then work on. The two
 * install functions put helpers on the page's window object, so they are gone after a page load
 * and must run again. Steps that cannot be completed while opening throw std::runtime_error.
 */
#include "page_driver.hpp"

#include "../support/proc_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace corvel::bench {

using corvel::e2e::read_text;
using corvel::e2e::wait_for;

// An expression without a return, so callers can put "return " before it or chain .join after it.
// It matches the rows of every pane and so relies on a single one being open.
const char* kRows = "Array.from(document.querySelectorAll('[data-pane-id] .xterm-rows > div'), r => r.textContent)";

namespace {

// The 62 characters stand twice because a line takes up to 30 + 89 = 119 of them.
constexpr const char* kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

void click_button(Harness& h, const std::string& text) {
  // Finding and clicking happen in one expression, so the page cannot replace the button in
  // between. The text is dumped as JSON to become a quoted script literal.
  if (!h.wait_for_page("(() => { const b = Array.from(document.querySelectorAll('button')).find(b => !b.disabled && "
                       "b.textContent.includes(" +
                       json(text).dump() + ")); if (b) b.click(); return !!b; })()"))
    throw std::runtime_error("no button " + text);
}

}  // namespace

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  // -1 marks a figure without samples, which a real duration cannot be mistaken for.
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

std::string load_average() {
  std::string l = read_text("/proc/loadavg");
  // Cuts at the third space: "0.52 0.58 0.59 1/467 12345" gives "0.52 0.58 0.59".
  auto cut = l.find(' ', l.find(' ', l.find(' ') + 1) + 1);
  return l.substr(0, cut);
}

std::vector<std::string> rows(Harness& h) {
  json r = h.execute(std::string("return ") + kRows + ";");
  std::vector<std::string> out;
  if (r.is_array())
    for (const auto& s : r) out.push_back(s.get<std::string>());
  return out;
}

std::string last_drawn_line(Harness& h) {
  auto r = rows(h);
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    std::string s = *it;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\xa0')) s.pop_back();
    if (!s.empty()) return s;
  }
  return {};
}

std::string open_workspace(Harness& h, const fs::path& folder) {
  // The answer must be in place before the click that opens the picker.
  h.answer_dialog({{"open", folder.string()}});
  if (!h.wait_for_page("!!document.querySelector('[aria-label=\"Open workspace\"]')"))
    throw std::runtime_error("no Open workspace button");
  h.execute("document.querySelector('[aria-label=\"Open workspace\"]').click();");
  click_button(h, "Open From Folder");
  if (!h.wait_for_page("document.querySelectorAll('[data-pane-id] .xterm-rows').length === 1"))
    throw std::runtime_error("no pane");
  if (!h.wait_for_page(std::string(kRows) + ".join('').trim().length > 0", std::chrono::seconds(30)))
    throw std::runtime_error("no prompt drawn");
  // The prompt is the last thing drawn once nothing changes for a while.
  std::string prompt, prev;
  // Two equal, non-empty readings in a row end the wait. Its result is not checked: after 10 s the
  // steps below go on with whatever is drawn.
  wait_for(
      [&] {
        prev = prompt;
        prompt = last_drawn_line(h);
        return !prompt.empty() && prompt == prev;
      },
      std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (h.xdotool({"mousemove", "900", "450", "click", "1"}) != 0) throw std::runtime_error("xdotool failed");
  return last_drawn_line(h);
}

// Whether the application's web process composites: its threaded compositor's thread is there
// (and Mesa's llvmpipe threads beside it under Xvfb) only then.
bool web_process_composites(Harness& h) {
  auto app = h.app_pid();
  if (!app) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // The digit test comes first because std::stoi throws on names such as "self". Linux cuts comm
    // to 15 characters, hence the name without its last letter.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || parent_pid(std::stoi(name)) != *app ||
        !read_text(e.path() / "comm").starts_with("WebKitWebProces"))
      continue;
    for (const auto& t : fs::directory_iterator(e.path() / "task", ec))
      if (read_text(t.path() / "comm").find("Compositor") != std::string::npos) return true;
  }
  return false;
}

void install_emulator_lookup(Harness& h) {
  h.execute(R"JS(
window.__benchTerm = () => {
  // The page's own hook under automation; the walk through the views below is for a page
  // built before it.
  const pane = document.querySelector('[data-pane-id]');
  if (window.__corvelDebug && pane) return window.__corvelDebug.terminalOf(pane.getAttribute('data-pane-id'));
  const host = document.querySelector('[data-pane-id] .xterm');
  for (let el = host; el; el = el.parentElement) {
    const k = Object.keys(el).find((k) => k.startsWith('__reactFiber$'));
    if (!k) continue;
    for (let f = el[k]; f; f = f.return) {
      for (let s = f.memoizedState; s && typeof s === 'object' && 'next' in s; s = s.next) {
        const v = s.memoizedState;
        if (v && typeof v === 'object' && v.current && v.current.term && typeof v.current.term.write === 'function')
          return v.current.term;
      }
    }
  }
  return null;
};
)JS");
}

// Whole lines are added until the size is reached, so the text can run over: for 100 bytes, lines
// of 41, 42 and 43 make 126. A size of 0 gives an empty text and 0 lines.
std::string bench_text(std::size_t bytes, std::size_t* lines) {
  std::string out;
  out.reserve(bytes + 256);
  std::size_t i = 0;
  char num[16];
  while (out.size() < bytes) {
    std::snprintf(num, sizeof num, "L%08zu ", i);
    out += num;
    out.append(kAlphabet, 30 + i % 90);
    out.push_back('\n');
    ++i;
  }
  if (lines) *lines = i;
  return out;
}

void install_bench_text(Harness& h) {
  // The same lines as bench_text, as the page receives them through a cooked terminal (CR LF).
  h.execute(std::string("const A = ") + json(kAlphabet).dump() + R"JS(;
window.__benchText = (bytes) => {
  const parts = []; let n = 0, i = 0, file = 0;
  while (file < bytes) {
    const s = 'L' + String(i).padStart(8, '0') + ' ' + A.slice(0, 30 + i % 90);
    parts.push(s); file += s.length + 1; n += s.length + 2; i++;
  }
  const out = new Uint8Array(n); let at = 0;
  for (const s of parts) {
    for (let k = 0; k < s.length; k++) out[at++] = s.charCodeAt(k);
    out[at++] = 13; out[at++] = 10;
  }
  return {bytes: out, lines: i, last: parts[parts.length - 1]};
};
)JS");
}

}  // namespace corvel::bench
