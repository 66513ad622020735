// Pane scrollback files through the dispatcher and the save/cut rules on real files.

#include <corvel/app/dispatcher.hpp>
#include <corvel/app/scrollback.hpp>
#include <corvel/base/util.hpp>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

using namespace corvel::app;
using fixture::call;

namespace {

struct Scrollback : ::testing::Test {
  fixture::TempEnv env;
  AppState state;
  // Only computes the path. The folder appears with the first save, so a test that places a file
  // by hand must create it first.
  std::filesystem::path dir() const { return env.app_dir() / "scrollback"; }
};

// Going through the JSON library escapes quotes, control characters and line breaks in the
// payload. The key is also sent to load and delete in the pane id test, where they must still
// answer about the id.
std::string args(std::string_view pane, std::string_view payload) {
  nlohmann::json j{{"paneId", pane}, {"payload", payload}};
  return j.dump();
}

}  // namespace

TEST_F(Scrollback, SaveLoadDeleteRoundTrip) {
  // A pane that was never saved loads as null, and deleting it succeeds too.
  EXPECT_EQ(call(state, "scrollback_load", R"({"paneId":"p1"})"), (InvokeReply{true, "null"}));
  EXPECT_FALSE(std::filesystem::exists(dir()));  // load never creates the folder
  EXPECT_EQ(call(state, "scrollback_delete", R"({"paneId":"p1"})"), (InvokeReply{true, "null"}));

  EXPECT_EQ(call(state, "scrollback_save", args("pane-1_A", "$ ls\r\n\x1b[1mbold\x1b[0m é\n")),
            (InvokeReply{true, "null"}));
  // The payload is kept byte for byte: the carriage return, the escape sequences and the two-byte
  // character all survive.
  EXPECT_EQ(fixture::read_file(dir() / "pane-1_A.bin"), "$ ls\r\n\x1b[1mbold\x1b[0m é\n");
  // Only the owner may read or write the file, and only the owner may enter the application's
  // folder.
  EXPECT_EQ(fixture::file_mode(dir() / "pane-1_A.bin"), 0600u);
  EXPECT_EQ(fixture::file_mode(env.app_dir()), 0700u);
  // Text is staged under the .tmp name and then renamed, so a finished save leaves no such file.
  EXPECT_FALSE(std::filesystem::exists(dir() / "pane-1_A.bin.tmp"));
  EXPECT_EQ(call(state, "scrollback_load", R"({"paneId":"pane-1_A"})"),
            (InvokeReply{true, "\"$ ls\\r\\n\\u001b[1mbold\\u001b[0m é\\n\""}));

  EXPECT_EQ(call(state, "scrollback_save", args("pane-1_A", "")), (InvokeReply{true, "null"}));
  // A saved empty text loads as an empty string, distinct from the null of a missing file.
  EXPECT_EQ(call(state, "scrollback_load", R"({"paneId":"pane-1_A"})"), (InvokeReply{true, "\"\""}));
  EXPECT_EQ(call(state, "scrollback_delete", R"({"paneId":"pane-1_A"})"), (InvokeReply{true, "null"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "pane-1_A.bin"));
  EXPECT_EQ(
      call(state, "scrollback_save", R"({"paneId":"p"})"),
      error_reply(invalid_arg_error("scrollback_save", "payload", missing_key_detail("scrollback_save", "payload"))));
}

TEST_F(Scrollback, PaneIdRule) {
  // 128 characters is the longest id accepted. This save also creates the folder that is counted
  // at the end, where one entry shows that no rejected id left a file.
  EXPECT_TRUE(call(state, "scrollback_save", args(std::string(128, 'a'), "x")).ok);
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("../x"), std::string("a.b"),
                                 std::string("a/b"), std::string("a b"), std::string("\xC3\xA9")}) {
    for (const char* cmd : {"scrollback_save", "scrollback_load", "scrollback_delete"}) {
      EXPECT_EQ(call(state, cmd, args(bad, "x")), error_reply("Invalid pane id.")) << cmd << " " << bad;
    }
  }
  // Joined to the folder unchecked, the id "../x" would have landed here, one level up.
  EXPECT_FALSE(std::filesystem::exists(env.app_dir() / "x.bin"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 1);
}

TEST(ScrollbackCut, TailStartsOnACharacterBoundary) {
  const std::size_t L = kScrollbackTailLimit;
  struct Case {
    std::string name;
    std::string payload;
    std::size_t kept;
  };
  // The total is always L + 10 bytes, so the cut index is 10. For a three-byte character with
  // offset 1, the head has 9 bytes and the tail L - 2, so the cut falls on the character's second
  // byte.
  auto with_char_at_cut = [&](std::string ch, std::size_t offset_into_char) {
    // The cut index (size - L) falls `offset_into_char` bytes into `ch`.
    std::string head(10 - offset_into_char, 'h');
    std::string tail(L - (ch.size() - offset_into_char), 't');
    return head + ch + tail;
  };
  // A split character is dropped whole, so the loss is its remaining bytes: a four-byte one cut
  // after its first byte leaves L - 3. A cut just before a lead byte loses nothing, and the full L
  // bytes stay.
  std::vector<Case> cases{
      {"short", "abc", 3},
      {"exact", std::string(L, 'a'), L},
      {"ascii +1", std::string(L + 1, 'a'), L},
      {"inside 2-byte", with_char_at_cut("\xC3\xA9", 1), L - 1},
      {"inside 3-byte at 2nd byte", with_char_at_cut("\xE2\x82\xAC", 1), L - 2},
      {"inside 3-byte at 3rd byte", with_char_at_cut("\xE2\x82\xAC", 2), L - 1},
      {"inside 4-byte", with_char_at_cut("\xF0\x9F\x98\x80", 1), L - 3},
      {"on a lead byte", with_char_at_cut("\xF0\x9F\x98\x80", 0), L},
  };
  for (const auto& c : cases) {
    auto kept = utf8_tail(c.payload);
    EXPECT_EQ(kept.size(), c.kept) << c.name;
    EXPECT_TRUE(corvel::core::is_valid_utf8(kept)) << c.name;
    // The result must be an exact suffix of the payload: bytes are dropped from the front and none
    // are replaced.
    EXPECT_EQ(kept, std::string_view(c.payload).substr(c.payload.size() - kept.size())) << c.name;
  }
}

TEST_F(Scrollback, SavedFileHoldsTheCutTail) {
  // The size is 5 + 3 + L - 2 = L + 6, so the cut index is 6, one byte into the character that
  // starts at 5. Its last two bytes are dropped and L - 2 letters remain.
  std::string payload = std::string(5, 'x') + "\xE2\x82\xAC" + std::string(kScrollbackTailLimit - 2, 'y');
  ASSERT_TRUE(call(state, "scrollback_save", args("cut", payload)).ok);
  EXPECT_EQ(fixture::read_file(dir() / "cut.bin"), std::string(kScrollbackTailLimit - 2, 'y'));
}

TEST_F(Scrollback, InvalidUtf8FileReadsAsNoneAndIsRemoved) {
  std::filesystem::create_directories(dir());
  // C3 opens a two-byte character, but "(" cannot continue it. The readable "ok" before it does
  // not save the file.
  fixture::write_file(dir() / "bad.bin", "ok\xC3(");
  EXPECT_EQ(call(state, "scrollback_load", R"({"paneId":"bad"})"), (InvokeReply{true, "null"}));
  EXPECT_FALSE(std::filesystem::exists(dir() / "bad.bin"));
}

TEST_F(Scrollback, FailuresLeaveThePreviousFileIntact) {
  ASSERT_TRUE(call(state, "scrollback_save", args("p", "old")).ok);
  // The temporary file's name taken by a folder: the new text cannot be staged.
  std::filesystem::create_directory(dir() / "p.bin.tmp");
  // Staging fails before the pane file is touched, so the old text must still be there.
  auto r = call(state, "scrollback_save", args("p", "new"));
  EXPECT_EQ(r, error_reply("Failed to open scrollback tmp: " + corvel::core::os_error_text(EISDIR)));
  EXPECT_EQ(fixture::read_file(dir() / "p.bin"), "old");
  std::filesystem::remove(dir() / "p.bin.tmp");

  // The pane file's name taken by a non-empty folder: the rename fails, the temp file stays.
  std::filesystem::create_directories(dir() / "q.bin" / "inner");
  r = call(state, "scrollback_save", args("q", "text"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(nlohmann::json::parse(r.json).get<std::string>().starts_with("Failed to commit scrollback: ")) << r.json;
  EXPECT_EQ(fixture::read_file(dir() / "q.bin.tmp"), "text");
  // Only a missing file or invalid text loads as null; another read failure is reported as an
  // error.
  EXPECT_EQ(call(state, "scrollback_load", R"({"paneId":"q"})"),
            error_reply("Failed to read scrollback: " + corvel::core::os_error_text(EISDIR)));
  // The inner folder keeps q.bin non-empty, so even a call that removes empty folders fails here.
  auto del = call(state, "scrollback_delete", R"({"paneId":"q"})");
  EXPECT_TRUE(nlohmann::json::parse(del.json).get<std::string>().starts_with("Failed to delete scrollback: "));
  std::filesystem::remove_all(dir() / "q.bin");
  // The next save reuses and truncates the leftover temporary file.
  ASSERT_TRUE(call(state, "scrollback_save", args("q", "t2")).ok);
  EXPECT_EQ(fixture::read_file(dir() / "q.bin"), "t2");

  // The scrollback folder's name taken by a file.
  std::filesystem::remove_all(dir());
  fixture::write_file(dir(), "file");
  r = call(state, "scrollback_save", args("p", "x"));
  EXPECT_EQ(r, error_reply("Failed to create scrollback dir: " + corvel::core::os_error_text(ENOTDIR)));
}

TEST_F(Scrollback, UnresolvableDataFolder) {
  AppState odd{AppHandle("..")};
  EXPECT_EQ(call(odd, "scrollback_load", R"({"paneId":"p"})"),
            error_reply("Failed to resolve app data dir: invalid application identifier \"..\""));
  // Both the pane id and the data folder are wrong, and the id's error wins: it is checked before
  // the folder is resolved.
  EXPECT_EQ(call(odd, "scrollback_load", R"({"paneId":"p.x"})"), error_reply("Invalid pane id."));
}
