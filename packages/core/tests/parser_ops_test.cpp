// What the parser makes of each kind of input. Every case is also fed split at every byte
// offset, and one byte per chunk, through the bulk and the byte-at-a-time paths.

#include <corvel/core/parser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvel::core;

namespace {

// Turns each operation into text as it is delivered, so the byte-at-a-time path, which reports to
// a sink, can be compared with the same expected lists as the feeds that fill a vector.
class RecordingSink : public OpSink {
 public:
  std::vector<std::string> seen;
  void on_op(TermOp&& op) override { seen.push_back(to_debug_string(op)); }
};

// Keeps order and count, so comparing two lists also catches a missing, extra or misplaced
// operation, and a failure prints readable text.
std::vector<std::string> strings(const std::vector<TermOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(to_debug_string(op));
  return out;
}

// A new parser for each call, so an unfinished sequence in one input cannot leak into the next.
std::vector<std::string> feed_whole(std::string_view in) {
  Parser p;
  std::vector<TermOp> ops;
  p.feed(in, ops);
  return strings(ops);
}

// One input and the full list of operations it must give. An empty expected list is a real check:
// the input has to be consumed without any operation.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

// Adds only the introducer. The caller supplies the ending, because the cases differ in it: BEL,
// ESC with a backslash, a cancelling SUB, or another escape sequence.
std::string osc(const std::string& body) {
  return "\x1b]" + body;
}

// Positions are counted from one in the input and from zero in the operation, so CSI 5H gives row
// 4. In an absolute move, -1 stands for the axis the sequence does not set: CSI 7G gives {-1,6}.
// Relative counts are not shifted, but zero or nothing counts as one. Large numbers stop at 65535,
// while the erase mode keeps only its low 8 bits: 258 - 256 = 2.
std::vector<Case> cases() {
  // A std::string rather than a literal, so that + joins it to the literals in the table; two bare
  // literals cannot be added.
  const std::string csi = "\x1b[";
  // Some literals are broken in two after a hex escape. The escape takes as many hex digits as
  // follow, so "\xff" and "a" written together would be read as one oversized escape. Keep the
  // break when editing a case whose next character is 0-9, a-f or A-F.
  return {
      // Print and C0
      {"ascii", "aZ~", {"Print{U+0061}", "Print{U+005A}", "Print{U+007E}"}},
      {"del prints", "\x7f", {"Print{U+007F}"}},
      {"c0 controls",
       "\x07\x08\x09\x0a\x0b\x0c\x0d\x01\x0e\x1f",
       {"Bell", "Backspace", "Tab", "LineFeed", "LineFeed", "LineFeed", "CarriageReturn"}},
      // UTF-8
      {"two byte", "\xc3\xa9", {"Print{U+00E9}"}},
      {"three byte", "\xe4\xb8\x80", {"Print{U+4E00}"}},
      {"four byte", "\xf0\x9f\x98\x80", {"Print{U+1F600}"}},
      {"stray continuation", "\xa9", {}},
      {"broken sequence eats the breaker", "\xc3\x41", {"Print{U+FFFD}"}},
      {"broken by esc", "\xe4\xb8\x1b[A", {"Print{U+FFFD}", "Print{U+005B}", "Print{U+0041}"}},
      {"overlong lead", "\xc0\xaf", {"Print{U+FFFD}"}},
      {"never a lead",
       "\xff"
       "a",
       {"Print{U+FFFD}", "Print{U+0061}"}},
      {"surrogate rejected", "\xed\xa0\x80", {"Print{U+FFFD}"}},
      {"e0 overlong rejected", "\xe0\x80\x80", {"Print{U+FFFD}"}},
      {"above max rejected", "\xf4\x90\x80\x80", {"Print{U+FFFD}"}},
      {"max scalar", "\xf4\x8f\xbf\xbf", {"Print{U+10FFFF}"}},
      // CSI cursor and counts
      {"cup no params", csi + "H", {"CursorMove{0,0,abs}"}},
      {"cup zeros", csi + "0;0H", {"CursorMove{0,0,abs}"}},
      {"cup row", csi + "5H", {"CursorMove{4,0,abs}"}},
      {"cup col only", csi + ";5H", {"CursorMove{0,4,abs}"}},
      {"hvp", csi + "3;7f", {"CursorMove{2,6,abs}"}},
      {"cuu zero counts as one", csi + "0A" + csi + "A", {"CursorMove{-1,0,rel}", "CursorMove{-1,0,rel}"}},
      {"cud cuf cub",
       csi + "2B" + csi + "3C" + csi + "4D",
       {"CursorMove{2,0,rel}", "CursorMove{0,3,rel}", "CursorMove{0,-4,rel}"}},
      {"cnl", csi + "3E", {"CursorMove{3,0,rel}", "CarriageReturn"}},
      {"cpl", csi + "F", {"CursorMove{-1,0,rel}", "CarriageReturn"}},
      {"cha hpa", csi + "7G" + csi + "`", {"CursorMove{-1,6,abs}", "CursorMove{-1,0,abs}"}},
      {"hpr vpa vpr",
       csi + "2a" + csi + "9d" + csi + "e",
       {"CursorMove{0,2,rel}", "CursorMove{8,-1,abs}", "CursorMove{1,0,rel}"}},
      {"saturates", csi + "99999A", {"CursorMove{-65535,0,rel}"}},
      // Erase, insert, delete, scroll
      {"el low 8 bits", csi + "258K", {"EraseInLine{2}"}},
      {"ed default", csi + "J", {"EraseInDisplay{0}"}},
      {"ed private ignored", csi + "?1J", {"EraseInDisplay{1}"}},
      {"ich dch ech", csi + "@" + csi + "3P" + csi + "0X", {"InsertChars{1}", "DeleteChars{3}", "EraseChars{1}"}},
      {"il dl", csi + "2L" + csi + "M", {"InsertLines{2}", "DeleteLines{1}"}},
      {"su sd", csi + "65535S" + csi + "T", {"ScrollUp{65535}", "ScrollDown{1}"}},
      // Modes
      {"dectcem with more",
       csi + "?25;1049h",
       {"SetCursorVisible{true}", "SetMode{25,set,private}", "SetMode{1049,set,private}"}},
      {"hide cursor", csi + "?25l", {"SetCursorVisible{false}", "SetMode{25,reset,private}"}},
      {"ansi 25 is not the cursor", csi + "25h", {"SetMode{25,set}"}},
      {"sm without params", csi + "h" + csi + "?l", {}},
      {"sm empty param", csi + ";4h", {"SetMode{0,set}", "SetMode{4,set}"}},
      {"sub-parameter is not a mode", csi + "?25:1h", {"SetCursorVisible{true}", "SetMode{25,set,private}"}},
      // SGR
      {"sgr empty", csi + "m", {"Sgr[0]"}},
      {"sgr colon and semicolon flatten",
       csi + "4:3m" + csi + "38:2:10:20:30m" + csi + "38;2;10;20;30m",
       {"Sgr[4,3]", "Sgr[38,2,10,20,30]", "Sgr[38,2,10,20,30]"}},
      {"sgr with private marker", csi + ">4;1m", {"Sgr[4,1]"}},
      {"sgr trailing separator", csi + "1;m", {"Sgr[1,0]"}},
      {"sgr over 32 values keeps 32",
       csi + "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34m",
       {"Sgr[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]"}},
      // Cursor style, save / restore
      {"decscusr needs space", csi + "q" + csi + ">q" + csi + "5q", {}},
      {"decscusr default", csi + " q", {"Osc{0,[\"cursor_style\",\"0\"]}"}},
      {"decscusr 5", csi + "5 q", {"Osc{0,[\"cursor_style\",\"5\"]}"}},
      {"csi s u", csi + "s" + csi + "u", {"Osc{0,[\"save_cursor\"]}", "Osc{0,[\"restore_cursor\"]}"}},
      {"esc 7 8",
       "\x1b"
       "7\x1b"
       "8",
       {"Osc{0,[\"save_cursor\"]}", "Osc{0,[\"restore_cursor\"]}"}},
      {"esc # 8 same as esc 8", "\x1b#8", {"Osc{0,[\"restore_cursor\"]}"}},
      {"other esc ignored",
       "\x1b"
       "c\x1b"
       "D\x1b"
       "E\x1bM\x1b(0\x1b=",
       {}},
      {"unhandled csi finals", csi + "5n" + csi + "c" + csi + "1;24r" + csi + "t" + csi + "I" + csi + "Z", {}},
      // Cancel and intermediates
      {"can cancels csi",
       csi + "12\x18"
             "A",
       {"Print{U+0041}"}},
      {"sub cancels osc", osc("2;abc\x1a") + "x", {"Print{U+0078}"}},
      {"esc restarts", csi + "12\x1b[3A", {"CursorMove{-3,0,rel}"}},
      {"c0 inside csi executes", csi + "2\nA", {"LineFeed", "CursorMove{-2,0,rel}"}},
      {"private marker after digit ignores",
       csi + "1?h"
             "x",
       {"Print{U+0078}"}},
      // OSC
      {"title join", osc("2;a;b\x07"), {"SetTitle{\"a;b\"}"}},
      {"title empty", osc("2\x07"), {"SetTitle{\"\"}"}},
      {"title osc 0 st", osc("0;hi\x1b\\"), {"SetTitle{\"hi\"}"}},
      {"title plus sign", osc("+2;x\x07"), {"SetTitle{\"x\"}"}},
      {"title utf8", osc("2;\xc3\xa9t\xc3\xa9\x07"), {"SetTitle{\"\xc3\xa9t\xc3\xa9\"}"}},
      {"bad numbers", osc("-2;x\x07") + osc(";x\x07") + osc("65536;x\x07") + osc("+\x07") + osc("2a;x\x07"), {}},
      {"leading zeros", osc("0007;x\x07"), {"Osc{7,[\"x\"]}"}},
      {"osc 7 st", osc("7;file://h/p\x1b\\"), {"Osc{7,[\"file://h/p\"]}"}},
      {"osc 133", osc("133;A\x07"), {"Osc{133,[\"A\"]}"}},
      {"osc no params", osc("1\x07"), {"Osc{1,[]}"}},
      {"osc empty parts", osc("633;;E;\x07"), {"Osc{633,[\"\",\"E\",\"\"]}"}},
      {"osc invalid utf8", osc("7;a\xff\xc3(b\x07"), {"Osc{7,[\"a\xef\xbf\xbd\xef\xbf\xbd(b\"]}"}},
      {"osc c0 ignored inside",
       osc("2;a\x01"
           "b\x07"),
       {"SetTitle{\"ab\"}"}},
      {"osc ended by other esc", osc("2;t\x1b[A"), {"SetTitle{\"t\"}", "CursorMove{-1,0,rel}"}},
      {"dcs swallowed",
       "\x1bP1;2|payload\x07"
       "x\x1b\\y",
       {"Print{U+0079}"}},
      {"sos pm apc swallowed", "\x1bXa\x1b\\\x1b^b\x1b\\\x1b_c\x1b\\z", {"Print{U+007A}"}},
  };
}

void check_all_ways(const Case& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(feed_whole(c.input), c.expected);
  // Both ends are included, so the first and last rounds feed one empty chunk, which must neither
  // produce an operation nor disturb the state. A three-byte input is split at 0, 1, 2 and 3.
  for (std::size_t k = 0; k <= c.input.size(); ++k) {
    Parser p;
    std::vector<TermOp> ops;
    p.feed(std::string_view(c.input).substr(0, k), ops);
    // Relies on feed appending to the vector: the result of the first chunk must still be there
    // when the whole list is compared.
    p.feed(std::string_view(c.input).substr(k), ops);
    // Stops at the first bad split instead of repeating the failure for each offset. It returns
    // from this function only, so the caller still goes on to the next case.
    ASSERT_EQ(strings(ops), c.expected) << "split at " << k;
  }
  Parser bytes;
  std::vector<TermOp> ops;
  // The view points at the loop's own copy of the byte and is good for this round only; an
  // unfinished sequence has to live in the parser, not in the chunk.
  for (char ch : c.input) bytes.feed(std::string_view(&ch, 1), ops);
  EXPECT_EQ(strings(ops), c.expected) << "one byte per chunk";
  Parser ref;
  RecordingSink sink;
  ref.feed_bytewise({reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()}, sink);
  EXPECT_EQ(sink.seen, c.expected) << "reference path";
}

}  // namespace

TEST(ParserOps, EveryCaseWholeAndSplit) {
  for (const auto& c : cases()) check_all_ways(c);
}

TEST(ParserOps, OscLimits) {
  // 1,100 payload bytes arrive cut to the first 1,024 (the number counts towards them).
  std::string body(1100, 'x');
  // The separator does not count towards the limit: the digit 2 takes one byte, which leaves 1,023
  // for the title.
  auto got = feed_whole(osc("2;" + body + "\x07"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "SetTitle{\"" + std::string(1023, 'x') + "\"}");

  // 20 parts arrive as the first 16: the number and 15 parameters.
  std::string parts = "9";
  // Builds 9;1;2;...;19, which is the number and 19 parameters.
  for (int i = 1; i < 20; ++i) parts += ";" + std::to_string(i);
  std::string expected = "Osc{9,[";
  // Ends at 15, the last parameter that fits after the number. The comma goes in front of each one
  // but the first.
  for (int i = 1; i < 16; ++i) expected += (i > 1 ? "," : "") + ("\"" + std::to_string(i) + "\"");
  expected += "]}";
  Case c{"twenty parts", osc(parts + "\x07"), {expected}};
  // The cut must fall in the same place however the bytes are divided into chunks.
  check_all_ways(c);

  // The parser is back in the ground state afterwards.
  Parser p;
  std::vector<TermOp> ops;
  // Far over the limit: the surplus is dropped but the terminator is still recognised, so z prints
  // instead of being taken as payload.
  p.feed(osc("2;" + std::string(5000, 'y') + "\x07") + "z", ops);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(to_debug_string(ops[1]), "Print{U+007A}");
}

TEST(ParserOps, SgrSplitAcrossChunksYieldsOneOpDuringSecondChunk) {
  Parser p;
  std::vector<TermOp> ops;
  // The chunk ends inside the parameter list, so 38 and 5 must be kept until the final m arrives
  // in the next chunk.
  p.feed("\x1b[38;5", ops);
  EXPECT_TRUE(ops.empty());
  p.feed(";196mA", ops);
  EXPECT_EQ(strings(ops), (std::vector<std::string>{"Sgr[38,5,196]", "Print{U+0041}"}));
}

TEST(ParserOps, PrintRunsReachTheSinkInBulk) {
  // Runs and single operations go to separate lists, so this test does not check their order
  // relative to each other.
  struct RunSink : OpSink {
    std::vector<std::string> runs;
    std::vector<std::string> ops;
    void on_op(TermOp&& op) override { ops.push_back(to_debug_string(op)); }
    // Copies the text, since a view need not outlive the call.
    void on_print_run(std::string_view run) override { runs.emplace_back(run); }
  } sink;
  Parser p;
  p.feed(
      "hello world, this is longer than sixteen bytes\r\n\xc3\xa9"
      "ab",
      sink);
  // The two-byte character ends bulk delivery and comes as a Print of its own. The run after it is
  // only two bytes long and is still delivered as a run.
  EXPECT_EQ(sink.runs, (std::vector<std::string>{"hello world, this is longer than sixteen bytes", "ab"}));
  EXPECT_EQ(sink.ops, (std::vector<std::string>{"CarriageReturn", "LineFeed", "Print{U+00E9}"}));
}

// Repair here differs from printed text: a byte that breaks a sequence is kept and read again,
// where the print path consumes it.
TEST(ParserOps, OscPayloadString) {
  auto conv = [](std::string_view s) {
    return osc_payload_string({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(conv("plain"), "plain");
  EXPECT_EQ(conv(""), "");
  // Maximal subparts: E2 82 is one ill-formed part, then 'A'.
  EXPECT_EQ(conv("\xe2\x82"
                 "A"),
            "\xef\xbf\xbd"
            "A");
  // F0 must be followed by 90 to BF, so 80 cannot continue it. Each of the three bytes is
  // ill-formed alone and gets its own U+FFFD, whereas E2 82 above is a valid beginning and gets
  // one for both.
  EXPECT_EQ(conv("\xf0\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}
