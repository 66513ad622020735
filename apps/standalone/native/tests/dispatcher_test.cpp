// Name matching, parameter readers and reply writing of the command dispatcher.

#include <corvel/app/agent_runs.hpp>
#include <corvel/app/args.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/workspaces.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "support/test_env.hpp"

using namespace corvel::app;
using nlohmann::json;

namespace {

// These tests run the command layer inside the test process, from the command name through the
// argument readers to the reply text. A name is matched first, then the command looks up its
// state, then ArgReader takes typed values out of InvokeArgs, and the outcome becomes an
// InvokeReply holding JSON text. Expected argument errors are built with the same
// invalid_arg_error the library offers, so the tables spell out just the detail part; one check
// further down fixes the wording of the prefix.
std::string err(std::string_view cmd, std::string_view key, std::string_view detail) {
  return invalid_arg_error(cmd, key, detail);
}

}  // namespace

TEST(Dispatcher, NamesMatchExactlyAndOthersAreNotHandled) {
  fixture::TempEnv env;
  // No database is opened on this state, which the second half of the test depends on.
  AppState state;
  for (std::string_view name :
       {"DB_app_state_get", "db_app_state_get ", " db_app_state_get", "plugin:corvel|db_app_state_get",
        "db_app_state_ge", "db_app_state_gex", "git_Status", "git_statu", "scrollback_sav", "", "db_workspaces_lis"}) {
    bool replied = false;
    // A refused name has to return false and leave the callback alone, so that a caller can still
    // pass the command on or answer it. The names differ from real ones by case, a space, a
    // prefix, or one letter more or less.
    bool handled =
        app_invoke_handler(name, InvokeArgs::from_json_text("{}"), state, [&](InvokeReply) { replied = true; });
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(replied) << name;
  }
  // Every served name is handled; without a database the db_ commands answer the missing-state
  // error and the scrollback commands run (and fail on their own argument).
  for (std::string_view name :
       {"db_workspaces_list", "db_workspace_upsert", "db_workspace_upsert_from_dialog", "db_workspace_touch",
        "db_workspace_rename", "db_workspace_delete", "db_agent_run_insert", "db_agent_run_finish",
        "db_agent_runs_for_workspace", "db_attachment_insert", "db_app_state_get", "db_app_state_set"}) {
    // The arguments are empty as well, yet the error is about the state: the database is looked up
    // before any argument is read.
    auto r = fixture::call(state, name, "{}");
    EXPECT_EQ(r, error_reply(missing_state_error(name, "db"))) << name;
  }
  // The same state is no obstacle here. The command gets as far as its own argument and fails on
  // the absent paneId.
  auto r = fixture::call(state, "scrollback_load", "{}");
  EXPECT_EQ(r, error_reply(err("scrollback_load", "paneId", missing_key_detail("scrollback_load", "paneId"))));
  // The loop above uses this function on the expected side, so the wording itself is fixed here
  // once.
  EXPECT_EQ(missing_state_error("db_app_state_get", "db"),
            "state not managed for field `db` on command `db_app_state_get`");
}

TEST(ArgReader, KindsAcceptAndRefuseAsTabled) {
  // Turns any reader's result into one string so that a single table can hold all kinds. The
  // requires test picks out results that wrap an optional, where an empty one becomes "ok:none";
  // other values are dumped as JSON.
  auto show = [](auto r) -> std::string {
    if (!r) return r.error();
    if constexpr (requires { r->has_value(); }) {
      if (!r->has_value()) return "ok:none";
      return "ok:" + json(**r).dump();
    } else {
      return "ok:" + json(*r).dump();
    }
  };
  const std::string c = "cmd";
  // Built once because an absent key and arguments that are not an object give the same error.
  auto missing = err(c, "k", missing_key_detail(c, "k"));
  auto text = [&](const ArgReader& a) { return show(a.text("k")); };
  auto opt_text = [&](const ArgReader& a) { return show(a.opt_text("k")); };
  auto u64 = [&](const ArgReader& a) { return show(a.u64("k")); };
  auto opt_u64 = [&](const ArgReader& a) { return show(a.opt_u64("k")); };
  auto u32 = [&](const ArgReader& a) { return show(a.u32("k")); };
  auto u16 = [&](const ArgReader& a) { return show(a.u16("k")); };
  auto i64 = [&](const ArgReader& a) { return show(a.i64("k")); };
  auto opt_i32 = [&](const ArgReader& a) { return show(a.opt_i32("k")); };
  auto texts = [&](const ArgReader& a) { return show(a.text_list("k")); };
  auto bytes = [&](const ArgReader& a) { return show(a.byte_list("k")); };
  // One row is the argument text, the reader to apply to key "k" and the string that show() should
  // return.
  struct Row {
    std::string args;
    std::function<std::string(const ArgReader&)> read;
    std::string expected;
  };
  // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
  // range: for u16, "1" is the first and 65536, one above the largest, the second. 1e3 is refused
  // although it is whole, because it parses as floating point, and it is printed as 1000.0. A null
  // is none for the optional readers, but for the required ones a type error, not a missing key.
  // In lists the error names the offending element, not the list.
  std::vector<Row> rows{
      {R"({"k":"a","other":1})", text, "ok:\"a\""},
      {R"({"k":"a","k":"b"})", text, "ok:\"b\""},  // a repeated key: the later value, as JSON parsers do
      {R"({})", text, missing},
      {R"([1,2])", text, missing},  // not an object: every key is absent
      {R"({"k":null})", text, err(c, "k", "invalid type: null, expected a string")},
      {R"({"k":5})", text, err(c, "k", "invalid type: integer `5`, expected a string")},
      {R"({"k":true})", text, err(c, "k", "invalid type: boolean `true`, expected a string")},
      {R"({"k":{}})", text, err(c, "k", "invalid type: map, expected a string")},
      {R"({})", opt_text, "ok:none"},
      {R"({"k":null})", opt_text, "ok:none"},
      {R"({"k":[]})", opt_text, err(c, "k", "invalid type: sequence, expected a string")},
      {R"({"k":18446744073709551615})", u64, "ok:18446744073709551615"},
      {R"({"k":null})", u64, err(c, "k", "invalid type: null, expected u64")},
      {R"({})", opt_u64, "ok:none"},
      {R"({"k":null})", opt_u64, "ok:none"},
      {R"({"k":-1})", opt_u64, err(c, "k", "invalid value: integer `-1`, expected u64")},
      {R"({"k":2.5})", opt_u64, err(c, "k", "invalid type: floating point `2.5`, expected u64")},
      {R"({"k":1e3})", opt_u64, err(c, "k", "invalid type: floating point `1000.0`, expected u64")},
      {R"({"k":4294967295})", u32, "ok:4294967295"},
      {R"({"k":4294967296})", u32, err(c, "k", "invalid value: integer `4294967296`, expected u32")},
      {R"({"k":-1})", u32, err(c, "k", "invalid value: integer `-1`, expected u32")},
      {R"({"k":65536})", u16, err(c, "k", "invalid value: integer `65536`, expected u16")},
      {R"({"k":"1"})", u16, err(c, "k", "invalid type: string \"1\", expected u16")},
      {R"({"k":-9223372036854775808})", i64, "ok:-9223372036854775808"},
      {R"({"k":9223372036854775808})", i64, err(c, "k", "invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"k":10.5})", i64, err(c, "k", "invalid type: floating point `10.5`, expected i64")},
      {R"({})", opt_i32, "ok:none"},
      {R"({"k":-2147483648})", opt_i32, "ok:-2147483648"},
      {R"({"k":2147483648})", opt_i32, err(c, "k", "invalid value: integer `2147483648`, expected i32")},
      {R"({"k":["a","b"]})", texts, "ok:[\"a\",\"b\"]"},
      {R"({"k":["a",1]})", texts, err(c, "k", "invalid type: integer `1`, expected a string")},
      {R"({"k":"ab"})", texts, err(c, "k", "invalid type: string \"ab\", expected a sequence")},
      {R"({"k":[0,255]})", bytes, "ok:[0,255]"},
      {R"({"k":[256]})", bytes, err(c, "k", "invalid value: integer `256`, expected u8")},
      {R"({"k":[1.5]})", bytes, err(c, "k", "invalid type: floating point `1.5`, expected u8")},
  };
  for (const auto& row : rows) {
    InvokeArgs args = InvokeArgs::from_json_text(row.args);
    ArgReader reader(c, args);
    EXPECT_EQ(row.read(reader), row.expected) << row.args;
  }

  // A raw body has no keys to look up, so even an optional reader reports an error instead of
  // none.
  InvokeArgs raw = InvokeArgs::raw_body({1, 2, 3});
  EXPECT_EQ(ArgReader(c, raw).opt_text("k").error(), err(c, "k", raw_body_detail(c)));
  // Text that does not parse is kept as an error and comes out when a reader is used. The rest of
  // the message is the parser's own, so only the prefix is compared.
  InvokeArgs broken = InvokeArgs::from_json_text("{\"k\":");
  EXPECT_TRUE(broken.parse_error().has_value());
  EXPECT_TRUE(ArgReader(c, broken).text("k").error().starts_with("invalid args `k` for command `cmd`: "));
}

TEST(AgentRunRowReader, ObjectAndArrayFormsAndTheirErrors) {
  // transcript_path comes first and "extra" is unknown, so this passes only if fields are found by
  // name and unknown ones are ignored.
  const char* full =
      R"({"transcript_path":"/t.log","id":"r1","session_id":"s1","block_id":"b1","kind":"Claude",
          "command":"claude","cwd":"/w","branch":"main","started_at":10,"ended_at":20,"exit_code":-1,"extra":true})";
  auto r = agent_run_from_json(InvokeArgs::from_json_text(full).value());
  ASSERT_TRUE(r.has_value()) << r.error();
  AgentRunRow want{"r1", "s1", "b1", "Claude", "claude", "/w", "main", 10, 20, -1, "/t.log"};
  EXPECT_EQ(*r, want);
  // Written in the order of the struct, not of the input, and without the unknown key.
  EXPECT_EQ(json_text(to_json(want)),
            R"({"id":"r1","session_id":"s1","block_id":"b1","kind":"Claude","command":"claude","cwd":"/w",)"
            R"("branch":"main","started_at":10,"ended_at":20,"exit_code":-1,"transcript_path":"/t.log"})");

  // In the array form position decides the field: the nulls in places 7, 9 and 10 are branch,
  // ended_at and exit_code, the three that may be empty.
  auto arr = agent_run_from_json(json::parse(R"(["r1","s1","b1","Claude","claude","/w",null,10,null,null,"/t.log"])"));
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(*arr, (AgentRunRow{"r1", "s1", "b1", "Claude", "claude", "/w", std::nullopt, 10, std::nullopt, std::nullopt,
                               "/t.log"}));
  // Empty fields are written as null rather than left out, so a reader of the reply finds the same
  // eleven keys each time.
  EXPECT_EQ(json_text(to_json(*arr)),
            R"({"id":"r1","session_id":"s1","block_id":"b1","kind":"Claude","command":"claude","cwd":"/w",)"
            R"("branch":null,"started_at":10,"ended_at":null,"exit_code":null,"transcript_path":"/t.log"})");

  struct Case {
    const char* text;
    const char* error;
  };
  // A repeated known field is an error here, whereas ArgReader takes the later value. The array
  // form needs exactly 11 elements, so 10 fail even where an object could leave optional fields
  // out. 2147483648 is one more than an i32 can hold. Text or a number in place of the row is
  // refused as a whole.
  for (
      const auto& c : std::vector<Case>{
          {R"({"session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","started_at":1,"transcript_path":"t"})",
           "missing field `id`"},
          {R"({"id":"r","session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","transcript_path":"t"})",
           "missing field `started_at`"},
          {R"({"id":"r","id":"q","session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","started_at":1,"transcript_path":"t"})",
           "duplicate field `id`"},
          {R"({"id":"r","session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","started_at":1.5,"transcript_path":"t"})",
           "invalid type: floating point `1.5`, expected i64"},
          {R"({"id":"r","session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","started_at":1,"exit_code":2147483648,"transcript_path":"t"})",
           "invalid value: integer `2147483648`, expected i32"},
          {R"(["r","s","b","k","c","/",null,1,null,null])",
           "invalid length 10, expected struct AgentRunRow with 11 elements"},
          {R"(["r","s","b","k","c","/",null,1,null,null,"t","x"])",
           "invalid length 12, expected struct AgentRunRow with 11 elements"},
          {R"("r1")", "invalid type: string \"r1\", expected struct AgentRunRow"},
          {R"(7)", "invalid type: integer `7`, expected struct AgentRunRow"},
      }) {
    // Read through from_json_text because json::parse keeps one value per key, and the repeated
    // `id` would be gone before agent_run_from_json could see it.
    auto got = agent_run_from_json(InvokeArgs::from_json_text(c.text).value());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  // Unknown keys repeated are still unknown.
  auto dup_unknown = agent_run_from_json(
      InvokeArgs::from_json_text(
          R"({"x":1,"x":2,"id":"r","session_id":"s","block_id":"b","kind":"k","command":"c","cwd":"/","started_at":1,"transcript_path":"t"})")
          .value());
  // This row also leaves out branch, ended_at and exit_code, so it shows that an object may omit
  // them.
  EXPECT_TRUE(dup_unknown.has_value());
}

TEST(Replies, CompactJsonInFieldOrderWithTextSafety) {
  // The row mixes quotes in the path, a letter of two UTF-8 bytes in the name and a negative time.
  WorkspaceRow row{"0f8fad5b-d9cb-469f-a165-70867728950e", "/w/\"q\"", "N\xC3\xA9", -5};
  EXPECT_EQ(json_text(to_json(row)),
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"path\":\"/w/\\\"q\\\"\",\"name\":\"N\xC3\xA9\","
            "\"last_opened_at\":-5}");
  EXPECT_EQ(error_reply("a\tb\x01"), (InvokeReply{false, "\"a\\tb\\u0001\""}));
  // Bytes that are not UTF-8 (a legacy row, say) never make a reply fail.
  EXPECT_EQ(ok_reply(nlohmann::ordered_json(std::string("a\xFF"))).json, "\"a\xEF\xBF\xBD\"");
}

TEST(ArgReader, UnsignedKindsTakeANonNegativeNumberBuiltAsSigned) {
  // JSON text gives a non-negative number as unsigned; a value built in C++ may hold it as
  // signed (corvel-command, benchmarks). Both read alike.
  json built = json::object();
  // The cast matters: nlohmann::json stores an int64_t as a signed integer, while its parser would
  // store the same digits as unsigned.
  built["k"] = static_cast<std::int64_t>(10'000'000);
  built["neg"] = static_cast<std::int64_t>(-1);
  auto args = InvokeArgs::from_json(built);
  ArgReader a("cmd", args);
  EXPECT_EQ(a.u64("k").value(), 10'000'000u);
  EXPECT_EQ(a.u32("k").value(), 10'000'000u);
  // 10,000,000 fits u64 and u32 but is over 65,535, the largest u16, so the range check applies to
  // signed storage too.
  EXPECT_FALSE(a.u16("k"));
  EXPECT_FALSE(a.u64("neg"));
  // The error is the same "invalid value" that parsed text gives for -1, so how the number was
  // stored does not show in the message.
  EXPECT_EQ(a.u64("neg").error(), err("cmd", "neg", invalid_value(json(-1), "u64")));
}
