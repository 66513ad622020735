#include <corvel/daemon/event_frame.hpp>
#include <corvel/daemon/registry.hpp>

#include <corvel/core/grid.hpp>
#include <corvel/core/grid_sink.hpp>
#include <corvel/core/parser.hpp>
#include <corvel/protocol/codec.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvel::daemon {
namespace {

protocol::Bytes reference_frame(const core::SessionId& id, const core::SessionEvent& ev) {
  auto de = protocol::DaemonEvent::session_event(id, ev);
  EXPECT_TRUE(de.has_value());
  return protocol::encode_server_frame(protocol::server::Event{std::move(*de)});
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) {
  return {s.begin(), s.end()};
}

// The frame built in place is the codec's frame byte for byte, across the JSON lengths whose
// varint takes one, two and three bytes, and it decodes back to the same event.
TEST(EventFrame, SameBytesAsTheCodec) {
  const core::SessionId id = core::SessionId::new_v4();
  core::Grid grid({24, 80});
  core::CommandBlock block;
  block.cwd = "/tmp/répertoire";
  block.command = "echo \"hi\"\n";
  const std::vector<core::SessionEvent> events = {
      core::event::PtyData{{}},
      core::event::PtyData{{'a'}},
      core::event::PtyData{std::vector<std::uint8_t>(30, 'x')},    // JSON just under 128 bytes
      core::event::PtyData{std::vector<std::uint8_t>(100, 200)},   // two-byte length
      core::event::PtyData{std::vector<std::uint8_t>(4096, 255)},  // three-byte length
      core::event::GridDiffEv{grid.take_diff()},
      core::event::BlockStarted{block},
      core::event::TitleChanged{"tïtle \x01"},
      core::event::Exited{std::nullopt},
  };
  for (const auto& ev : events) {
    auto f = EventFrame::encode(id, ev);
    ASSERT_TRUE(f.has_value());
    const protocol::Bytes want = reference_frame(id, ev);
    ASSERT_EQ(bytes_of(f->payload()), want) << "event " << ev.index();
    EXPECT_EQ(f->size(), want.size());
    auto back = protocol::decode_daemon_reply(f->payload());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<protocol::server::Event>(*back).event, *protocol::DaemonEvent::session_event(id, ev));
  }

  const std::string json = R"({"type":"output_skipped","bytes":12})";
  EXPECT_EQ(bytes_of(EventFrame::of_json(id, json).payload()),
            protocol::encode_server_frame(protocol::server::Event{protocol::DaemonEvent{id, json}}));
}

// The daemon's notice of output a slow reader skipped: its exact text, across the counts.
TEST(EventFrame, SkippedOutputNoticeText) {
  const core::SessionId id = core::SessionId::new_v4();
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, R"({"type":"output_skipped","bytes":0})"},
      {12, R"({"type":"output_skipped","bytes":12})"},
      {18446744073709551615u, R"({"type":"output_skipped","bytes":18446744073709551615})"},
  };
  for (const auto& [bytes, json] : cases) {
    const EncodedEvent ev = output_skipped_event(id, bytes);
    EXPECT_EQ(ev.session, id);
    EXPECT_EQ(bytes_of(ev.frame->payload()),
              protocol::encode_server_frame(protocol::server::Event{protocol::DaemonEvent{id, json}}))
        << json;
  }
}

TEST(EventFrame, InvalidPathFailsAsTheEventTextDoes) {
  core::CommandBlock block;
  block.cwd = "/tmp/\xff";
  const core::SessionEvent ev = core::event::BlockFinished{block};
  auto f = EventFrame::encode(core::SessionId::new_v4(), ev);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), protocol::DaemonEvent::session_event(core::SessionId::new_v4(), ev).error());
}

// --- wire goldens ----------------------------------------------------------------------------
//
// The frames of a fixed set of events, byte for byte, against a file recorded from an earlier
// writer: the output road's encoders may be rewritten for speed, but what a client receives
// may not change by a byte. CORVEL_RECORD_GOLDENS=1 writes the file anew instead of comparing.

const core::SessionId kGoldenSession = *core::SessionId::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");

// A screen drawn by the real parser: wide characters (and a wide one cut by the edge),
// combining marks, every kind of colour and the attributes SGR sets.
core::GridDiff parsed_screen_diff() {
  core::Grid grid({6, 20});
  core::Parser parser;
  core::GridSink sink(grid);
  const std::string_view input =
      "\x1b[1;3;4;5;7;8;9mstyled\x1b[0m plain\r\n"
      "\xe4\xb8\xad\xe6\x96\x87 wide \xf0\x9f\x98\x80!\r\n"
      "\x1b[31;42mix\x1b[38;5;200;48;5;17mix\x1b[38;2;1;2;3;48;2;250;128;0mrgb\x1b[39;49m def\r\n"
      "\x1b[2;21;53mdim\x1b[0m e\xcc\x81 \"q\" \\ \x7f\r\n"
      "0123456789012345678\xe4\xb8\xad\r\n"
      "\x1b]0;t\xc3\xaftle \"x\"\x07tail";
  parser.feed(input, sink);
  return grid.take_diff();
}

// Cells built by hand: every indexed colour, the rgb extremes, each attribute bit alone and
// all together, and characters that need escaping or are no scalar value at all.
core::GridDiff built_cells_diff() {
  core::GridDiff d;
  d.seq = 300;
  d.size = {3, 256};
  d.cursor = {2, 255, false, core::CursorStyle::Underline};
  d.scrolled_rows = 2;
  core::RowDiff indexed{0, {}};
  for (int n = 0; n < 256; ++n) {
    const auto c = static_cast<std::uint8_t>(n);
    indexed.cells.push_back(core::Cell{static_cast<char32_t>(0x20 + n % 95), core::CellColor::indexed(c),
                                       core::CellColor::indexed(static_cast<std::uint8_t>(255 - n)),
                                       static_cast<std::uint16_t>(n)});
  }
  d.rows.push_back(std::move(indexed));
  core::RowDiff rgb{1, {}};
  const std::uint8_t levels[] = {0, 1, 9, 10, 99, 100, 128, 254, 255};
  for (std::uint8_t r : levels)
    for (std::uint8_t g : levels)
      rgb.cells.push_back(core::Cell{U'x', core::CellColor::rgb(r, g, static_cast<std::uint8_t>(r ^ g)),
                                     core::CellColor::rgb(g, static_cast<std::uint8_t>(255 - r), r), 0});
  d.rows.push_back(std::move(rgb));
  core::RowDiff odd{2, {}};
  const char32_t chars[] = {0,         U'\t',     U'"',    U'\\',  U'/',   0x7f,   0x80,     0xa0,
                            U'\u00e9', U'\u4e2d', 0x1f600, 0xd800, 0xdfff, 0xfffd, 0x10ffff, 0x110000};
  std::uint16_t attrs = 1;
  for (char32_t ch : chars) {
    odd.cells.push_back(core::Cell{ch, core::CellColor::default_color(), core::CellColor::default_color(), attrs});
    attrs = static_cast<std::uint16_t>(attrs << 1);
  }
  odd.cells.push_back(core::Cell{U'a', {}, {}, 65535});
  odd.cells.push_back(core::Cell{U'b', {}, {}, 9999});
  odd.cells.push_back(core::Cell{U'c', {}, {}, 10000});
  d.rows.push_back(std::move(odd));
  d.scrollback_appended.push_back({core::Cell{U'\u4e2d', core::CellColor::indexed(7), {}, 1}, core::Cell{}});
  d.scrollback_appended.push_back({});
  d.title = "t\x01\xe9";  // not UTF-8: decoded lossily
  return d;
}

std::vector<std::pair<std::string, EventFrame>> golden_frames() {
  std::vector<std::pair<std::string, EventFrame>> out;
  auto add = [&](std::string name, const core::SessionEvent& ev) {
    auto f = EventFrame::encode(kGoldenSession, ev);
    EXPECT_TRUE(f.has_value()) << name;
    if (f) out.emplace_back(std::move(name), std::move(*f));
  };
  std::vector<std::uint8_t> every(256);
  for (int i = 0; i < 256; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  add("pty_data every byte", core::event::PtyData{every});
  std::vector<std::uint8_t> reversed(every.rbegin(), every.rend());
  add("pty_data every byte reversed", core::event::PtyData{reversed});
  add("pty_data empty", core::event::PtyData{{}});
  add("pty_data one", core::event::PtyData{{7}});
  std::vector<std::uint8_t> large;
  for (int i = 0; i < 4096; ++i) large.push_back(static_cast<std::uint8_t>((i * 37) % 256));
  add("pty_data read-sized", core::event::PtyData{large});
  add("grid_diff parsed screen", core::event::GridDiffEv{parsed_screen_diff()});
  add("grid_diff built cells", core::event::GridDiffEv{built_cells_diff()});
  core::Grid blank({24, 80});
  add("grid_diff blank snapshot", core::event::GridDiffEv{blank.take_diff()});
  add("title_changed", core::event::TitleChanged{"caf\u00e9 \"x\" \x1b"});
  add("output_flushed", core::event::OutputFlushed{});
  add("bell", core::event::Bell{});
  add("exited code", core::event::Exited{0});
  add("exited none", core::event::Exited{std::nullopt});
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{18446744073709551615u}})
    out.emplace_back("output_skipped " + std::to_string(n), *output_skipped_event(kGoldenSession, n).frame);
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(kHexDigits[b >> 4]);
    s.push_back(kHexDigits[b & 15]);
  }
  return s;
}

// One line a frame: its name, the frame head before the JSON in hex, and the JSON itself
// (which never holds a raw line break).
std::string golden_line(const std::string& name, const EventFrame& f) {
  const auto payload = f.payload();
  // Kind, event kind, the id's length and its 16 bytes, then the JSON's length as a varint.
  std::size_t json_at = 3 + 16;
  while (json_at < payload.size() && (payload[json_at] & 0x80)) ++json_at;
  ++json_at;
  const auto json = payload.subspan(json_at);
  return name + "\t" + hex_of(payload.first(json_at)) + "\t" + std::string(json.begin(), json.end()) + "\n";
}

TEST(EventFrame, WireBytesMatchTheRecordedGoldens) {
  const std::filesystem::path file = std::filesystem::path(CORVELD_GOLDEN_DIR) / "event_frames.txt";
  std::string text;
  for (const auto& [name, f] : golden_frames()) text += golden_line(name, f);
  if (const char* rec = std::getenv("CORVEL_RECORD_GOLDENS"); rec && std::string_view(rec) == "1") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    GTEST_SKIP() << "recorded " << file;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file at " << file;
  std::stringstream want;
  want << in.rdbuf();
  std::istringstream got_lines(text), want_lines(want.str());
  std::string got_line, want_line;
  int line = 0;
  while (std::getline(want_lines, want_line)) {
    ++line;
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "frame " << line << " missing";
    EXPECT_EQ(got_line, want_line) << "frame " << line;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "more frames than recorded";
  EXPECT_EQ(text, want.str());
}

}  // namespace
}  // namespace corvel::daemon
