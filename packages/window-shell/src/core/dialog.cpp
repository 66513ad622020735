/*
 * Turns the page's dialog arguments into checked requests and answers them from a script file when
 * one is configured. The parse functions stop at the first field of the wrong type and return a
 * text naming it. ScriptedAnswers reads one JSON line per dialog, keeps its place in used_, and
 * accepts an answer only if it fits the request. open_reply() then gives an open answer the shape
 * that the request's multiple flag calls for.
 */
#include <corvel/shell/dialog.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace corvel::shell {
namespace {

// Three outcomes: an error for a value of the wrong type, an empty optional for a missing or null
// key, and otherwise the text. Callers therefore test the expected first and the optional inside
// it second.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& obj, const char* key,
                                                                std::string_view command) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected("invalid " + std::string(key) + " for dialog " + std::string(command) +
                           ": expected a string");
  return it->get<std::string>();
}

// A missing or null flag counts as false; numbers and strings are refused, not converted.
std::expected<bool, std::string> opt_flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::unexpected("invalid " + std::string(key) + " for dialog open: expected a boolean");
  return it->get<bool>();
}

std::string describe(const Json& v) {
  return json_text(v);
}

constexpr std::size_t kMaxAnswersFile = 1u << 20;

// Opened close-on-exec: shells and the desktop's opener start from other threads meanwhile.
std::optional<std::string> read_answers(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  // The size is tested before each read, so a file of exactly 1 MiB still reaches its end and is
  // returned, while one byte more leaves the loop with no result.
  while (out.size() <= kMaxAnswersFile) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // A failed read discards what was gathered, so a partial script is not mistaken for a whole
      // one.
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;  // far larger than any script of answers
}

}  // namespace

std::expected<OpenRequest, std::string> parse_open_request(const Json& args) {
  // The fields may sit under "options" or directly in args; a missing or null "options" selects
  // args itself.
  const Json* o = &args;
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && !it->is_null()) o = &*it;
  }
  if (!o->is_object()) return std::unexpected(std::string("invalid options for dialog open: expected an object"));
  OpenRequest req;
  auto dir = opt_flag(*o, "directory");
  if (!dir) return std::unexpected(dir.error());
  auto multi = opt_flag(*o, "multiple");
  if (!multi) return std::unexpected(multi.error());
  auto title = opt_text(*o, "title", "open");
  if (!title) return std::unexpected(title.error());
  auto path = opt_text(*o, "defaultPath", "open");
  if (!path) return std::unexpected(path.error());
  req.directory = *dir;
  req.multiple = *multi;
  req.title = title->value_or("");
  // Stays an optional, unlike the title, so a request without a path differs from one with an
  // empty path.
  req.default_path = *path;
  return req;
}

std::expected<MessageRequest, std::string> parse_message_request(const Json& args) {
  if (!args.is_object())
    return std::unexpected(std::string("invalid arguments for dialog message: expected an object"));
  MessageRequest req;
  auto message = opt_text(args, "message", "message");
  if (!message) return std::unexpected(message.error());
  // Only a missing or null message is refused here; an empty string passes.
  if (!*message) return std::unexpected(std::string("dialog message needs a message"));
  req.message = std::move(**message);
  auto title = opt_text(args, "title", "message");
  if (!title) return std::unexpected(title.error());
  req.title = title->value_or("");
  auto kind = opt_text(args, "kind", "message");
  if (!kind) return std::unexpected(kind.error());
  if (*kind) {
    if (**kind != "info" && **kind != "warning" && **kind != "error")
      return std::unexpected("unknown dialog kind " + describe(**kind) + ": expected info, warning or error");
    req.kind = **kind;
  }
  // A "buttons" list takes precedence: okLabel and cancelLabel are then not even checked. It must
  // hold at least one label, and no label may be empty.
  if (auto it = args.find("buttons"); it != args.end() && !it->is_null()) {
    if (!it->is_array() || it->empty())
      return std::unexpected(std::string("invalid buttons for dialog message: expected a list of labels"));
    for (const auto& b : *it) {
      if (!b.is_string() || b.get<std::string>().empty())
        return std::unexpected(std::string("invalid buttons for dialog message: every label must be a text"));
      req.buttons.push_back(b.get<std::string>());
    }
  } else {
    auto ok = opt_text(args, "okLabel", "message");
    if (!ok) return std::unexpected(ok.error());
    auto cancel = opt_text(args, "cancelLabel", "message");
    if (!cancel) return std::unexpected(cancel.error());
    // Without a list there is an OK button in any case, and a second one only if cancelLabel was
    // given.
    req.buttons.push_back(ok->value_or("OK"));
    if (*cancel) req.buttons.push_back(**cancel);
  }
  return req;
}

// Nothing chosen becomes null, also for a multiple request, which otherwise gets an array even for
// a single path.
Json open_reply(const OpenRequest& req, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return nullptr;
  if (!req.multiple) return chosen.front();
  Json list = Json::array();
  for (const auto& p : chosen) list.push_back(p);
  return list;
}

// Reads the file afresh on each call and finds its place by counting non-blank lines, so lines
// already used must stay in the file. With used_ at 2, two such lines are passed over and the
// third is the answer.
std::expected<Json, std::string> ScriptedAnswers::next(std::string_view command) {
  std::size_t index = used_;
  auto text = read_answers(file_);
  if (!text) return std::unexpected("cannot read the dialog answers file " + file_.string());
  std::istringstream in(*text);
  std::string line;
  std::size_t seen = 0;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines hold no answer
    if (seen++ < index) continue;
    // Counted before the line is parsed: a malformed answer, or one meant for another command, is
    // used up and the next call moves on to the following line.
    ++used_;
    // Exceptions are off, so bad JSON yields a discarded value, which is not an object and fails
    // the next test.
    Json answer = Json::parse(line, nullptr, false);
    if (!answer.is_object() || answer.size() != 1)
      return std::unexpected("dialog answer " + std::to_string(index + 1) + " is not a one-key JSON object: " + line);
    if (!answer.contains(command))
      return std::unexpected("dialog answer " + std::to_string(index + 1) + " is for " + answer.begin().key() +
                             ", not " + std::string(command));
    return answer[std::string(command)];
  }
  return std::unexpected("no dialog answer left in " + file_.string() + " (" + std::to_string(index) + " used)");
}

std::expected<Json, std::string> ScriptedAnswers::answer_open(const OpenRequest& req) {
  auto a = next("open");
  if (!a) return a;
  std::vector<std::string> chosen;
  auto take = [&](const Json& p) -> bool {
    // A relative path is refused, as it would depend on the working directory.
    if (!p.is_string() || !std::filesystem::path(p.get<std::string>()).is_absolute()) return false;
    chosen.push_back(p.get<std::string>());
    return true;
  };
  bool fits = a->is_null() || take(*a);
  // A list fits only a multiple request. An empty list fits as well and ends up as null, like a
  // cancelled dialog; one bad element rejects the whole list.
  if (!fits && a->is_array() && req.multiple) {
    fits = true;
    for (const auto& p : *a) fits = fits && take(p);
  }
  if (!fits)
    return std::unexpected("dialog answer " + std::to_string(used_) + " for open is not " +
                           (req.multiple ? "null, an absolute path or a list of them" : "null or an absolute path") +
                           ": " + describe(*a));
  return open_reply(req, chosen);
}

std::expected<std::string, std::string> ScriptedAnswers::answer_message(const MessageRequest& req) {
  auto a = next("message");
  if (!a) return std::unexpected(a.error());
  // The answer must equal a button's label exactly, including case.
  if (a->is_string())
    for (const auto& b : req.buttons)
      if (b == a->get<std::string>()) return b;
  return std::unexpected("dialog answer " + std::to_string(used_) +
                         " for message is not one of its buttons: " + describe(*a));
}

std::optional<std::filesystem::path> dialog_answers_file(bool automation) {
  // Outside automation the environment variable is not consulted at all; within it, an empty value
  // counts as unset.
  if (!automation) return std::nullopt;
  const char* file = std::getenv(std::string(kDialogAnswersEnv).c_str());
  if (!file || !*file) return std::nullopt;
  return std::filesystem::path(file);
}

}  // namespace corvel::shell
