// The dialog plugin's GTK-free half: what the page may ask, and the scripted answers that
// stand in for the user under automation.

#include <corvel/shell/dialog.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace corvel::shell {
namespace {

// Covers the accepted shapes first, then the exact error text for the refused ones.
TEST(DialogRequests, OpenAndMessageArgumentsAreReadOrRefused) {
  auto open = parse_open_request(
      Json::parse(R"({"options":{"directory":true,"multiple":false,"title":"T","defaultPath":"/h"}})"));
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->directory);
  EXPECT_FALSE(open->multiple);
  EXPECT_EQ(open->title, "T");
  EXPECT_EQ(open->default_path, "/h");
  // The options may also stand at the top level, without the "options" wrapper.
  auto flat = parse_open_request(Json::parse(R"({"directory":true})"));
  ASSERT_TRUE(flat);
  EXPECT_TRUE(flat->directory);

  auto msg = parse_message_request(
      Json::parse(R"({"message":"m","title":"t","kind":"warning","buttons":["Remove","Cancel"]})"));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->buttons, (std::vector<std::string>{"Remove", "Cancel"}));
  EXPECT_EQ(msg->kind, "warning");
  // The two label keys are another way to name the buttons, and they come out in the same order as
  // a list would: the confirming label first. With neither form given, a single "OK" remains.
  auto labels = parse_message_request(Json::parse(R"({"message":"m","okLabel":"Delete","cancelLabel":"Keep"})"));
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->buttons, (std::vector<std::string>{"Delete", "Keep"}));
  EXPECT_EQ(parse_message_request(Json::parse(R"({"message":"m"})"))->buttons, std::vector<std::string>{"OK"});

  // The message flag picks the parser for the row: true for message requests, false for open
  // requests.
  struct Bad {
    const char* args;
    bool message;
    const char* error;
  } bad[] = {
      {R"({"options":{"directory":1}})", false, "invalid directory for dialog open: expected a boolean"},
      {R"({"options":[]})", false, "invalid options for dialog open: expected an object"},
      {R"({"options":{"defaultPath":3}})", false, "invalid defaultPath for dialog open: expected a string"},
      {R"({"title":"x"})", true, "dialog message needs a message"},
      {R"({"message":"m","kind":"loud"})", true, "unknown dialog kind \"loud\": expected info, warning or error"},
      {R"({"message":"m","buttons":[]})", true, "invalid buttons for dialog message: expected a list of labels"},
      // Another dialog library's tagged form of two custom buttons is no list: refused, never a
      // box with one button or none.
      {R"({"message":"m","buttons":{"OkCancelCustom":["Discard","Cancel"]}})", true,
       "invalid buttons for dialog message: expected a list of labels"},
      {R"({"message":"m","buttons":"OkCancel"})", true,
       "invalid buttons for dialog message: expected a list of labels"},
      {R"({"message":"m","buttons":["ok",""]})", true,
       "invalid buttons for dialog message: every label must be a text"},
  };
  for (const auto& b : bad) {
    Json args = Json::parse(b.args);
    std::string error = b.message ? parse_message_request(args).error() : parse_open_request(args).error();
    EXPECT_EQ(error, b.error) << b.args;
  }
}

// The process id in the name keeps test programs running at the same time apart. Constructing this
// creates no file; the first append does, and the test below relies on that for its failed read.
struct TempFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("dialog-answers-" + std::to_string(::getpid()));
  ~TempFile() { std::filesystem::remove(path); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // line is on disk before the next answer is read.
  void append(const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }
};

// One ScriptedAnswers object is used throughout, so each expectation depends on how many answers
// the earlier ones used up. Reordering the calls changes the results and the numbers in the
// errors.
TEST(ScriptedAnswers, UsedInOrderAndCheckedAgainstTheRequest) {
  TempFile file;
  ScriptedAnswers answers(file.path);
  OpenRequest folder{.directory = true};
  OpenRequest many{.multiple = true};
  MessageRequest box{.message = "m", .buttons = {"Remove", "Cancel"}};

  // Nothing has been appended yet, so the file does not exist.
  EXPECT_EQ(answers.answer_open(folder).error(), "cannot read the dialog answers file " + file.path.string());
  file.append(R"({"open":"/picked"})");
  file.append("");
  file.append(R"({"open":null})");
  file.append(R"({"open":["/a","/b"]})");
  file.append(R"({"message":"Cancel"})");
  file.append(R"({"message":"Maybe"})");
  file.append(R"({"open":["/a"]})");
  file.append(R"({"open":"/x","message":"OK"})");
  // The file is read again for each dialog; the failed read used nothing up.
  EXPECT_EQ(*answers.answer_open(folder), Json("/picked"));
  // The blank line is skipped and not counted: this is answer 2 although it stands on the third
  // line.
  EXPECT_EQ(*answers.answer_open(folder), Json(nullptr));
  // A list is accepted here because the request allows several paths; answer 6 below is a list
  // too, but meets a request for one folder and is refused.
  EXPECT_EQ(*answers.answer_open(many), Json::parse(R"(["/a","/b"])"));
  EXPECT_EQ(*answers.answer_message(box), "Cancel");
  // A refused answer is still used up. "Maybe" is answer 5, and the next call moves on to answer 6
  // rather than meeting it again.
  EXPECT_EQ(answers.answer_message(box).error(), "dialog answer 5 for message is not one of its buttons: \"Maybe\"");
  EXPECT_EQ(answers.answer_open(folder).error(), "dialog answer 6 for open is not null or an absolute path: [\"/a\"]");
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(answers.answer_open(folder).error().rfind("dialog answer 7 is not a one-key JSON object", 0), 0u);
  // Running out uses nothing up, so the line appended next becomes answer 8.
  EXPECT_EQ(answers.answer_open(folder).error(), "no dialog answer left in " + file.path.string() + " (7 used)");
  file.append(R"({"message":"Remove"})");
  // An answer of the wrong kind is used up as well, which is why "/late" is found by the next
  // call.
  EXPECT_EQ(answers.answer_open(folder).error(), "dialog answer 8 is for message, not open");
  file.append(R"({"open":"/late"})");
  EXPECT_EQ(*answers.answer_open(folder), Json("/late")) << "answers appended later are found";
}

// The variable belongs to the whole process, so the test ends with it unset and leaves no answers
// path behind for later tests.
TEST(ScriptedAnswers, OnlyUnderAutomation) {
  ::setenv(std::string(kDialogAnswersEnv).c_str(), "/some/answers", 1);
  EXPECT_EQ(dialog_answers_file(false), std::nullopt) << "a normal start never reads the answers";
  EXPECT_EQ(dialog_answers_file(true), std::filesystem::path("/some/answers"));
  ::setenv(std::string(kDialogAnswersEnv).c_str(), "", 1);
  // An empty value counts as no file, just like an unset variable.
  EXPECT_EQ(dialog_answers_file(true), std::nullopt);
  ::unsetenv(std::string(kDialogAnswersEnv).c_str());
  EXPECT_EQ(dialog_answers_file(true), std::nullopt);
}

}  // namespace
}  // namespace corvel::shell
