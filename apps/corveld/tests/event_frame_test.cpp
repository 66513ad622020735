#include <corvel/daemon/event_frame.hpp>
#include <corvel/daemon/registry.hpp>

#include <corvel/core/grid.hpp>
#include <corvel/protocol/codec.hpp>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvel::daemon
