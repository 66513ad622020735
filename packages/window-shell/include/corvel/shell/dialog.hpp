#pragma once

// The dialog plugin ("plugin:dialog|open", "plugin:dialog|message"): the GTK file chooser
// and message box. This header holds its GTK-free half — reading the page's arguments and
// the scripted answers that stand in for the user under automation — and the plugin's
// registration; the dialogs themselves live in the GTK backend.
//
// Arguments, as the page sends them:
//   open     {options: {directory?, multiple?, title?, defaultPath?}}  (the keys may also sit
//            at the top level). Reply: null when cancelled; the chosen path; with `multiple`
//            the list of chosen paths.
//   message  {message, title?, kind?: "info" | "warning" | "error", buttons?: [label, ...]}
//            or {..., okLabel?, cancelLabel?}. The first label confirms, the last one is
//            what closing the box answers. Reply: the label of the button that was used.
//
// Scripted answers: only when the application runs with --automation and the environment
// variable CORVEL_DIALOG_ANSWERS names a file, the dialogs are not shown; the file's lines
// are the answers, used in order, one per dialog, each a JSON object naming its command:
//   {"open": "/a/folder"}   {"open": null}   {"open": ["/a", "/b"]}   {"message": "Remove"}
// The file is read afresh for every dialog, so a test may append answers as it goes.

#include <corvel/shell/host.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

inline constexpr std::string_view kDialogAnswersEnv = "CORVEL_DIALOG_ANSWERS";

struct OpenRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;
};

struct MessageRequest {
  std::string message;
  std::string title;
  std::string kind = "info";
  std::vector<std::string> buttons;  // at least one; the first confirms, the last cancels
};

std::expected<OpenRequest, std::string> parse_open_request(const Json& args);
std::expected<MessageRequest, std::string> parse_message_request(const Json& args);

// The reply of an open dialog for the paths chosen (none: cancelled).
Json open_reply(const OpenRequest& req, const std::vector<std::string>& chosen);

// Answers read from a file, one line per dialog, in order across the whole run.
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(std::filesystem::path file) : file_(std::move(file)) {}

  // The next answer for `command` ("open" or "message"), checked against the request: the
  // reply the page gets. An unreadable file or a missing answer is an error that uses
  // nothing up; a mismatched answer is an error that uses up its line, so the next dialog
  // gets the next one.
  std::expected<Json, std::string> answer_open(const OpenRequest& req);
  std::expected<std::string, std::string> answer_message(const MessageRequest& req);

  std::size_t used() const { return used_; }

 private:
  std::expected<Json, std::string> next(std::string_view command);
  std::filesystem::path file_;
  std::size_t used_ = 0;
};

// The answers file of this run: set only under automation, from CORVEL_DIALOG_ANSWERS.
std::optional<std::filesystem::path> dialog_answers_file(bool automation);

struct DialogHooks {
  // Called on the main thread with every folder chosen in a folder picker (by the user or
  // by a scripted answer), before the page hears of it.
  std::function<void(const std::filesystem::path&)> folder_chosen;
};

// The plugin as the application registers it (name "dialog"). Needs the GTK backend's App
// as its host.
PluginSpec dialog_plugin(DialogHooks hooks = {});

}  // namespace corvel::shell
