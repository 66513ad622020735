// The bulk path (text runs and common CSI sequences handed over whole, OSC text copied at
// once) against the byte-at-a-time reference path, on every corpus cut at many offsets: the
// ops, and the grid fed through the grid sink's fast forms against the grid fed op by op,
// must be identical.

#include <corvel/core/grid.hpp>
#include <corvel/core/grid_sink.hpp>
#include <corvel/core/parser.hpp>

#include <gtest/gtest.h>

#include "parser_corpus.hpp"

using namespace corvel::core;

namespace {

class ListSink : public OpSink {
 public:
  std::vector<TermOp> ops;
  void on_op(TermOp&& op) override { ops.push_back(std::move(op)); }
};

// Feeds a grid through every fast form, as the pump does, and records the ops each form
// stands for (as the sink defaults spell them out).
class BulkSink : public GridSink {
 public:
  explicit BulkSink(Grid& g) : GridSink(g) {}
  std::vector<TermOp> ops;
  void on_op(TermOp&& op) override {
    grid_.apply(op);
    ops.push_back(std::move(op));
  }
  void on_print(char32_t ch) override {
    GridSink::on_print(ch);
    spelled_.on_print(ch);
  }
  void on_print_run(std::string_view run) override {
    GridSink::on_print_run(run);
    spelled_.on_print_run(run);
  }
  std::size_t on_text(std::span<const std::uint8_t> bytes) override {
    const std::size_t n = GridSink::on_text(bytes);
    EXPECT_EQ(spelled_.on_text(bytes.first(n)), n);
    return n;
  }
  void on_sgr(std::span<const std::uint16_t> params) override {
    GridSink::on_sgr(params);
    spelled_.on_sgr(params);
  }
  void on_cursor_move(const op::CursorMove& m) override {
    GridSink::on_cursor_move(m);
    spelled_.on_cursor_move(m);
  }
  void on_erase_in_line(std::uint8_t mode) override {
    GridSink::on_erase_in_line(mode);
    spelled_.on_erase_in_line(mode);
  }
  void on_erase_in_display(std::uint8_t mode) override {
    GridSink::on_erase_in_display(mode);
    spelled_.on_erase_in_display(mode);
  }

 private:
  struct Spelled : OpSink {
    std::vector<TermOp>& ops;
    explicit Spelled(std::vector<TermOp>& o) : ops(o) {}
    void on_op(TermOp&& op) override { ops.push_back(std::move(op)); }
  } spelled_{ops};
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  corpus::Rng r(seed);
  // Weighted towards the bytes that drive the state machine.
  static const char alphabet[] =
      "\x1b[];:?>0123456789 "
      "mHJKhlqsuABCDEFGSTPX@LMd`fae\x07\x08\x09\x0a\x0b\x0c\x0d\x7f\x18\x1a\\\x9c\xc3\xa9\xe4\xb8\xf0\x9f";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (r.below(3) == 0) {
      s.push_back(char(r.below(256)));
    } else {
      s.push_back(alphabet[r.below(sizeof alphabet - 1)]);
    }
  }
  return s;
}

void compare(const std::string& name, const std::string& bytes, std::uint64_t seed) {
  SCOPED_TRACE(name);
  Parser bulk;
  Parser ref;
  Grid bulk_grid({40, 120});
  Grid ref_grid({40, 120});
  BulkSink bulk_sink(bulk_grid);
  ListSink ref_sink;
  corpus::Rng r(seed);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t segment = 8 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += segment) {
    const std::size_t end = std::min(bytes.size(), at + segment);
    // Random chunk sizes from 1 to 4,096 bytes, so sequences and characters get cut everywhere.
    for (std::size_t p = at; p < end;) {
      std::size_t n = std::min<std::size_t>(end - p, 1 + r.below(r.below(4) == 0 ? 16 : 4096));
      bulk.feed(std::span(data + p, n), bulk_sink);
      p += n;
    }
    ref.feed_bytewise(std::span(data + at, end - at), ref_sink);
    ASSERT_EQ(bulk_sink.ops.size(), ref_sink.ops.size()) << "segment at " << at;
    for (std::size_t i = 0; i < ref_sink.ops.size(); ++i) {
      ASSERT_EQ(bulk_sink.ops[i], ref_sink.ops[i])
          << "op " << i << " of segment at " << at << ": " << to_debug_string(bulk_sink.ops[i]) << " vs "
          << to_debug_string(ref_sink.ops[i]);
      ref_grid.apply(ref_sink.ops[i]);
    }
    bulk_sink.ops.clear();
    ref_sink.ops.clear();
    ASSERT_EQ(bulk_grid.take_diff(), ref_grid.take_diff()) << "grid after segment at " << at;
  }
}

// Sanitizer builds check the same corpora on a shorter stretch of each: they run many times
// slower and the bytes are generated alike throughout.
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
constexpr std::size_t kCorpusBytes = 96 * 1024;
#else
constexpr std::size_t kCorpusBytes = 512 * 1024;
#endif

}  // namespace

TEST(ParserDifferential, BulkMatchesReferenceOnEveryCorpus) {
  for (const auto& c : corpus::all(kCorpusBytes)) compare(c.name, c.bytes, 7);
}

TEST(ParserDifferential, BulkMatchesReferenceOnRandomBytes) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed)
    compare("random " + std::to_string(seed), random_bytes(64 * 1024, seed), seed);
}
