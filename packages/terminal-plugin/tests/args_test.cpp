/*
 * Checks how command arguments are parsed, down to the exact error texts, and how the transcript
 * and shell integration folders are chosen. The parser tests call the functions directly, while
 * the UTF-8 test sends a whole command through a set-up plugin and waits for its reply. The folder
 * tests build real files, folders and links in a temporary directory, because the code under test
 * consults the file system.
 */
#include <corvel/plugin/commands.hpp>

#include "support/plugin_testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace corvel::plugin {
namespace {

namespace fs = std::filesystem;

// The forms are hyphenated, 32 bare digits, braced, and prefixed with "urn:uuid:". Whatever the
// spelling, the id prints in lower case with hyphens, so one session cannot end up under two
// texts.
TEST(SessionIdArgument, AcceptsTheFourFormsInEitherCase) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string text :
       {canonical, std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string("0f8fad5bd9cb469fa16570867728950e"),
        "{" + canonical + "}", "urn:uuid:" + canonical, std::string("{0F8FAD5B-d9cb-469f-A165-70867728950e}")}) {
    auto id = parse_session_id(Json(text));
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
}

TEST(SessionIdArgument, RefusesEverythingElse) {
  // In order: one digit too few, one too many, a "g" that is no hex digit, underscores for
  // hyphens, parentheses for braces, the prefix before bare digits, and the prefix in capitals.
  // Upper case is thus accepted in the digits but not in the prefix. The rest are an empty string
  // and values that are not strings.
  for (Json bad :
       {Json("0f8fad5b-d9cb-469f-a165-70867728950"), Json("0f8fad5b-d9cb-469f-a165-70867728950e0"),
        Json("0f8fad5bd9cb469fa16570867728950g"), Json("0f8fad5b_d9cb_469f_a165_70867728950e"),
        Json("(0f8fad5b-d9cb-469f-a165-70867728950e)"), Json("urn:uuid:0f8fad5bd9cb469fa16570867728950e"),
        Json("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"), Json(""), Json(42), Json(nullptr), Json::array()}) {
    EXPECT_FALSE(parse_session_id(bad)) << bad.dump();
  }
}

TEST(ByteAndSizeArguments, RangeAndType) {
  EXPECT_EQ(*parse_bytes(Json::array({0, 255, 10})), (std::vector<std::uint8_t>{0, 255, 10}));
  // 256 and -1 are integers outside 0 to 255 and count as a bad value, while 1.5 is reported as a
  // bad type. The texts are compared whole, so rewording a message breaks this test.
  EXPECT_EQ(parse_bytes(Json::array({256})).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(parse_bytes(Json::array({-1})).error(), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(parse_bytes(Json::array({1.5})).error(), "invalid type: floating point `1.5`, expected u8");
  EXPECT_FALSE(parse_bytes(Json("abc")));
  EXPECT_EQ(*parse_u16(Json(65535)), 65535);
  EXPECT_EQ(parse_u16(Json(65536)).error(), "invalid value: integer `65536`, expected u16");
  EXPECT_FALSE(parse_u16(Json("1")));
  EXPECT_FALSE(parse_u16(Json(-1)));
}

TEST(CommandArguments, TextThatIsNotUtf8GetsAnErrorReply) {
  // An argument built in process (not parsed from the page's JSON text) may hold any bytes;
  // the command replies its argument error instead of ending the process.
  testkit::RecordingHost host;
  auto plugin = terminal_plugin_spec();
  ASSERT_TRUE(plugin.setup(host));
  // The reply may arrive on another thread, so it is passed through a promise; the bounded wait
  // below turns a reply that never comes into a failure instead of a hang.
  std::promise<shell::ReplyText> done;
  auto got = done.get_future();
  // The byte 0xff cannot occur in valid UTF-8, and rows wants a number, so the error has to quote
  // text that JSON could not carry unchanged.
  Json args = {{"opts", {{"cwd", "/"}, {"rows", "\xff"}, {"cols", 1}, {"transcript_dir", "/t"}}}};
  handle_terminal_command(host, shell::CommandCall{"terminal_spawn", args, "main", 1},
                          shell::Reply([&](shell::ReplyText r) { done.set_value(std::move(r)); }));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r.has_value());
  // The bad byte comes back as U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(r.error(),
            "invalid args `opts` for command `terminal_spawn`: invalid type for `rows`: string "
            "\"\xef\xbf\xbd\", expected u16");
  (*host.state().get<TerminalProxy>("TerminalProxy"))->tasks().close_and_wait(std::chrono::seconds(20));
}

TEST(SafeTranscriptDir, InsideStaysOutsideFallsBack) {
  testkit::TempDir tmp;
  fs::path cwd = tmp / "work";
  fs::create_directories(cwd / "sub");
  fs::create_symlink(cwd, tmp / "link");
  // The function resolves the cwd with realpath, so expectations use the canonical spelling too;
  // the temporary directory may itself be reached through a link.
  const std::string canon = fs::canonical(cwd).string();
  const std::string fallback = canon + "/.corvel/transcripts";
  struct Case {
    std::string cwd, requested, expected;
  };
  // An accepted folder comes back exactly as requested, doubled slashes and "." included. A
  // refused one becomes the fallback under the resolved cwd, even where "/sub/../t" would have
  // landed inside.
  const Case cases[] = {
      {cwd.string(), canon, canon},
      {cwd.string(), canon + "/sub/t", canon + "/sub/t"},
      {cwd.string(), canon + "//./sub/", canon + "//./sub/"},
      {cwd.string(), canon + "x/t", fallback},  // a component is compared whole
      {cwd.string(), "/etc", fallback},
      {cwd.string(), "relative/t", fallback},
      {(tmp / "link").string(), (tmp / "link" / "t").string(), fallback},  // unresolved spelling of the cwd
      // ".." climbs out while the leading components still match.
      {cwd.string(), canon + "/../../x", fallback},
      {cwd.string(), canon + "/sub/../t", fallback},
      {"", "/anything", "/anything"},
  };
  for (const auto& c : cases) {
    core::SpawnOpts o;
    o.cwd = c.cwd;
    o.transcript_dir = c.requested;
    EXPECT_EQ(safe_transcript_dir(o), c.expected) << c.cwd << " + " << c.requested;
  }
}

TEST(ShellIntegrationDir, NeedsAllThreeRegularFiles) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "z");
  EXPECT_FALSE(is_shell_integration_dir(tmp / "z"));
  // Each statement creates an empty file and closes it at once; only the presence and kind of the
  // files matter here, not their content.
  std::ofstream(tmp / "z/.zshrc") << "";
  std::ofstream(tmp / "z/.bashrc") << "";
  fs::create_directories(tmp / "z/config.fish");
  EXPECT_FALSE(is_shell_integration_dir(tmp / "z")) << "a folder named config.fish does not count";
  fs::remove(tmp / "z/config.fish");
  std::ofstream(tmp / "real.fish") << "";
  fs::create_symlink(tmp / "real.fish", tmp / "z/config.fish");
  EXPECT_TRUE(is_shell_integration_dir(tmp / "z")) << "a symbolic link counts by its target";
}

TEST(ShellIntegrationDir, FirstResourceCandidateWins) {
  testkit::TempDir tmp;
  // Both candidates are complete, so the first lookup is decided by order alone. Removing "_up_"
  // then shows that the plain folder is still found.
  for (const char* d : {"_up_/zdotdir", "zdotdir"}) {
    fs::create_directories(tmp / d);
    for (const char* f : {".zshrc", ".bashrc", "config.fish"}) std::ofstream(tmp / d / f) << "";
  }
  testkit::RecordingHost host(tmp.path());
  EXPECT_EQ(find_shell_integration_dir(host), (tmp / "_up_/zdotdir").string());
  fs::remove_all(tmp / "_up_");
  EXPECT_EQ(find_shell_integration_dir(host), (tmp / "zdotdir").string());
  testkit::RecordingHost none;
  EXPECT_EQ(find_shell_integration_dir(none), std::nullopt);
}

}  // namespace
}  // namespace corvel::plugin
