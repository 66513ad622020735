// The block detector fed parsed operations directly: prompt cycles, malformed marks, working
// directories.
#include <corvel/base/util.hpp>
#include <corvel/core/blocks.hpp>

#include <gtest/gtest.h>

using namespace corvel::core;

namespace {

// An OSC report in the form the detector receives it: the number apart, and the rest already cut
// at each ';'.
TermOp osc(std::uint16_t number, std::vector<std::string> params) {
  return op::Osc{number, std::move(params)};
}

// A detector with no block open, starting in "/start". The session id has to be declared first:
// members are initialized in declaration order, and the detector's initializer reads it.
struct Fixture {
  SessionId sid = SessionId::new_v4();
  BlockDetector det{sid, "/start"};

  // The row is where the report arrived, and the detector stores it in the block. Tests that don't
  // look at rows leave it at 0.
  std::vector<BlockEvent> feed(std::uint16_t number, std::vector<std::string> params, std::uint64_t row = 0) {
    return det.on_op(osc(number, std::move(params)), row);
  }
};

// Reduces events to their kinds, so one comparison checks both their number and their order.
// Asserting on it first also makes the indexing that follows valid.
std::vector<BlockEvent::Kind> kinds(const std::vector<BlockEvent>& evs) {
  std::vector<BlockEvent::Kind> out;
  for (auto& e : evs) out.push_back(e.kind);
  return out;
}

using K = BlockEvent::Kind;

TEST(BlockDetector, FullPromptCycleFillsTheBlock) {
  Fixture f;
  std::int64_t before = now_ms();
  // Each mark supplies one row of the block: A at 10 is the prompt, C at 11 the start of the
  // output and D at 14 its end.
  auto a = f.feed(133, {"A"}, 10);
  ASSERT_EQ(kinds(a), std::vector<K>{K::Started});
  const CommandBlock& started = a[0].block;
  EXPECT_EQ(started.session_id, f.sid);
  EXPECT_EQ(started.prompt_row, 10u);
  EXPECT_EQ(started.cwd, "/start");
  EXPECT_EQ(started.command, "");
  EXPECT_GE(started.started_at_ms, before);
  EXPECT_FALSE(started.ended_at_ms || started.exit_code || started.output_start_row || started.output_end_row);
  // A UUID keeps its version in the high half of byte 6.
  EXPECT_EQ(started.id.bytes[6] >> 4, 4);  // version 4

  EXPECT_TRUE(f.feed(133, {"B"}, 10).empty());
  auto e = f.feed(633, {"E", "ls -la"}, 10);
  ASSERT_EQ(kinds(e), std::vector<K>{K::CommandSet});
  EXPECT_EQ(e[0].block.command, "ls -la");
  EXPECT_EQ(e[0].block.id, started.id);
  // C raises no event; its row stays in the open block and comes out with the Finished event.
  EXPECT_TRUE(f.feed(133, {"C"}, 11).empty());
  auto d = f.feed(133, {"D", "0"}, 14);
  ASSERT_EQ(kinds(d), std::vector<K>{K::Finished});
  const CommandBlock& done = d[0].block;
  EXPECT_EQ(done.id, started.id);
  EXPECT_EQ(done.command, "ls -la");
  EXPECT_EQ(done.output_start_row, 11u);
  EXPECT_EQ(done.output_end_row, 14u);
  EXPECT_EQ(done.exit_code, 0);
  ASSERT_TRUE(done.ended_at_ms);
  EXPECT_GE(*done.ended_at_ms, done.started_at_ms);
  EXPECT_FALSE(f.det.open_block());
}

TEST(BlockDetector, SecondPromptClosesTheOpenBlockWithoutStatus) {
  Fixture f;
  auto first = f.feed(633, {"A"}, 3);  // 633 opens a block just as 133 does
  ASSERT_EQ(kinds(first), std::vector<K>{K::Started});
  f.feed(133, {"C"}, 4);
  // One report, two events, and the order matters: the old block has to finish before the new one
  // starts. Row 7 is both the end of the old output and the new prompt's row.
  auto second = f.feed(133, {"A"}, 7);
  ASSERT_EQ(kinds(second), (std::vector<K>{K::Finished, K::Started}));
  EXPECT_EQ(second[0].block.id, first[0].block.id);
  EXPECT_FALSE(second[0].block.exit_code);
  EXPECT_EQ(second[0].block.output_end_row, 7u);
  EXPECT_EQ(second[0].block.output_start_row, 4u);
  EXPECT_NE(second[1].block.id, first[0].block.id);
  EXPECT_EQ(second[1].block.prompt_row, 7u);
}

TEST(BlockDetector, ExitStatusForms) {
  struct Case {
    std::vector<std::string> params;
    std::optional<std::int32_t> status;
  };
  // White space around the status is dropped, then all that is left must be one decimal number
  // that fits 32 signed bits. "  127  " gives 127; "1 2" gives none, and so does 2147483648, one
  // above the maximum.
  const Case cases[] = {
      {{"D", "0"}, 0},
      {{"D", "  127  "}, 127},
      {{"D",
        "\xC2\xA0"
        "3\xE3\x80\x80"},
       3},  // U+00A0 and U+3000 are White_Space too
      {{"D", "+5"}, 5},
      {{"D", "-0"}, 0},
      {{"D", "-2147483648"}, INT32_MIN},
      {{"D", "2147483647"}, INT32_MAX},
      {{"D", "2147483648"}, std::nullopt},
      {{"D", "99999999999"}, std::nullopt},
      {{"D", "abc"}, std::nullopt},
      {{"D", "1 2"}, std::nullopt},
      {{"D", "-"}, std::nullopt},
      {{"D", ""}, std::nullopt},
      {{"D"}, std::nullopt},
      {{"D",
        "\xE2\x80\x8B"
        "1"},
       std::nullopt},  // U+200B is not White_Space
  };
  for (const auto& c : cases) {
    // A new detector for each case, since D closes the block it reports on.
    Fixture f;
    f.feed(133, {"A"});
    auto d = f.feed(133, c.params);
    // A status that can't be read costs only the exit code: the block still finishes.
    ASSERT_EQ(kinds(d), std::vector<K>{K::Finished}) << testing::PrintToString(c.params);
    EXPECT_EQ(d[0].block.exit_code, c.status) << testing::PrintToString(c.params);
  }
}

TEST(BlockDetector, MarksOutsideABlockOrMalformedChangeNothing) {
  Fixture f;
  // With no block open, D, C and E have nothing to act on and must not open one.
  EXPECT_TRUE(f.feed(133, {"D", "0"}).empty());
  EXPECT_TRUE(f.feed(133, {"C"}).empty());
  EXPECT_TRUE(f.feed(633, {"E", "claude"}).empty());
  EXPECT_FALSE(f.det.open_block());

  f.feed(133, {"A"});
  // A copy, so the comparison at the end can catch a change to any compared field of the open
  // block.
  const CommandBlock before = *f.det.open_block();
  // A mark must be exactly one known letter: "AB" is not taken as A, nor is U+00C1. E is a known
  // letter, but without a command line after it there is nothing to set.
  for (auto params : std::vector<std::vector<std::string>>{{"AB"}, {""}, {"\xC3\x81"}, {"Z"}, {"E"}}) {
    EXPECT_TRUE(f.feed(133, params).empty()) << testing::PrintToString(params);
    EXPECT_TRUE(f.feed(633, params).empty()) << testing::PrintToString(params);
  }
  EXPECT_TRUE(f.feed(133, {"E", "ls"}).empty());      // E only under 633
  EXPECT_TRUE(f.feed(133, {"P", "Cwd=/x"}).empty());  // P only under 633
  EXPECT_TRUE(f.feed(134, {"A"}).empty());
  EXPECT_TRUE(f.feed(633, {}).empty());
  // The same "A" as a title or as printed text is no mark.
  EXPECT_TRUE(f.det.on_op(op::SetTitle{"A"}, 0).empty());
  EXPECT_TRUE(f.det.on_op(op::Print{U'A'}, 0).empty());
  EXPECT_EQ(*f.det.open_block(), before);
  EXPECT_EQ(f.det.cwd(), "/start");
}

TEST(BlockDetector, CommandLines) {
  Fixture f;
  f.feed(133, {"A"});
  EXPECT_EQ(f.feed(633, {"E", "ls"})[0].block.command, "ls");
  // A later report replaces the earlier one.
  EXPECT_EQ(f.feed(633, {"E", "claude --resume"})[0].block.command, "claude --resume");
  // The parser cut the command line at each ';': the pieces are joined back, nothing is lost.
  EXPECT_EQ(f.feed(633, {"E", "echo a", " echo b"})[0].block.command, "echo a; echo b");
  // The join adds the ';' and nothing else, so a piece keeps its own spaces, or the lack of them.
  // Two empty pieces therefore give ";" in the next check.
  EXPECT_EQ(f.feed(633, {"E", "printf 'a", "b'"})[0].block.command, "printf 'a;b'");
  EXPECT_EQ(f.feed(633, {"E", "", ""})[0].block.command, ";");
  EXPECT_EQ(f.det.open_block()->command, ";");
}

TEST(BlockDetector, WorkingDirectoryReports) {
  struct Case {
    std::string url;
    std::optional<std::string> cwd;  // none: ignored
  };
  // The directory starts at the first slash after the host, and each escape is decoded once:
  // "%25b" becomes "%b" and is not read again. Incomplete or non-hex escapes stay as text, and a
  // decoded byte that isn't valid UTF-8 turns into U+FFFD. The scheme must be lower case.
  const Case cases[] = {
      {"file://host/Users/a%20b/c%3Bd", "/Users/a b/c;d"},
      {"file:///tmp", "/tmp"},
      {"file://host/a%25b", "/a%b"},
      {"file://host/x%4", "/x%4"},
      {"file://host/x%zz", "/x%zz"},
      {"file://host/x%4g", "/x%4g"},
      {"file://host/x%FF", "/x\xEF\xBF\xBD"},
      {"file://host/%C3%A9t%c3%a9", "/\xC3\xA9t\xC3\xA9"},
      {"file://host", std::nullopt},
      {"FILE:///tmp", std::nullopt},
      {"file:/", std::nullopt},
      {"/tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A directory report raises no event, even when it changes the directory.
    EXPECT_TRUE(f.feed(7, {c.url}).empty());
    EXPECT_EQ(f.det.cwd(), c.cwd.value_or("/start")) << c.url;
  }

  Fixture f;
  // The pieces are taken in order: "x" is skipped and the last Cwd wins.
  f.feed(633, {"P", "Cwd=/a", "x", "Cwd=/b"});
  EXPECT_EQ(f.det.cwd(), "/b");
  f.feed(633, {"P", "cwd=/lower"});
  EXPECT_EQ(f.det.cwd(), "/b");
  f.feed(633, {"P", "Cwd=%20"});  // taken as is, no decoding
  EXPECT_EQ(f.det.cwd(), "%20");
  // An empty value counts as a report and clears the directory, unlike a file URL without a path,
  // which is ignored.
  f.feed(633, {"P", "Cwd="});
  EXPECT_EQ(f.det.cwd(), "");
}

TEST(BlockDetector, CwdFollowsIntoTheOpenBlockAndTheNext) {
  Fixture f;
  f.feed(7, {"file:///one"});
  auto a = f.feed(133, {"A"});
  EXPECT_EQ(a[0].block.cwd, "/one");
  // A report during an open block changes that block as well as the detector, so the Finished
  // event carries the latest directory, not the one the prompt started in.
  f.feed(7, {"file:///two"});
  EXPECT_EQ(f.det.open_block()->cwd, "/two");
  f.feed(633, {"P", "Cwd=/three"});
  EXPECT_EQ(f.det.open_block()->cwd, "/three");
  f.det.set_cwd("/four");
  EXPECT_EQ(f.det.open_block()->cwd, "/four");
  auto d = f.feed(133, {"D", "1"});
  EXPECT_EQ(d[0].block.cwd, "/four");
  f.det.set_cwd("/five");  // no block open: only the detector
  EXPECT_EQ(f.det.cwd(), "/five");
  EXPECT_EQ(f.feed(133, {"A"})[0].block.cwd, "/five");
}

TEST(BlockDetector, WantsOnlyBlockReports) {
  // The number alone decides, even with no parameters. The pump asks this before it takes the
  // detector's lock, so a number missing here would never reach on_op from there.
  EXPECT_TRUE(BlockDetector::wants(osc(7, {})));
  EXPECT_TRUE(BlockDetector::wants(osc(133, {"A"})));
  EXPECT_TRUE(BlockDetector::wants(osc(633, {"A"})));
  EXPECT_FALSE(BlockDetector::wants(osc(0, {"save_cursor"})));
  EXPECT_FALSE(BlockDetector::wants(osc(8, {})));
  EXPECT_FALSE(BlockDetector::wants(op::LineFeed{}));
}

}  // namespace
