/*
 * Pins the JSON that session events turn into on two roads: the daemon's text, with keys in
 * declared order, and the application's value, whose dump has them ascending. Small builders make
 * blocks, runs and grid diffs with unset, set and extreme values; goldens() pairs them with both
 * expected texts, and the writer tests and the JSON check loop over that one table. The pty_data
 * tests feed the fast reader good and broken texts, the long ones judged by exact_pty_data_bytes.
 * The remaining tests cover error wording and the reader of spawn options.
 */
#include <corvel/core/json.hpp>
#include <corvel/testkit/pty_data_form.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <random>

using namespace corvel::core;
using nlohmann::json;

namespace {

// The ids are dereferenced without a check during static initialization, so their texts must stay
// ones that parse accepts. The goldens spell them out again, and the error text test repeats kSid,
// so a change here has to be made there too.
const SessionId kSid = *SessionId::parse("11111111-2222-4333-8444-555555555555");
const Uuid kBlockId = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kRunId = *Uuid::parse("99999999-8888-4777-8666-555555555555");

// The end time, exit code and both output rows are not assigned, and the goldens expect null for
// them. block_all_set and block_limits start from this block, so a field changed here can change
// their goldens as well.
CommandBlock block_all_null() {
  CommandBlock b;
  b.id = kBlockId;
  b.session_id = kSid;
  b.command = "";
  b.cwd = "/tmp";
  b.started_at_ms = 0;
  b.prompt_row = 3;
  return b;
}

// Fills the four fields the base leaves unset. Their values differ from one another, so two
// swapped fields would show in the golden. The single quotes and the semicolon in the command need
// no escape in JSON and must come out as they are.
CommandBlock block_all_set() {
  CommandBlock b = block_all_null();
  b.command = "printf 'a;b'";
  b.ended_at_ms = 1700000000123;
  b.exit_code = -1;
  b.output_start_row = 4;
  b.output_end_row = 5;
  return b;
}

// Branch, end time and exit code stay unset for the null form. The transcript path also shows that
// slashes are written plain, not as `\/`.
AgentRun run_all_null() {
  AgentRun r;
  r.id = kRunId;
  r.session_id = kSid;
  r.block_id = kBlockId;
  r.kind = AgentKind::Claude;
  r.command = "claude";
  r.cwd = "/w";
  r.started_at_ms = 5;
  r.transcript_path = "/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log";
  return r;
}

// The kind changes while the command stays "claude", so the golden shows that the written kind
// comes from the field and not from the command.
AgentRun run_all_set() {
  AgentRun r = run_all_null();
  r.kind = AgentKind::CursorAgent;
  r.branch = "main";
  r.ended_at_ms = 9;
  r.exit_code = 2;
  return r;
}

// Rows, scrollback, title and snapshot keep their defaults, expected as [], [], null and false.
// The first two cursor numbers are row and column, in that order, and size is written as the pair
// [24,80], not as an object.
GridDiff diff_small() {
  GridDiff d;
  d.seq = 7;
  d.cursor = {1, 2, true, CursorStyle::Bar};
  d.size = {24, 80};
  d.scrolled_rows = -2;
  return d;
}

GridDiff diff_cells() {
  GridDiff d = diff_small();
  d.title = "t\x01";
  d.snapshot = true;
  d.rows.push_back(RowDiff{0,
                           {Cell{U'"', CellColor::indexed(0), CellColor::rgb(1, 2, 3), 5},
                            Cell{U'\u00e9', CellColor::default_color(), CellColor::default_color(), 0}}});
  // A scrollback line is a bare list of cells without a row number, hence `[[{...}]]` in the
  // golden. The two `{}` colours must come out the same as default_color().
  d.scrollback_appended.push_back({Cell{U'\\', {}, {}, 0}});
  return d;
}

CommandBlock block_limits() {
  CommandBlock b = block_all_null();
  // The literal is split because a hex escape takes in each hex digit that follows, and `b` is
  // one: unsplit, `\xC0b` would be a single escape. The stray byte 0xC0 is not UTF-8, and the
  // golden has U+FFFD in its place.
  b.command =
      "a\xC0"
      "b";
  b.started_at_ms = std::numeric_limits<std::int64_t>::min();
  b.ended_at_ms = std::numeric_limits<std::int64_t>::max();
  b.exit_code = std::numeric_limits<std::int32_t>::min();
  b.prompt_row = std::numeric_limits<std::uint64_t>::max();
  b.output_start_row = 0;
  // One below the maximum, 18446744073709551614, next to a prompt_row at the maximum itself. A
  // double cannot tell the two apart, so a writer that went through floating point would fail
  // here. The start row of 0 must likewise stay a number and not turn into null.
  b.output_end_row = std::numeric_limits<std::uint64_t>::max() - 1;
  return b;
}

AgentRun run_limits() {
  AgentRun r = run_all_null();
  r.kind = AgentKind::Other;
  r.command = "\xFF";
  // The first two bytes of a three-byte character with the last one missing. The golden has a
  // single U+FFFD for the pair, not one for each byte.
  r.branch = "b\xE2\x82";
  r.started_at_ms = -1;
  // Zero is a set value and must be written as 0; only an unset end time becomes null. The empty
  // transcript path below is likewise written as "".
  r.ended_at_ms = 0;
  r.exit_code = std::numeric_limits<std::int32_t>::max();
  r.transcript_path = "";
  return r;
}

GridDiff diff_limits() {
  GridDiff d;
  d.seq = std::numeric_limits<std::uint64_t>::max();
  d.cursor = {std::numeric_limits<std::uint32_t>::max(), 0, false, CursorStyle::Block};
  d.size = {65535, 1};
  d.title = "";
  d.scrolled_rows = std::numeric_limits<std::int32_t>::min();
  // 0xD800 is a surrogate, which has no UTF-8 form, so the cell's character is expected as U+FFFD.
  // Row, colour parts and attrs sit at the top of their ranges.
  d.rows.push_back(RowDiff{std::numeric_limits<std::uint32_t>::max(),
                           {Cell{char32_t{0xD800}, CellColor::rgb(255, 0, 128), CellColor::indexed(255), 65535}}});
  // Adds one line without cells, expected as `[[]]`; with nothing appended it would be `[]`.
  d.scrollback_appended.push_back({});
  return d;
}

// One event with its text on each road. The two texts hold the same data and differ only in key
// order, in nested objects too; the order of array elements is the same in both.
struct Golden {
  const char* name;
  SessionEvent ev;
  const char* daemon;  // declared key order
  const char* app;     // ascending key order
};

const std::string kRunPath = R"("/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log")";

std::vector<Golden> goldens() {
  return {
      {"bell", event::Bell{}, R"({"type":"bell"})", R"({"type":"bell"})"},
      {"output flushed", event::OutputFlushed{}, R"({"type":"output_flushed"})", R"({"type":"output_flushed"})"},
      {"exited null", event::Exited{}, R"({"type":"exited","code":null})", R"({"code":null,"type":"exited"})"},
      {"exited code", event::Exited{-15}, R"({"type":"exited","code":-15})", R"({"code":-15,"type":"exited"})"},
      {"pty_data", event::PtyData{{0, 27, 255}}, R"({"type":"pty_data","bytes":[0,27,255]})",
       R"({"bytes":[0,27,255],"type":"pty_data"})"},
      {"title", event::TitleChanged{"a/\"b\"\\\n\x1f\u00e9"},
       "{\"type\":\"title_changed\",\"title\":\"a/\\\"b\\\"\\\\\\n\\u001f\u00e9\"}",
       "{\"title\":\"a/\\\"b\\\"\\\\\\n\\u001f\u00e9\",\"type\":\"title_changed\"}"},
      {"diff no rows", event::GridDiffEv{diff_small()},
       R"({"type":"grid_diff","diff":{"seq":7,"rows":[],"scrollback_appended":[],"cursor":{"row":1,"col":2,"visible":true,"style":"Bar"},"size":[24,80],"title":null,"snapshot":false,"scrolled_rows":-2}})",
       R"({"diff":{"cursor":{"col":2,"row":1,"style":"Bar","visible":true},"rows":[],"scrollback_appended":[],"scrolled_rows":-2,"seq":7,"size":[24,80],"snapshot":false,"title":null},"type":"grid_diff"})"},
      {"diff cells", event::GridDiffEv{diff_cells()},
       "{\"type\":\"grid_diff\",\"diff\":{\"seq\":7,\"rows\":[{\"row\":0,\"cells\":[{\"ch\":\"\\\"\",\"fg\":{\"type\":"
       "\"indexed\",\"n\":0},\"bg\":{\"type\":\"rgb\",\"r\":1,\"g\":2,\"b\":3},\"attrs\":5},{\"ch\":\"\u00e9\",\"fg\":{"
       "\"type\":\"default\"},\"bg\":{\"type\":\"default\"},\"attrs\":0}]}],\"scrollback_appended\":[[{\"ch\":\"\\\\\","
       "\"fg\":{\"type\":\"default\"},\"bg\":{\"type\":\"default\"},\"attrs\":0}]],\"cursor\":{\"row\":1,\"col\":2,"
       "\"visible\":true,\"style\":\"Bar\"},\"size\":[24,80],\"title\":\"t\\u0001\",\"snapshot\":true,\"scrolled_"
       "rows\":-2}}",
       "{\"diff\":{\"cursor\":{\"col\":2,\"row\":1,\"style\":\"Bar\",\"visible\":true},\"rows\":[{\"cells\":[{"
       "\"attrs\":5,\"bg\":{\"b\":3,\"g\":2,\"r\":1,\"type\":\"rgb\"},\"ch\":\"\\\"\",\"fg\":{\"n\":0,\"type\":"
       "\"indexed\"}},{\"attrs\":0,\"bg\":{\"type\":\"default\"},\"ch\":\"\u00e9\",\"fg\":{\"type\":\"default\"}}],"
       "\"row\":0}],\"scrollback_appended\":[[{\"attrs\":0,\"bg\":{\"type\":\"default\"},\"ch\":\"\\\\\",\"fg\":{"
       "\"type\":\"default\"}}]],\"scrolled_rows\":-2,\"seq\":7,\"size\":[24,80],\"snapshot\":true,\"title\":"
       "\"t\\u0001\"},\"type\":\"grid_diff\"}"},
      {"block null", event::BlockStarted{block_all_null()},
       R"({"type":"block_started","block":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","session_id":"11111111-2222-4333-8444-555555555555","command":"","cwd":"/tmp","started_at_ms":0,"ended_at_ms":null,"exit_code":null,"prompt_row":3,"output_start_row":null,"output_end_row":null}})",
       R"({"block":{"command":"","cwd":"/tmp","ended_at_ms":null,"exit_code":null,"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","output_end_row":null,"output_start_row":null,"prompt_row":3,"session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":0},"type":"block_started"})"},
      {"block set", event::BlockFinished{block_all_set()},
       R"({"type":"block_finished","block":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","session_id":"11111111-2222-4333-8444-555555555555","command":"printf 'a;b'","cwd":"/tmp","started_at_ms":0,"ended_at_ms":1700000000123,"exit_code":-1,"prompt_row":3,"output_start_row":4,"output_end_row":5}})",
       R"({"block":{"command":"printf 'a;b'","cwd":"/tmp","ended_at_ms":1700000000123,"exit_code":-1,"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","output_end_row":5,"output_start_row":4,"prompt_row":3,"session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":0},"type":"block_finished"})"},
      {"run null", event::AgentRunStarted{run_all_null()},
       R"({"type":"agent_run_started","run":{"id":"99999999-8888-4777-8666-555555555555","session_id":"11111111-2222-4333-8444-555555555555","block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","kind":"Claude","command":"claude","cwd":"/w","branch":null,"started_at_ms":5,"ended_at_ms":null,"exit_code":null,"transcript_path":"/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log"}})",
       R"({"run":{"block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","branch":null,"command":"claude","cwd":"/w","ended_at_ms":null,"exit_code":null,"id":"99999999-8888-4777-8666-555555555555","kind":"Claude","session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":5,"transcript_path":"/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log"},"type":"agent_run_started"})"},
      {"run set", event::AgentRunFinished{run_all_set()},
       R"({"type":"agent_run_finished","run":{"id":"99999999-8888-4777-8666-555555555555","session_id":"11111111-2222-4333-8444-555555555555","block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","kind":"CursorAgent","command":"claude","cwd":"/w","branch":"main","started_at_ms":5,"ended_at_ms":9,"exit_code":2,"transcript_path":"/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log"}})",
       R"({"run":{"block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","branch":"main","command":"claude","cwd":"/w","ended_at_ms":9,"exit_code":2,"id":"99999999-8888-4777-8666-555555555555","kind":"CursorAgent","session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":5,"transcript_path":"/w/.corvel/transcripts/99999999-8888-4777-8666-555555555555.log"},"type":"agent_run_finished"})"},
      // Number limits and text the writers repair: the bytes both roads write for them.
      {"block limits", event::BlockFinished{block_limits()},
       R"({"type":"block_finished","block":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","session_id":"11111111-2222-4333-8444-555555555555","command":"a�b","cwd":"/tmp","started_at_ms":-9223372036854775808,"ended_at_ms":9223372036854775807,"exit_code":-2147483648,"prompt_row":18446744073709551615,"output_start_row":0,"output_end_row":18446744073709551614}})",
       R"({"block":{"command":"a�b","cwd":"/tmp","ended_at_ms":9223372036854775807,"exit_code":-2147483648,"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","output_end_row":18446744073709551614,"output_start_row":0,"prompt_row":18446744073709551615,"session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":-9223372036854775808},"type":"block_finished"})"},
      {"run limits", event::AgentRunFinished{run_limits()},
       R"({"type":"agent_run_finished","run":{"id":"99999999-8888-4777-8666-555555555555","session_id":"11111111-2222-4333-8444-555555555555","block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","kind":"Other","command":"�","cwd":"/w","branch":"b�","started_at_ms":-1,"ended_at_ms":0,"exit_code":2147483647,"transcript_path":""}})",
       R"({"run":{"block_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","branch":"b�","command":"�","cwd":"/w","ended_at_ms":0,"exit_code":2147483647,"id":"99999999-8888-4777-8666-555555555555","kind":"Other","session_id":"11111111-2222-4333-8444-555555555555","started_at_ms":-1,"transcript_path":""},"type":"agent_run_finished"})"},
      {"exited min", event::Exited{-2147483647 - 1}, R"({"type":"exited","code":-2147483648})",
       R"({"code":-2147483648,"type":"exited"})"},
      {"output skipped", event::OutputSkipped{12345}, R"({"type":"output_skipped","bytes":12345})",
       R"({"bytes":12345,"type":"output_skipped"})"},
      {"output skipped max", event::OutputSkipped{18446744073709551615u},
       R"({"type":"output_skipped","bytes":18446744073709551615})",
       R"({"bytes":18446744073709551615,"type":"output_skipped"})"},
      {"pty_data empty", event::PtyData{}, R"({"type":"pty_data","bytes":[]})", R"({"bytes":[],"type":"pty_data"})"},
      {"title repaired", event::TitleChanged{"x\xff"}, "{\"type\":\"title_changed\",\"title\":\"x\xef\xbf\xbd\"}",
       "{\"title\":\"x\xef\xbf\xbd\",\"type\":\"title_changed\"}"},
      {"diff limits", event::GridDiffEv{diff_limits()},
       R"({"type":"grid_diff","diff":{"seq":18446744073709551615,"rows":[{"row":4294967295,"cells":[{"ch":"�","fg":{"type":"rgb","r":255,"g":0,"b":128},"bg":{"type":"indexed","n":255},"attrs":65535}]}],"scrollback_appended":[[]],"cursor":{"row":4294967295,"col":0,"visible":false,"style":"Block"},"size":[65535,1],"title":"","snapshot":false,"scrolled_rows":-2147483648}})", R"({"diff":{"cursor":{"col":0,"row":4294967295,"style":"Block","visible":false},"rows":[{"cells":[{"attrs":65535,"bg":{"n":255,"type":"indexed"},"ch":"�","fg":{"b":128,"g":0,"r":255,"type":"rgb"}}],"row":4294967295}],"scrollback_appended":[[]],"scrolled_rows":-2147483648,"seq":18446744073709551615,"size":[65535,1],"snapshot":false,"title":""},"type":"grid_diff"})"},
  };
}

}  // namespace

// The comparison is byte for byte, so key order and spacing count as much as the values. A failed
// write ends the test, as there is no text to dereference, while a wrong text is reported and the
// loop goes on to the next event.
TEST(EventJson, DaemonRoadGoldens) {
  for (const auto& g : goldens()) {
    auto text = event_to_json_text(g.ev);
    ASSERT_TRUE(text) << g.name;
    EXPECT_EQ(*text, g.daemon) << g.name;
  }
}

// nlohmann::json keeps object keys sorted, which gives the ascending order at each level. Its
// plain dump throws on invalid UTF-8, so the cases with stray bytes pass only if the text was
// repaired while the value was built.
TEST(EventJson, ApplicationRoadGoldens) {
  for (const auto& g : goldens()) {
    auto value = event_to_json_value(g.ev);
    ASSERT_TRUE(value) << g.name;
    EXPECT_EQ(value->dump(), g.app) << g.name;
    // The daemon's text parsed into a value is what the application hands on too.
    EXPECT_EQ(json::parse(g.daemon).dump(), g.app) << g.name;
  }
}

// Paths are held to a stricter rule than other text: a stray byte in a command or title is
// replaced by U+FFFD, but in a path it makes the whole event fail, since a repaired path would
// name a different one.
TEST(EventJson, InvalidPathFailsWholeEvent) {
  CommandBlock b = block_all_null();
  b.cwd = "/tmp/\xFF";
  std::string out = "prefix";
  auto r = append_event_json(out, event::BlockStarted{b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  // The caller's buffer must be as it was before the call. Half an event left behind the prefix
  // would spoil whatever is appended next.
  EXPECT_EQ(out, "prefix");
  AgentRun run = run_all_null();
  // The same rule for the transcript path, this time on the application road; only the refusal is
  // checked here, not its wording.
  run.transcript_path = "\xC0";
  EXPECT_FALSE(event_to_json_value(event::AgentRunFinished{run}));
}

// Each kind of error puts its own prefix before the detail it was given. The session id is shown
// wrapped in `SessionId(...)`, not as the bare UUID.
TEST(CoreErrorText, DisplayForms) {
  EXPECT_EQ(CoreError::pty_spawn("openpty: x").to_string(), "pty spawn failed: openpty: x");
  EXPECT_EQ(CoreError::session_not_found(kSid).to_string(),
            "session not found: SessionId(11111111-2222-4333-8444-555555555555)");
  EXPECT_EQ(CoreError::io("Broken pipe (os error 32)").to_string(), "io: Broken pipe (os error 32)");
  EXPECT_EQ(CoreError::other("kill: y").to_string(), "other: kill: y");
  // Built from the number alone: the system's message and the number must take the same form as
  // the detail passed in by hand for the broken pipe above. ENOENT is 2 on Linux and macOS.
  EXPECT_EQ(CoreError::io_errno(ENOENT).to_string(), "io: No such file or directory (os error 2)");
}

// Sets what the reader tolerates against what it refuses. A null shell and an unknown key pass, a
// null env does not. Rows must be an integer from 0 to 65535: 65536 is one too many, and 24.0 is
// refused because JSON with a decimal point parses as floating point, even when the value is
// whole.
TEST(SpawnOptsReader, AcceptsAndRefuses) {
  const std::string base = R"("cwd":"/tmp","rows":24,"cols":80,"transcript_dir":"/tmp/t")";
  // The body is the inside of an object without its braces, so a case can add fields to `base` by
  // plain concatenation; the loop puts the braces on.
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;  // must appear in the error
  } cases[] = {
      {base, true, ""},
      {base + R"(,"shell":null)", true, ""},
      {base + R"(,"shell":"/bin/bash","zdotdir":"/z","env":[["A","1"],["B",""]],"extra":1)", true, ""},
      {base + R"(,"env":null)", false, "`env`"},
      {base + R"(,"env":[["A"]])", false, "`env`"},
      {base + R"(,"env":[["A",1]])", false, "`env`"},
      {base + R"(,"shell":5)", false, "`shell`"},
      {base + R"(,"zdotdir":true)", false, "`zdotdir`"},
      {R"("cwd":"/tmp","rows":65536,"cols":80,"transcript_dir":"/t")", false, "`rows`"},
      {R"("cwd":"/tmp","rows":-1,"cols":80,"transcript_dir":"/t")", false, "`rows`"},
      {R"("cwd":"/tmp","rows":24.0,"cols":80,"transcript_dir":"/t")", false, "`rows`"},
      {R"("cwd":"/tmp","rows":24,"cols":"80","transcript_dir":"/t")", false, "`cols`"},
      {R"("cwd":"/tmp","rows":24,"cols":80)", false, "missing field `transcript_dir`"},
      {R"("rows":24,"cols":80,"transcript_dir":"/t")", false, "missing field `cwd`"},
      {R"("cwd":7,"rows":24,"cols":80,"transcript_dir":"/t")", false, "`cwd`"},
  };
  for (const auto& c : cases) {
    auto r = spawn_opts_from_json(json::parse("{" + c.body + "}"));
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // error() may be called only on a result without a value. With `!r` in the condition, a case
    // that was wrongly accepted is reported by the check above and its error is not touched.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The table only tells accepted from refused; here each value is checked to have landed in its
  // own field.
  auto r = spawn_opts_from_json(json::parse("{" + base + R"(,"shell":"/bin/bash","zdotdir":"/z","env":[["A","1"]]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cwd, "/tmp");
  EXPECT_EQ(r->rows, 24);
  EXPECT_EQ(r->cols, 80);
  EXPECT_EQ(r->shell, "/bin/bash");
  EXPECT_EQ(r->zdotdir, "/z");
  EXPECT_EQ(r->transcript_dir, "/tmp/t");
  ASSERT_EQ(r->env.size(), 1u);
  EXPECT_EQ(r->env[0], (std::pair<std::string, std::string>{"A", "1"}));
  // A null shell has to read as no shell at all, not as an empty string, and a missing env as an
  // empty list.
  auto none = spawn_opts_from_json(json::parse("{" + base + R"(,"shell":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->shell);
  EXPECT_TRUE(none->env.empty());
  // Valid JSON that is not an object is refused through the result, without an exception.
  EXPECT_FALSE(spawn_opts_from_json(json::parse("[1]")));
}

// nlohmann::json stores a string without looking at its bytes and checks UTF-8 only in dump, which
// by default throws. The reader's messages quote the offending value, so a stray byte must come
// out replaced in the message and not end in an exception.
TEST(SpawnOptsReader, TextThatIsNotUtf8IsNamedNotThrown) {
  const std::string not_utf8 = "a\xff";
  const std::string replaced = "\"a\xef\xbf\xbd\"";  // U+FFFD in place of the stray byte
  // The spawn options' reader went through the throwing dump before.
  json opts = {{"cwd", "/tmp"}, {"rows", not_utf8}, {"cols", 80}, {"transcript_dir", "/t"}};
  // Declared ahead of the calls because the value is assigned inside ASSERT_NO_THROW and read
  // after it.
  std::expected<SpawnOpts, std::string> r;
  ASSERT_NO_THROW(r = spawn_opts_from_json(opts));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid type for `rows`: string " + replaced + ", expected u16");
  // Here the text is the whole document and not a field, so the message has no field name and asks
  // for the struct.
  ASSERT_NO_THROW(r = spawn_opts_from_json(json(not_utf8)));
  EXPECT_EQ(r.error(), "invalid type: string " + replaced + ", expected struct SpawnOpts");
}

// Three lists: empty, a lone zero and all 256 values. They take the writer through no number, one
// number without a comma, and numbers of one, two and three digits in a single text.
TEST(PtyDataText, EveryByteRoundTripsThroughTheDaemonRoad) {
  std::vector<std::uint8_t> all;
  // Counts down from 255 to 0, so a byte's value differs from its position and a reader that
  // returned the index would be caught.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}, all}) {
    auto text = event_to_json_text(event::PtyData{bytes});
    ASSERT_TRUE(text);
    // The fast writer agrees with a general JSON writer.
    EXPECT_EQ(json::parse(*text)["bytes"].dump(), json(bytes).dump());
    // The reader appends to its output, so what was there before must still stand in front of the
    // bytes.
    std::string back = "keep";
    ASSERT_TRUE(read_daemon_pty_data(*text, back)) << *text;
    EXPECT_EQ(back, "keep" + std::string(bytes.begin(), bytes.end()));
  }
}

// Some of these are good JSON, such as swapped keys, an extra key or a space before a comma;
// others, such as `[01]` and `[1,]`, are not JSON at all. The fast reader has to answer false for
// both sorts. In 1000 and 2550 the first three digits still fit a byte and only the fourth makes
// the number too large.
TEST(PtyDataText, AnythingButTheExactFormIsLeftToTheGeneralReader) {
  for (const char* text : {
           R"({"type":"pty_data","bytes":[256]})",
           R"({"type":"pty_data","bytes":[01]})",
           R"({"type":"pty_data","bytes":[1,]})",
           R"({"type":"pty_data","bytes":[,1]})",
           R"({"type":"pty_data","bytes":[1 ,2]})",
           R"({"type":"pty_data","bytes":[-1]})",
           R"({"type":"pty_data","bytes":[1]} )",
           R"({"bytes":[1],"type":"pty_data"})",
           R"({"type":"pty_data","bytes":[1],"x":0})",
           R"({"type":"bell"})",
           R"({"type":"pty_data","bytes":[99999999999]})",
           R"({"type":"pty_data","bytes":[1000]})",
           R"({"type":"pty_data","bytes":[2550]})",
           R"({"type":"pty_data","bytes":[00]})",
           R"({"type":"pty_data","bytes":[1,,2]})",
           R"({"type":"pty_data","bytes":[7,1x]})",
       }) {
    // A refusal must leave the output untouched even when it comes late: in `[7,1x]` the 7 is
    // already complete when the x turns up.
    std::string out = "keep";
    EXPECT_FALSE(read_daemon_pty_data(text, out)) << text;
    EXPECT_EQ(out, "keep") << text;
  }
}

// Holds the fast reader to the slow answer for one text, both in whether it accepts and in what it
// appends. For a refused text value_or gives "", so the output must still be just "keep". A failed
// ASSERT leaves only this helper; the loop that called it carries on.
void expect_reads_as_canonical(const std::string& text) {
  std::string out = "keep";
  const bool ok = read_daemon_pty_data(text, out);
  const auto want = corvel::testkit::exact_pty_data_bytes(text);
  ASSERT_EQ(ok, want.has_value()) << text;
  EXPECT_EQ(out, "keep" + want.value_or("")) << text;
}

TEST(PtyDataText, LongTextsAreReadOrRefusedAsTheExactFormSays) {
  // Long enough to be read many characters at a time, and every length up to there, so the
  // numbers fall on every place where one such step ends and the next begins.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes;
  // The text is checked before the next byte is added, so the lists run from 0 to 89 bytes. The
  // generator has a fixed seed and is used through `%` instead of a library distribution, whose
  // results may differ between standard libraries.
  for (int n = 0; n < 90; ++n) {
    const std::string text = *event_to_json_text(event::PtyData{bytes});
    expect_reads_as_canonical(text);
    bytes.push_back(static_cast<std::uint8_t>(rng() % 256));
  }
  // Every character of a long text replaced in turn by each of these, and by pairs of them at
  // random: a number too large, too long, with a leading zero, empty, or broken by another
  // character must be refused wherever it falls.
  const std::string base = *event_to_json_text(event::PtyData{std::vector<std::uint8_t>{
      255, 0, 25, 200, 9, 100, 10, 1, 99, 250, 3, 255, 0, 0, 199, 42, 7, 128, 56, 255, 1, 2, 250, 0, 17, 254, 33}});
  // Digits give other numbers, some still valid; the rest misplace a separator, a sign or the
  // closing bracket, or bring in a foreign character.
  const std::string swaps = "0123456789, -x]";
  // Bounds the part between the brackets. The text ends in `]}`, so size() - 2 is the index of
  // `]`, which the loops below leave alone. With bytes [7] the text has 31 characters, first is
  // 28, the 7, and last is 29.
  const std::size_t first = base.find('[') + 1, last = base.size() - 2;
  // Both answers occur. In the leading 255, a first digit of 1 gives 155, which is accepted, and 9
  // gives 955, which is refused. Erasing a comma joins its neighbours: 255,0 becomes 2550, too
  // large, 0,25 becomes 025, a leading zero, and 10,1 becomes 101, which is fine.
  for (std::size_t i = first; i < last; ++i) {
    for (char c : swaps) {
      std::string t = base;
      t[i] = c;
      expect_reads_as_canonical(t);
      t.erase(i, 1);
      expect_reads_as_canonical(t);
    }
  }
  for (int k = 0; k < 1000; ++k) {
    std::string t = base;
    // Both draws may hit the same place, and then the second one stands. Since C++17 the right
    // side of an assignment is evaluated first, so the two calls to rng keep their order and the
    // texts are the same with each compiler.
    for (int j = 0; j < 2; ++j) t[first + rng() % (last - first)] = swaps[rng() % swaps.size()];
    expect_reads_as_canonical(t);
  }
}

// Uses the expected texts, not fresh output; DaemonRoadGoldens is what ties them to the writer.
// Only acceptance is tested here, including the 64-bit limits and the repaired strings.
TEST(JsonCheck, PassesEveryDaemonEvent) {
  // Every event the daemon writes passes.
  for (const auto& g : goldens()) EXPECT_TRUE(is_json_text(g.daemon)) << g.name;
}
