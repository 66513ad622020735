// dev_ports_list with 20 real listeners of ours (processes named like developer tools),
// beside the bare lsof run that the listing starts with. The gap is the listing's own cost:
// one ps per row, the parse, the owner check and the classifier.

#include <corvel/app/dispatcher.hpp>
#include <corvel/app/ports.hpp>
#include <corvel/app/proc.hpp>

#include "support/procs.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <list>
#include <string>

using namespace corvel::app;

namespace {

constexpr int kListeners = 20;

struct Listeners {
  std::filesystem::path dir;
  std::list<fixture::Listener> all;
  Listeners() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-ports-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    const char* names[] = {"node", "vite", "python3", "ruby", "next-server"};
    for (int i = 0; i < kListeners; ++i) all.push_back(fixture::start_listener(dir, names[i % 5]));
  }
  ~Listeners() {
    all.clear();  // each child is killed and reaped
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

void BM_DevPortsList(benchmark::State& state) {
  listeners();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = dev_ports_list();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    rows = r->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_LsofAlone(benchmark::State& state) {
  listeners();
  proc::Command lsof("lsof");
  for (auto a : ports::kLsofArgs) lsof.arg(std::string(a));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = proc::run(lsof);
    if (!out.success()) {
      state.SkipWithError("lsof failed");
      return;
    }
    bytes = out.stdout_bytes.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same listing through the dispatcher, as the page calls it.
void BM_DevPortsListCommand(benchmark::State& state) {
  listeners();
  AppState app;
  for (auto _ : state) {
    auto r = invoke_and_wait("dev_ports_list", InvokeArgs(), app);
    if (!r || !r->ok) {
      state.SkipWithError("command failed");
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_LsofAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevPortsList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevPortsListCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
