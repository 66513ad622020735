// What the page receives for each kind of session event, byte for byte, on both roads: the
// in-process sessions' relay and the daemon's frames. The expected lines were recorded from
// the plugin as it was before either road changed; a change to either road that alters one
// byte the page sees fails here. CORVEL_RECORD_PAGE_EVENTS=1 writes the file anew.

#include <corvel/core/json.hpp>
#include <corvel/plugin/event_router.hpp>
#include <corvel/plugin/proxy.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvel::plugin {
namespace {

namespace fs = std::filesystem;
using namespace core;

const fs::path kGoldenFile = CORVEL_PAGE_EVENTS_GOLDEN;

// Records what a page would be handed, as the window shell hands it: a value as its JSON text,
// JSON text as it is, a byte stream as head, the bytes as an array, tail (and the form it takes
// when bytes are dropped in its place), with the key a newer event replaces an older one by.
class PageTextHost : public shell::Host {
 public:
  std::expected<void, std::string> emit(std::string_view event, Json payload) override {
    return record(event, "value", shell::json_text(payload));
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event, Json payload) override {
    return emit(event, std::move(payload));
  }
  std::expected<void, std::string> emit_json_text(std::string_view event, std::string payload,
                                                  std::string_view replaces) override {
    return record(event, "text replaces=" + std::string(replaces), std::move(payload));
  }
  std::expected<void, std::string> emit_bytes(std::string_view event, std::string_view head,
                                              std::span<const std::uint8_t> bytes, std::string_view tail,
                                              std::string_view skip_tail) override {
    std::string text(head);
    append_json_byte_array(text, bytes);
    text += tail;
    std::string skipped = std::string(head) + "7" + std::string(skip_tail);
    return record(event, "bytes skipped=" + skipped, std::move(text));
  }
  fs::path resource_dir() const override { return {}; }
  fs::path data_dir() const override { return {}; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  shell::ManagedState& state() override { return state_; }

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::expected<void, std::string> record(std::string_view event, const std::string& how, std::string text) {
    std::lock_guard lk(mu_);
    lines_.push_back("live " + std::string(event) + " " + how + "\n  " + text);
    return {};
  }
  shell::ManagedState state_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

const SessionId kLive = *SessionId::parse("11111111-2222-4333-8444-555555555555");
const SessionId kBuffered = *SessionId::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
const Uuid kBlockId = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kRunId = *Uuid::parse("99999999-8888-4777-8666-555555555555");

GridDiff page_diff(bool snapshot) {
  GridDiff d;
  d.seq = snapshot ? 8 : 7;
  d.cursor = {1, 2, true, CursorStyle::Bar};
  d.size = {24, 80};
  d.title = snapshot ? std::optional<std::string>("t\x01") : std::nullopt;
  d.snapshot = snapshot;
  d.scrolled_rows = -2;
  d.rows.push_back(RowDiff{0,
                           {Cell{U'"', CellColor::indexed(0), CellColor::rgb(1, 2, 3), 5},
                            Cell{U'\u00e9', CellColor::default_color(), CellColor::default_color(), 0}}});
  d.scrollback_appended.push_back({Cell{U'\\', {}, {}, 0}});
  return d;
}

CommandBlock page_block(bool finished) {
  CommandBlock b;
  b.id = kBlockId;
  b.session_id = kLive;
  b.command = "printf 'a;b' \xC0";
  b.cwd = "/tmp";
  b.started_at_ms = 1700000000000;
  b.prompt_row = 3;
  if (finished) {
    b.ended_at_ms = 1700000000123;
    b.exit_code = -1;
    b.output_start_row = 4;
    b.output_end_row = 5;
  }
  return b;
}

AgentRun page_run(bool finished) {
  AgentRun r;
  r.id = kRunId;
  r.session_id = kLive;
  r.block_id = kBlockId;
  r.kind = finished ? AgentKind::CursorAgent : AgentKind::Claude;
  r.command = "claude";
  r.cwd = "/w";
  r.started_at_ms = 5;
  r.transcript_path = "/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log";
  if (finished) {
    r.branch = "main";
    r.ended_at_ms = 9;
    r.exit_code = 2;
  }
  return r;
}

// One event of every kind, and one the page never sees (a path that is not UTF-8).
std::vector<SessionEvent> page_events(std::optional<std::int32_t> exit_code) {
  CommandBlock bad_path = page_block(false);
  bad_path.cwd = "/tmp/\xFF";
  std::vector<SessionEvent> out;
  out.emplace_back(event::PtyData{{'h', 'i', 0, 27, 255}});
  out.emplace_back(event::TitleChanged{"a/\"b\"\\\n\x1f\u00e9 x\xff"});
  out.emplace_back(event::GridDiffEv{page_diff(false)});
  out.emplace_back(event::Bell{});
  out.emplace_back(event::BlockStarted{page_block(false)});
  out.emplace_back(event::BlockStarted{bad_path});
  out.emplace_back(event::PtyData{{'o', 'k'}});
  out.emplace_back(event::BlockFinished{page_block(true)});
  out.emplace_back(event::AgentRunStarted{page_run(false)});
  out.emplace_back(event::AgentRunFinished{page_run(true)});
  out.emplace_back(event::GridDiffEv{page_diff(true)});
  out.emplace_back(event::OutputFlushed{});
  out.emplace_back(event::OutputSkipped{12345});
  out.emplace_back(event::PtyData{});
  out.emplace_back(event::Exited{exit_code});
  return out;
}

// The in-process road: the events go through the relay of a local session, as its shell's
// reader hands them over.
void feed_local(EventRouter& router, const SessionId& id, std::vector<SessionEvent> events) {
  auto [tx, rx] = unbounded_channel<SessionEvent>();
  for (auto& ev : events) ASSERT_TRUE(tx.send(std::move(ev)));
  tx.reset();
  // The relay holds the router by its owner's pointer; this one outlives the call.
  relay_session_events(std::shared_ptr<EventRouter>(&router, [](EventRouter*) {}), std::make_shared<LocalSessions>(),
                       std::make_shared<Routes>(), id, std::move(rx));
}

// The daemon road: each event as the daemon's frame carries it.
void feed_daemon(EventRouter& router, const SessionId& id, std::vector<SessionEvent> events) {
  for (const auto& ev : events)
    if (auto text = event_to_json_text(ev)) router.emit_daemon_text(id, *text);
  router.end_of_stream(id);
}

using Feed = void (*)(EventRouter&, const SessionId&, std::vector<SessionEvent>);

// A session the page listens to live, then one whose events wait for its subscription.
std::vector<std::string> page_lines(Feed feed) {
  PageTextHost host;
  EventRouter router(&host);
  router.begin_buffering(kLive);
  EXPECT_TRUE(router.subscribe(kLive).empty());
  feed(router, kLive, page_events(-15));
  std::vector<std::string> lines = host.lines();

  router.begin_buffering(kBuffered);
  feed(router, kBuffered, page_events(std::nullopt));
  EXPECT_EQ(host.lines().size(), lines.size()) << "a session nobody subscribed to sent nothing live";
  for (const Json& ev : router.subscribe(kBuffered)) lines.push_back("backlog\n  " + shell::json_text(ev));
  return lines;
}

std::vector<std::string> golden_lines() {
  std::ifstream in(kGoldenFile);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("  ") && !out.empty())
      out.back() += "\n" + line;
    else
      out.push_back(line);
  }
  return out;
}

TEST(PageEvents, BothRoadsGiveThePageTheRecordedJson) {
  const std::vector<std::string> local = page_lines(feed_local);
  if (const char* record = std::getenv("CORVEL_RECORD_PAGE_EVENTS"); record && std::string(record) == "1") {
    fs::create_directories(kGoldenFile.parent_path());
    std::ofstream out(kGoldenFile);
    for (const auto& line : local) out << line << "\n";
  }
  const std::vector<std::string> golden = golden_lines();
  ASSERT_FALSE(golden.empty()) << "no recorded lines in " << kGoldenFile;
  for (auto [name, feed] : {std::pair{"local", Feed{feed_local}}, std::pair{"daemon", Feed{feed_daemon}}}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> got = name == std::string("local") ? local : page_lines(feed);
    ASSERT_EQ(got.size(), golden.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], golden[i]) << "line " << i;
  }
}

}  // namespace
}  // namespace corvel::plugin
