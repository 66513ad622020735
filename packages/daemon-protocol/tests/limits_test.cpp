// What the protocol's bounds promise: the largest screen's full diff fits one frame, and a
// Spawn's environment is bounded before it is built.
#include <corvel/core/grid.hpp>
#include <corvel/core/parser.hpp>
#include <corvel/protocol/codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace corvel::protocol {
namespace {

class GridSink final : public core::OpSink {
 public:
  explicit GridSink(core::Grid& g) : grid_(g) {}
  void on_op(core::TermOp&& op) override { grid_.apply(op); }
  void on_print_run(std::string_view run) override { grid_.apply_print_run(run); }

 private:
  core::Grid& grid_;
};

}  // namespace

// Every cell as costly as JSON can make it (true-colour foreground and background, every
// attribute, a four-byte character), the most scrollback a diff carries and a long title:
// the full-screen diff of the largest screen still fits one frame, for every shape.
TEST(ProtocolLimits, WorstFullScreenDiffOfTheLargestScreenFitsOneFrame) {
  struct Size {
    std::uint16_t rows, cols;
  };
  for (Size want : {Size{65535, 65535}, Size{65535, 1}, Size{65535, 2}, Size{2000, 80}, Size{600, 200}}) {
    auto [rows, cols] = core::clamp_terminal_size({want.rows, want.cols});
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    ASSERT_LE(std::size_t(rows) * cols, core::Grid::kMaxCells);
    core::Grid grid({rows, cols});
    core::Parser parser;
    GridSink sink(grid);
    std::string title(1024, '"');
    std::string out = "\x1b]2;" + title + "\x07\x1b[1;2;3;4;5;7;8;9m\x1b[38;2;255;255;255;48;2;255;255;255m";
    std::string line;
    for (std::uint16_t c = 0; c < cols; ++c) line += "\xf0\x9d\x90\x80";  // U+1D400, one column
    const std::size_t lines = rows + core::Grid::max_scrollback_rows(cols);
    for (std::size_t i = 0; i < lines; ++i) out += (i ? "\r\n" : "") + line;
    parser.feed(out, sink);
    core::GridDiff diff = grid.take_diff();
    ASSERT_EQ(diff.rows.size(), rows);
    auto ev = DaemonEvent::session_event(core::SessionId::new_v4(), core::event::GridDiffEv{std::move(diff)});
    ASSERT_TRUE(ev);
    const auto frame = encode_server_frame(server::Event{std::move(*ev)});
    EXPECT_LE(frame.size(), MAX_FRAME_LEN);
    std::printf("[ figure   ] worst full-screen diff at %ux%u: %zu bytes of %zu\n", rows, cols, frame.size(),
                MAX_FRAME_LEN);
  }
}

// Past either bound the decoder refuses the environment instead of building it; at the
// bounds it decodes whole.
TEST(ProtocolLimits, SpawnEnvironmentBounds) {
  auto decode_env = [](std::vector<std::pair<std::string, std::string>> env) {
    request::Spawn spawn;
    spawn.opts.cwd = "/";
    spawn.opts.rows = 24;
    spawn.opts.cols = 80;
    spawn.opts.env = std::move(env);
    spawn.opts.transcript_dir = "/t";
    auto bytes = encode_daemon_request(ClientFrame{9, spawn});
    EXPECT_TRUE(bytes);
    auto back = decode_client_frame(*bytes);
    EXPECT_TRUE(back);
    return std::get<request::Spawn>(back->request);
  };
  std::vector<std::pair<std::string, std::string>> env(kMaxSpawnEnvEntries, {"A", "1"});
  auto at_count = decode_env(env);
  EXPECT_FALSE(at_count.refusal);
  EXPECT_EQ(at_count.opts.env.size(), kMaxSpawnEnvEntries);
  EXPECT_EQ(at_count.opts.transcript_dir, "/t");
  env.emplace_back("B", "2");
  auto over_count = decode_env(env);
  EXPECT_EQ(over_count.refusal, "environment has 4097 entries; at most 4096 are accepted");
  EXPECT_TRUE(over_count.opts.env.empty());

  auto at_bytes = decode_env({{"N", std::string(kMaxSpawnEnvBytes - 1, 'v')}});
  EXPECT_FALSE(at_bytes.refusal);
  auto over_bytes = decode_env({{"N", std::string(kMaxSpawnEnvBytes - 1, 'v')}, {"M", ""}});
  EXPECT_EQ(over_bytes.refusal, "environment holds more than 1048576 bytes of names and values");
  EXPECT_TRUE(over_bytes.opts.env.empty());
}

}  // namespace corvel::protocol
