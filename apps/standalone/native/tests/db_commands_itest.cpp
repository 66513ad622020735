// The twelve database commands through the dispatcher on a real database: replies byte for
// byte, argument errors, and the reply of a job that fails.

#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/workspaces.hpp>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::call;
using fixture::RawDb;

namespace {

// Sends JSON argument text through the dispatcher and compares whole replies, with the small
// helpers below building the expected success and error texts. What a command stored is checked
// through RawDb, a second connection to the same file. SetUp has to open the database before a
// command is called, and TearDown resets the entropy source and the noted folders, which are set
// without an AppState and could otherwise carry over into the next test. The env member comes
// before state, so it is set up first and destroyed last. The shutdown test does without the
// fixture because it needs its own pool options and destroys the state itself.
struct DbCommands : ::testing::Test {
  fixture::TempEnv env;
  AppState state;
  void SetUp() override { ASSERT_TRUE(db::init(state).has_value()); }
  void TearDown() override {
    set_entropy_source(nullptr);
    forget_noted_folders();
  }
};

// Takes the exact reply text, so a string result has to be given with its JSON quotes and escapes.
InvokeReply ok(std::string json) {
  return InvokeReply{true, std::move(json)};
}
// Takes the plain message; error_reply turns it into the JSON string that a failed command sends.
InvokeReply fail(std::string text) {
  return error_reply(text);
}

std::string arg_error(std::string_view cmd, std::string_view key, std::string_view detail) {
  return invalid_arg_error(cmd, key, detail);
}
// Gives the error for an absent key, which differs from that for a key of the wrong type: a null
// id, for example, is reported as an invalid type.
std::string missing(std::string_view cmd, std::string_view key) {
  return arg_error(cmd, key, missing_key_detail(cmd, key));
}

// The id and the time are made at run time, so they are copied from the parsed reply; what the
// comparison proves is the order of the keys, the absence of further ones, the path and the name.
// Path and name go in unescaped, so pass only text that needs no JSON escaping.
std::string workspace_json(const nlohmann::json& r, std::string_view path, std::string_view name) {
  return "{\"id\":\"" + r.at("id").get<std::string>() + "\",\"path\":\"" + std::string(path) + "\",\"name\":\"" +
         std::string(name) + "\",\"last_opened_at\":" + std::to_string(r.at("last_opened_at").get<std::int64_t>()) +
         "}";
}

// Returning false tells the caller that no random bytes could be drawn.
bool failing_entropy(std::span<std::uint8_t>) {
  return false;
}

}  // namespace

TEST_F(DbCommands, AppStateGetAndSet) {
  EXPECT_EQ(call(state, "db_app_state_get", R"({"key":"never"})"), ok("null"));
  EXPECT_EQ(call(state, "db_app_state_set", R"({"key":"k","value":"v \"1\"\n","updatedAt":5})"), ok("null"));
  // A write with an older time (4 after 5) replies null like any other but must not replace the
  // value, as the read below shows.
  EXPECT_EQ(call(state, "db_app_state_set", R"({"key":"k","value":"older","updatedAt":4})"), ok("null"));
  // Unknown keys such as "extra" are ignored, and the quotes and the newline come back escaped as
  // they were sent.
  EXPECT_EQ(call(state, "db_app_state_get", R"({"key":"k","extra":[1]})"), ok(R"("v \"1\"\n")"));

  EXPECT_EQ(call(state, "db_app_state_set", R"({"key":"k2","value":"v"})"),
            fail(missing("db_app_state_set", "updatedAt")));
  // A fraction is refused, not rounded to an integer.
  EXPECT_EQ(call(state, "db_app_state_set", R"({"key":"k2","value":"v","updatedAt":1.5})"),
            fail(arg_error("db_app_state_set", "updatedAt", "invalid type: floating point `1.5`, expected i64")));
  EXPECT_EQ(call(state, "db_app_state_set", R"({"value":"v","updatedAt":1})"),
            fail(missing("db_app_state_set", "key")));
  EXPECT_EQ(call(state, "db_app_state_get", R"({"key":7})"),
            fail(arg_error("db_app_state_get", "key", "invalid type: integer `7`, expected a string")));
  // None of the refused calls for k2 may have stored anything.
  EXPECT_EQ(call(state, "db_app_state_get", R"({"key":"k2"})"), ok("null"));
}

TEST_F(DbCommands, WorkspaceCommands) {
  auto up = call(state, "db_workspace_upsert", R"({"path":"/w","name":"W"})");
  ASSERT_TRUE(up.ok) << up.json;
  auto w = nlohmann::json::parse(up.json);
  EXPECT_EQ(up.json, workspace_json(w, "/w", "W"));
  std::string id = w.at("id");

  // The confirmed workspace must be a folder the picker returned.
  const std::string picked = (env.root() / "d").string();
  std::filesystem::create_directories(picked);
  note_picked_folder(picked);
  auto dlg = call(state, "db_workspace_upsert_from_dialog", nlohmann::json{{"path", picked}, {"name", "D"}}.dump());
  ASSERT_TRUE(dlg.ok) << dlg.json;
  auto d = nlohmann::json::parse(dlg.json);
  EXPECT_EQ(dlg.json, workspace_json(d, picked, "D"));

  RawDb raw(env.db_file());
  // Fixed times make the order of the list certain; the two upserts above could otherwise share a
  // time. The folder with time 2 must come before /w with time 1.
  raw.exec(
      "UPDATE workspaces SET last_opened_at = 1 WHERE path = '/w'; UPDATE workspaces SET last_opened_at = 2 WHERE path "
      "= '" +
      picked + "'");
  EXPECT_EQ(call(state, "db_workspaces_list", R"({"unrelated":true})"),
            ok("[{\"id\":\"" + d.at("id").get<std::string>() + "\",\"path\":\"" + picked +
               "\",\"name\":\"D\",\"last_opened_at\":2}," + "{\"id\":\"" + id +
               "\",\"path\":\"/w\",\"name\":\"W\",\"last_opened_at\":1}]"));
  // A command without arguments accepts even an array in place of the argument object.
  EXPECT_EQ(call(state, "db_workspaces_list", "[]").ok, true);

  EXPECT_EQ(call(state, "db_workspace_touch", R"({"id":")" + id + "\"}"), ok("null"));
  // The time was set to 1 above, so any other value shows that the touch wrote a new one.
  EXPECT_NE(raw.scalar("SELECT last_opened_at FROM workspaces WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(call(state, "db_workspace_rename", R"({"id":")" + id + R"(","name":"\u3000N\u00a0"})"),
            ok("{\"id\":\"" + id + "\",\"path\":\"/w\",\"name\":\"N\",\"last_opened_at\":" +
               raw.scalar("SELECT last_opened_at FROM workspaces WHERE id = '" + id + "'") + "}"));
  EXPECT_EQ(call(state, "db_workspace_rename", R"({"id":"nope","name":"X"})"), fail("Workspace not found."));
  // Both the id and the name are bad here, and the name is what gets reported, so it is checked
  // before the row is looked up.
  EXPECT_EQ(call(state, "db_workspace_rename", R"({"id":"nope","name":"  "})"),
            fail("Workspace name cannot be empty."));
  EXPECT_EQ(call(state, "db_workspace_rename", R"({"id":"nope"})"), fail(missing("db_workspace_rename", "name")));
  EXPECT_EQ(call(state, "db_workspace_delete", R"({"id":")" + id + "\"}"), ok("null"));
  EXPECT_EQ(call(state, "db_workspace_delete", R"({"id":null})"),
            fail(arg_error("db_workspace_delete", "id", "invalid type: null, expected a string")));
  EXPECT_EQ(call(state, "db_workspace_upsert", R"({"path":"/x"})"), fail(missing("db_workspace_upsert", "name")));
  // One row is left: /w was deleted, /x was refused for its missing name, and the picked folder
  // remains.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM workspaces"), "1");
}

TEST_F(DbCommands, AgentRunAndAttachmentCommands) {
  RawDb raw(env.db_file());
  // The runs below name session s1, and this row ties s1 to workspace w1; the listing by workspace
  // depends on that link.
  raw.exec("INSERT INTO sessions VALUES ('s1', 'w1', '/w', 1, NULL)");
  // The branch, ended_at and exit_code fields are left out on purpose; they are optional and come
  // back as null in the listing.
  const std::string obj =
      R"({"run":{"id":"r1","session_id":"s1","block_id":"b","kind":"Claude","command":"claude -p","cwd":"/w",)"
      R"("started_at":10,"transcript_path":"/w/.corvel/transcripts/r1.log"}})";
  EXPECT_EQ(call(state, "db_agent_run_insert", obj), ok("null"));
  // A run may also be sent as an array, with its 11 values in the order of the fields.
  EXPECT_EQ(
      call(state, "db_agent_run_insert", R"({"run":["r2","s1","b","Aider","aider","/w","main",20,25,0,"/t/r2.log"]})"),
      ok("null"));
  EXPECT_EQ(call(state, "db_agent_run_insert", obj), fail("UNIQUE constraint failed: agent_runs.id"));
  EXPECT_EQ(
      call(state, "db_agent_run_insert", R"({"run":["r3"]})"),
      fail(arg_error("db_agent_run_insert", "run", "invalid length 1, expected struct AgentRunRow with 11 elements")));
  EXPECT_EQ(call(state, "db_agent_run_insert", R"({"run":{"id":"r4"}})"),
            fail(arg_error("db_agent_run_insert", "run", "missing field `session_id`")));
  EXPECT_EQ(call(state, "db_agent_run_insert", R"({})"), fail(missing("db_agent_run_insert", "run")));

  // A limit of -1 does not cut the list: both runs come back, the later start (20) before the
  // earlier one (10).
  EXPECT_EQ(call(state, "db_agent_runs_for_workspace", R"({"workspaceId":"w1","limit":-1})"),
            ok(R"([{"id":"r2","session_id":"s1","block_id":"b","kind":"Aider","command":"aider","cwd":"/w",)"
               R"("branch":"main","started_at":20,"ended_at":25,"exit_code":0,"transcript_path":"/t/r2.log"},)"
               R"({"id":"r1","session_id":"s1","block_id":"b","kind":"Claude","command":"claude -p","cwd":"/w",)"
               R"("branch":null,"started_at":10,"ended_at":null,"exit_code":null,)"
               R"("transcript_path":"/w/.corvel/transcripts/r1.log"}])"));
  EXPECT_EQ(
      call(state, "db_agent_runs_for_workspace", R"({"workspaceId":"w1","limit":10.5})"),
      fail(arg_error("db_agent_runs_for_workspace", "limit", "invalid type: floating point `10.5`, expected i64")));
  EXPECT_EQ(call(state, "db_agent_runs_for_workspace", R"({"workspaceId":"w9","limit":5})"), ok("[]"));

  // Run r2 was inserted with end 25 and exit code 0. Finishing it without an exitCode overwrites
  // that 0 with null; the old code is not kept.
  EXPECT_EQ(call(state, "db_agent_run_finish", R"({"id":"r2","endedAt":30})"), ok("null"));
  EXPECT_EQ(raw.scalar("SELECT ended_at || ':' || ifnull(exit_code, 'null') FROM agent_runs WHERE id = 'r2'"),
            "30:null");
  EXPECT_EQ(call(state, "db_agent_run_finish", R"({"id":"r2","endedAt":31,"exitCode":-9})"), ok("null"));
  // An explicit null acts like a missing exitCode and clears the -9 stored just before.
  EXPECT_EQ(call(state, "db_agent_run_finish", R"({"id":"r2","endedAt":32,"exitCode":null})"), ok("null"));
  EXPECT_EQ(raw.scalar("SELECT ended_at || ':' || ifnull(exit_code, 'null') FROM agent_runs WHERE id = 'r2'"),
            "32:null");
  // A fraction, a number one above the 32-bit maximum of 2147483647, and a string: none is a valid
  // exit code.
  for (const char* bad : {"2.5", "2147483648", "\"1\""}) {
    auto r = call(state, "db_agent_run_finish", std::string(R"({"id":"r2","endedAt":40,"exitCode":)") + bad + "}");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_TRUE(nlohmann::json::parse(r.json).get<std::string>().starts_with(
        "invalid args `exitCode` for command `db_agent_run_finish`: invalid "))
        << r.json;
  }
  // The refused calls carried endedAt 40, so a value of 32 shows that the arguments are checked
  // before the row is touched.
  EXPECT_EQ(raw.scalar("SELECT ended_at FROM agent_runs WHERE id = 'r2'"), "32");

  EXPECT_EQ(call(state, "db_attachment_insert", R"({"agentRunId":"r1","path":"/w/a.png","kind":"image"})"), ok("null"));
  EXPECT_EQ(call(state, "db_attachment_insert", R"({"agentRunId":"r1","path":"/w/a.png"})"),
            fail(missing("db_attachment_insert", "kind")));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM attachments"), "1");
}

TEST_F(DbCommands, FailingJobRepliesPanickedAndLeavesTheLockFree) {
  set_entropy_source(failing_entropy);
  // The task number varies, so a pattern is needed. The message is quoted inside a JSON string,
  // hence the literal backslash that is matched before each inner quote.
  const std::regex panicked(
      R"re("db task panicked: task [0-9]+ panicked with message \\"failed to draw a random id: the system entropy source failed\\"")re");
  auto up = call(state, "db_workspace_upsert", R"({"path":"/new","name":"N"})");
  EXPECT_FALSE(up.ok);
  EXPECT_TRUE(std::regex_match(up.json, panicked)) << up.json;
  auto att = call(state, "db_attachment_insert", R"({"agentRunId":"r","path":"/p","kind":"k"})");
  EXPECT_TRUE(std::regex_match(att.json, panicked)) << att.json;
  // The working source has to be back before the upsert below, which draws an id again.
  set_entropy_source(nullptr);

  EXPECT_EQ(call(state, "db_workspaces_list"), ok("[]"));  // nothing written, lock free
  EXPECT_TRUE(call(state, "db_workspace_upsert", R"({"path":"/new","name":"N"})").ok);
}

TEST(DbCommandsShutdown, JobNotStartedBeforeShutdownRepliesCancelled) {
  fixture::TempEnv env;
  // The pool gets one thread, so a single waiting job is enough to keep every later job in the
  // queue.
  auto state = std::make_unique<AppState>(AppHandle(), BlockingPool::Options{1, std::chrono::milliseconds(10'000)});
  ASSERT_TRUE(db::init(*state).has_value());
  std::promise<void> release;
  // A shared future can be copied, which lets the job's function own its copy.
  auto released = release.get_future().share();
  ASSERT_TRUE(state->blocking_pool.spawn([released](auto) { released.wait(); }, [](auto) {}).has_value());

  std::promise<InvokeReply> reply;
  // The handler returns true as soon as the job is queued; the reply comes later through the
  // callback. The callback must run exactly once, because a second set_value on either promise
  // would throw.
  ASSERT_TRUE(
      app_invoke_handler("db_app_state_get", InvokeArgs::from_json_text(R"({"key":"k"})"), *state, [&](InvokeReply r) {
        reply.set_value(std::move(r));
        release.set_value();  // lets the busy thread finish so shutdown can join it
      }));
  // Destroying the state shuts the pool down. The queued command has to be answered as cancelled
  // before the busy thread is joined, since only that answer releases the thread; in the other
  // order this line would never return.
  state.reset();
  auto r = reply.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(std::regex_match(r.json, std::regex(R"re("db task panicked: task [0-9]+ was cancelled")re"))) << r.json;
}
