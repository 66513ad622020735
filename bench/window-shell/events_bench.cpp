// Event throughput to the page: a synthetic event source (the terminal plugin is not there
// yet) emits 4 KiB payloads from a thread of its own as fast as the shell takes them; a
// listener in the real embedded page counts what arrives. Prints MB/s delivered to the
// listener and the application's peak memory (this process, and WebKit's web process).
//
//   fast page, batched delivery (the shell)        the page keeps up
//   fast page, one evaluation per event (peer)     what the shell would do without batching
//   slow page, plain events                        the page falls behind: the queue's byte cap holds memory
//   slow page, byte stream, producer held          the same, joined into the newest undelivered event,
//                                                  with the producer waiting while the page is far behind
//
// Needs a display (run under xvfb-run). bench_shell_events [MiB per run]

#include "../support/proc_stats.hpp"

#include <corvel/shell/app.hpp>
#include <corvel/standalone/startup.hpp>

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using corvel::shell::Json;

namespace {

long rss_kib(pid_t pid) {
  return corvel::bench::status_kib(pid);
}

pid_t web_process() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto paren = s.rfind(')');
    if (paren == std::string::npos || s.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(s.substr(paren + 2));
    char st;
    pid_t ppid;
    rest >> st >> ppid;
    if (ppid == getpid()) return std::stoi(name);
  }
  return 0;
}

struct Run {
  std::string name;
  bool slow_page;
  int mode;  // 0 plain, 1 byte stream, 2 one evaluation per event
};

struct Bench {
  corvel::shell::App* app = nullptr;
  std::vector<Run> runs;
  std::size_t run = 0;
  std::size_t total_bytes;
  std::chrono::steady_clock::time_point started;
  std::atomic<long> peak_self{0}, peak_web{0}, base_self{0}, base_web{0};
  std::atomic<bool> sampling{false};
  std::thread emitter, sampler;
  std::atomic<bool> page_ready{false};
};

Bench bench;

std::string payload_text(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
  return s;
}

void start_page_side() {
  const Run& r = bench.runs[bench.run];
  std::string script = "(() => { const b = window.__CORVEL__; let bytes = 0, events = 0; const total = " +
                       std::to_string(bench.total_bytes) + "; const slow = " + (r.slow_page ? "true" : "false") +
                       ";"
                       "if (window.__benchUnlisten) window.__benchUnlisten();"
                       "b.listen('bench:data', (e) => {"
                       "  bytes += e.payload.n !== undefined ? e.payload.n : e.payload.bytes.length; events++;"
                       "  if (slow) { const t = performance.now(); while (performance.now() - t < 0.2) {} }"
                       "  if (e.payload.last) b.invoke('plugin:bench|done', {bytes, events});"
                       "}).then((u) => { window.__benchUnlisten = u; b.invoke('plugin:bench|go'); });"
                       "})();";
  (void)bench.app->eval("main", script);
}

void emit_all() {
  const Run& r = bench.runs[bench.run];
  const std::size_t chunk = 4096;
  std::string data = payload_text(chunk);
  std::size_t sent = 0;
  while (sent < bench.total_bytes) {
    bool last = sent + chunk >= bench.total_bytes;
    Json payload = {{"n", chunk}, {"data", data}, {"last", last}};
    if (r.mode == 0) {
      (void)bench.app->emit("bench:data", std::move(payload));
    } else if (r.mode == 1) {
      // A terminal's road: a byte stream the shell joins while the page is behind, with the
      // producer held once the page is far behind.
      const auto* raw = reinterpret_cast<const std::uint8_t*>(data.data());
      (void)bench.app->emit_bytes("bench:data", last ? R"({"last":true,"bytes":)" : R"({"last":false,"bytes":)",
                                  std::span(raw, data.size()), "}");
      bench.app->wait_for_room();
    } else {
      std::string script =
          "window.__CORVEL__.__dispatch([[\"bench:data\"," + corvel::shell::json_text(payload) + "]]);0";
      auto* heap = new std::string(std::move(script));
      g_main_context_invoke(
          nullptr,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<std::string*>(p);
            (void)bench.app->eval("main", std::move(*s));
            delete s;
            return G_SOURCE_REMOVE;
          },
          heap);
    }
    sent += chunk;
  }
}

void finish_run(std::size_t bytes, std::size_t events) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - bench.started).count();
  bench.sampling = false;
  if (bench.sampler.joinable()) bench.sampler.join();
  if (bench.emitter.joinable()) bench.emitter.join();
  const Run& r = bench.runs[bench.run];
  std::printf("  %-44s %7.1f MB/s %6zu deliveries  RSS growth: app %+7.1f MiB (at %5.0f), web process %+7.1f MiB\n",
              r.name.c_str(), static_cast<double>(bench.total_bytes) / 1e6 / secs, events,
              (bench.peak_self - bench.base_self) / 1024.0, bench.peak_self / 1024.0,
              (bench.peak_web - bench.base_web) / 1024.0);
  (void)bytes;
  std::fflush(stdout);
  if (++bench.run < bench.runs.size()) {
    start_page_side();
  } else {
    gtk_main_quit();
  }
}

void go() {
  bench.peak_self = bench.base_self = rss_kib(getpid());
  bench.peak_web = bench.base_web = rss_kib(web_process());
  bench.sampling = true;
  bench.sampler = std::thread([] {
    pid_t web = web_process();
    while (bench.sampling) {
      bench.peak_self = std::max(bench.peak_self.load(), rss_kib(getpid()));
      if (web) bench.peak_web = std::max(bench.peak_web.load(), rss_kib(web));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  bench.started = std::chrono::steady_clock::now();
  bench.emitter = std::thread(emit_all);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
  bench.total_bytes = mib << 20;
  bench.runs = {{"fast page, batched per loop turn (shell)", false, 0},
                {"fast page, one evaluation per event (peer)", false, 2},
                {"slow page, plain events (byte cap)", true, 0},
                {"slow page, byte stream, producer held", true, 1}};
  char tmpl[] = "/tmp/corvel-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  corvel::shell::Builder builder;
  builder.plugin(corvel::shell::PluginSpec{
      "bench",
      nullptr,
      [](corvel::shell::Host&, corvel::shell::CommandCall call, corvel::shell::Reply reply) {
        if (call.name == "ready") {
          reply.ok(nullptr);
          if (!bench.page_ready.exchange(true)) start_page_side();
          return;
        }
        if (call.name == "go") {
          reply.ok(nullptr);
          go();
          return;
        }
        if (call.name == "done") {
          reply.ok(nullptr);
          finish_run(call.args.value("bytes", std::size_t{0}), call.args.value("events", std::size_t{0}));
          return;
        }
        reply.error("unknown bench command");
      },
      {}});
  builder.setup([](corvel::shell::App& app) -> std::expected<void, std::string> {
    bench.app = &app;
    // Start once the page has rendered (it marks its root element).
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
          if (bench.page_ready) return G_SOURCE_REMOVE;
          (void)bench.app->eval("main",
                                "document.documentElement.dataset.ready === '1' && window.__CORVEL__ && "
                                "window.__CORVEL__.invoke('plugin:bench|ready')");
          return G_SOURCE_CONTINUE;
        },
        nullptr);
    return {};
  });
  auto ctx = corvel::shell::build_context_on_thread([] {
    auto c = corvel::app::generated_context(corvel::app::embedded_assets());
    for (const char* cmd : {"plugin:bench|go", "plugin:bench|done", "plugin:bench|ready"}) c.acl.grant(cmd, "main");
    return c;
  });
  auto app = builder.build(ctx);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  std::printf("event throughput to a page listener, %zu MiB of 4 KiB events per run (synthetic source)\n", mib);
  int rc = (*app)->run();
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
