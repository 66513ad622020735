// Throughput of the output parser alone, parser + grid (40 x 120) and libvterm (screen layer,
// fed in 4,096-byte chunks) on the same generated corpora, in one binary; then take_diff plus
// the daemon-road JSON of a full screen of coloured text. A summary with our ratio to libvterm
// follows Google Benchmark's own table.

#include <corvel/core/grid.hpp>
#include <corvel/core/grid_sink.hpp>
#include <corvel/core/json.hpp>
#include <corvel/core/parser.hpp>

#include <benchmark/benchmark.h>

extern "C" {
#include <vterm.h>
}

#include "../../packages/core/src/text_scan.hpp"
#include "parser_corpus.hpp"

#include <cstdio>
#include <map>
#include <string>

using namespace corvel::core;

namespace {

// Every contender is fed in pieces of this size, so call overhead weighs on them alike.
constexpr std::size_t kChunk = 4096;
constexpr std::uint16_t kRows = 40;
constexpr std::uint16_t kCols = 120;

// Built on the first call, which main makes while registering, so generating the text falls
// outside the timed loops.
const std::vector<corpus::Named>& corpora() {
  static const std::vector<corpus::Named> all = corpus::all();
  return all;
}

// Does next to nothing per operation, which leaves mostly the parser's own cost in the figure. `n`
// is no count of operations: a run adds its length, an erase its mode and a decoded character its
// code point. It gives the callbacks a result that depends on the input, so they cannot be
// optimised away.
class CountSink final : public OpSink {
 public:
  std::size_t n = 0;
  void on_op(TermOp&& op) override {
    benchmark::DoNotOptimize(op);
    ++n;
  }
  void on_print(char32_t ch) override {
    benchmark::DoNotOptimize(ch);
    ++n;
  }
  void on_print_run(std::string_view run) override { n += run.size(); }
  // What a sink must do at least with text: find where it ends.
  std::size_t on_text(std::span<const std::uint8_t> bytes) override {
    const std::size_t taken = text::split_text(
        bytes.data(), bytes.data() + bytes.size(), [&](const std::uint8_t*, std::size_t k) { n += k; },
        [&](std::uint8_t) { ++n; }, [&](char32_t ch) { n += ch; });
    return taken;
  }
  void on_sgr(std::span<const std::uint16_t> params) override { n += params.size(); }
  void on_cursor_move(const op::CursorMove& m) override { n += std::size_t(m.row.value_or(-1)); }
  void on_erase_in_line(std::uint8_t mode) override { n += mode; }
  void on_erase_in_display(std::uint8_t mode) override { n += mode; }
};

// Parser and sink outlive the iterations, so their construction is not timed and each pass starts
// in the state the previous one left. `substr` shortens the last piece: 10,000 bytes go in as
// 4,096, 4,096 and 1,808.
void BM_Parser(benchmark::State& state, std::size_t which) {
  const std::string& bytes = corpora()[which].bytes;
  Parser parser;
  CountSink sink;
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) parser.feed(std::string_view(bytes).substr(i, kChunk), sink);
    benchmark::DoNotOptimize(sink.n);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

// The op-list form (one Print per character), the pump's plain road.
void BM_ParserOps(benchmark::State& state, std::size_t which) {
  const std::string& bytes = corpora()[which].bytes;
  Parser parser;
  std::vector<TermOp> ops;
  // Room for a whole piece of plain ASCII at one Print per character. `clear` keeps the capacity,
  // so the loop measures filling the list rather than allocating it.
  ops.reserve(kChunk);
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) {
      ops.clear();
      parser.feed(std::string_view(bytes).substr(i, kChunk), ops);
      benchmark::DoNotOptimize(ops.data());
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

// The same pieces as the parser-only run, now applied to one grid that keeps its contents between
// passes. No diff is taken here; that cost is measured separately.
void BM_ParserGrid(benchmark::State& state, std::size_t which) {
  const std::string& bytes = corpora()[which].bytes;
  Parser parser;
  Grid grid({kRows, kCols});
  GridSink sink(grid);
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += kChunk) parser.feed(std::string_view(bytes).substr(i, kChunk), sink);
    benchmark::DoNotOptimize(grid.cursor_row());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

void BM_Libvterm(benchmark::State& state, std::size_t which) {
  const std::string& bytes = corpora()[which].bytes;
  VTerm* vt = vterm_new(kRows, kCols);
  // libvterm treats input as 8-bit characters unless UTF-8 is switched on, and would then do
  // different work on multi-byte text.
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  // The screen layer has to be reset before its first input. Having obtained it, libvterm also
  // maintains screen cells, which makes its work comparable to parser plus grid.
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (std::size_t i = 0; i < bytes.size(); i += kChunk)
      vterm_input_write(vt, bytes.data() + i, std::min(kChunk, bytes.size() - i));
  }
  vterm_free(vt);
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

// A full 40 x 120 screen of coloured text, every row dirty: take_diff, then the JSON text the
// daemon sends.
void BM_DiffJson(benchmark::State& state) {
  // Filled once, before timing, and never diffed itself: the loop works on copies, because taking
  // a diff from this grid would leave later iterations without a full dirty screen.
  Grid base({kRows, kCols});
  {
    Parser p;
    GridSink sink(base);
    std::string screen;
    corpus::Rng r(9);
    for (int row = 0; row < kRows; ++row) {
      // Cursor positions count from 1, so row 0 becomes ESC[1;1H. Placing each row explicitly
      // avoids depending on the wrap after column 120.
      screen += "\x1b[" + std::to_string(row + 1) + ";1H";
      for (int col = 0; col < kCols; ++col) {
        // New colours every fourth column give 120 / 4 = 30 changes a row, 1,200 over the 40 rows.
        if (col % 4 == 0)
          screen += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + ";" +
                    std::to_string(r.below(256)) + ";48;5;" + std::to_string(r.below(256)) + "m";
        screen.push_back(char('!' + r.below(90)));
      }
    }
    p.feed(screen, sink);
  }
  std::string json;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The copy is kept out of the measured time; only the diff and its JSON count.
    state.PauseTiming();
    Grid g = base;  // every row still dirty
    state.ResumeTiming();
    GridDiff d = g.take_diff();
    // The append function adds to the string, so it is emptied first; its allocation is reused
    // from the second iteration on.
    json.clear();
    append_grid_diff_json(json, d);
    bytes += json.size();
    benchmark::DoNotOptimize(json.data());
  }
  // Here the bytes are JSON produced, not terminal input consumed, and one item is one whole diff.
  // The `json_bytes` counter holds the size of the last text alone.
  state.SetBytesProcessed(std::int64_t(bytes));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.counters["json_bytes"] = double(json.size());
}

// Collects bytes/s per benchmark name for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  std::map<std::string, double> items;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Aggregate rows such as mean and median are passed over. When a benchmark is repeated under
      // one name, the last repetition's figure stands.
      if (r.run_type != Run::RT_Iteration) continue;
      auto b = r.counters.find("bytes_per_second");
      if (b != r.counters.end()) rate[r.benchmark_name()] = b->second;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) items[r.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The names built here are the keys the summary looks up later, so prefix and corpus name must
  // match in both places. The index, not the text, is handed to each benchmark.
  for (std::size_t i = 0; i < corpora().size(); ++i) {
    const std::string n = corpora()[i].name;
    benchmark::RegisterBenchmark(("parser/" + n).c_str(), BM_Parser, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parser_ops/" + n).c_str(), BM_ParserOps, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("parser_grid/" + n).c_str(), BM_ParserGrid, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libvterm/" + n).c_str(), BM_Libvterm, i)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("diff_json/full_screen_40x120", BM_DiffJson)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-9s %12s %12s %14s %12s %8s\n", "corpus", "parser MB/s", "ops MB/s", "parser+grid", "libvterm",
              "ratio");
  for (const auto& c : corpora()) {
    const std::string n = c.name;
    auto get = [&](const std::string& k) {
      // A benchmark left out by a command-line filter has no entry and reads as 0. Rates are in
      // decimal megabytes, so 250,000,000 bytes/s prints as 250.
      auto it = reporter.rate.find(k);
      return it == reporter.rate.end() ? 0.0 : it->second / 1e6;
    };
    const double ours = get("parser_grid/" + n);
    const double peer = get("libvterm/" + n);
    // A row needs parser+grid or libvterm; a run filtered to the parser alone prints none.
    if (ours == 0 && peer == 0) continue;
    // The ratio is above 1 when parser+grid is faster: 300 against 100 MB/s prints 3.0x. Without a
    // libvterm figure it prints 0.0x instead of dividing by zero.
    std::printf("%-9s %12.0f %12.0f %14.0f %12.1f %7.1fx\n", n.c_str(), get("parser/" + n), get("parser_ops/" + n),
                ours, peer, peer > 0 ? ours / peer : 0.0);
  }
  auto d = reporter.items.find("diff_json/full_screen_40x120");
  if (d != reporter.items.end())
    std::printf("diff+json full 40x120 screen: %.0f diffs/s, %.0f MB/s of JSON\n", d->second,
                reporter.rate["diff_json/full_screen_40x120"] / 1e6);
  benchmark::Shutdown();
  return 0;
}
