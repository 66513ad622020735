// Drives the application's commands through the real dispatcher without a window.
//   corvel-command [--data DIR]
// DIR is the application data folder (the database "corvel.db" and the scrollback files live
// in it; created when missing); without it the user's own data folder is used. Each line on
// standard input is one call, {"id": <any JSON>, "cmd": "<name>", "args": {...}} ("args" may
// be left out), and is answered by one line, {"id": ..., "ok": <result>} or
// {"id": ..., "err": <error text>}, before the next line is read. An event that a command
// emits (now or later, from any thread) is printed as {"event": "<name>", "payload": ...}.
// Ends at the end of standard input.
#include <corvel/app/app_state.hpp>
#include <corvel/app/confirmed_folders.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

using namespace corvel::app;
using nlohmann::ordered_json;

namespace {

std::mutex out_mu;

void print_line(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: corvel-command [--data DIR] [--picked FOLDER]...   (JSON lines {\"id\",\"cmd\",\"args\"} on "
               "stdin)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As in the window: a write past the file-size limit fails with its error.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<std::filesystem::path> data;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      data = argv[++i];
    } else if (std::strcmp(argv[i], "--picked") == 0 && i + 1 < argc) {
      // There is no folder picker without a window: the person (or test) at the command line
      // names the folders they would have chosen in it.
      note_picked_folder(argv[++i]);
    } else {
      return usage();
    }
  }
  AppHandle handle = data ? AppHandle(kAppIdentifier, std::filesystem::absolute(*data)) : AppHandle();
  handle.set_event_sink([](std::string_view event, std::string payload) -> std::expected<void, std::string> {
    print_line("{\"event\":" + json_text(ordered_json(std::string(event))) + ",\"payload\":" + payload + "}");
    return {};
  });
  AppState state(std::move(handle));
  app_setup_db(state);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = nlohmann::json::parse(line, nullptr, false);
    std::string id = "null";
    auto answer = [&](bool ok, const std::string& json) {
      print_line("{\"id\":" + id + (ok ? ",\"ok\":" : ",\"err\":") + json + "}");
    };
    if (call.is_discarded() || !call.is_object()) {
      answer(false, json_text(ordered_json("the line is not a JSON object")));
      continue;
    }
    if (call.contains("id")) id = call["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string()) {
      answer(false, json_text(ordered_json("the line has no \"cmd\" text")));
      continue;
    }
    std::string name = cmd->get<std::string>();
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    auto reply = invoke_and_wait(name, InvokeArgs::from_json(std::move(args)), state);
    if (!reply) {
      answer(false, json_text(ordered_json("command " + name + " not found")));
      continue;
    }
    answer(reply->ok, reply->json);
  }
  return 0;
}
