// Drives the terminal plugin without a window: each stdin line is one call
//   {"id": N, "cmd": "terminal_spawn", "args": {...}}
// and stdout carries, one JSON value per line with the keys in the order the page gets them,
//   {"id": N, "ok": VALUE} or {"id": N, "err": "TEXT"}   for each reply
//   {"event": NAME, "payload": VALUE}                     for each emitted event
// Options: --resources DIR (the resource folder), --data DIR (the data folder).

#include <corvel/plugin/commands.hpp>
#include <corvel/plugin/proxy.hpp>
#include <corvel/shell/host.hpp>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using corvel::shell::Json;

std::mutex g_out_mu;

void print_line(const Json& value) {
  std::string line = corvel::shell::json_text(value);
  line.push_back('\n');
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class PrintingHost : public corvel::shell::Host {
 public:
  PrintingHost(std::filesystem::path resources, std::filesystem::path data)
      : resources_(std::move(resources)), data_(std::move(data)) {}

  std::expected<void, std::string> emit(std::string_view event, Json payload) override {
    if (!corvel::shell::is_valid_event_name(event))
      return std::unexpected(std::string("invalid event name"));
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = std::move(payload);
    print_line(line);
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event, Json payload) override {
    return emit(event, std::move(payload));
  }
  std::filesystem::path resource_dir() const override { return resources_; }
  std::filesystem::path data_dir() const override { return data_; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  corvel::shell::ManagedState& state() override { return state_; }

 private:
  std::filesystem::path resources_;
  std::filesystem::path data_;
  corvel::shell::ManagedState state_;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path resources, data;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--resources" || a == "--data") && i + 1 < argc) {
      (a == "--resources" ? resources : data) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: corvel-plugin-harness [--resources DIR] [--data DIR]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  PrintingHost host(resources, data);
  auto plugin = corvel::plugin::terminal_plugin_spec();
  if (auto r = plugin.setup(host); !r) {
    std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
    return 1;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json req = Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      print_line(Json{{"id", req.is_object() ? req.value("id", Json()) : Json()},
                      {"err", "invalid request line: expected {\"id\", \"cmd\", \"args\"}"}});
      continue;
    }
    Json id = req.value("id", Json());
    {
      std::lock_guard lk(mu);
      ++pending;
    }
    corvel::shell::Reply reply([id, &mu, &cv, &pending](corvel::shell::ReplyText r) {
      Json out = Json::object();
      out["id"] = id;
      if (r) {
        Json v = Json::parse(*r, nullptr, false);
        out["ok"] = v.is_discarded() ? Json(*r) : std::move(v);
      } else {
        out["err"] = r.error();
      }
      print_line(out);
      std::lock_guard lk(mu);
      --pending;
      cv.notify_all();
    });
    corvel::shell::CommandCall call{req["cmd"].get<std::string>(), req.value("args", Json::object()), "main"};
    plugin.handler(host, std::move(call), std::move(reply));
  }

  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return pending == 0; });
  }
  if (auto proxy = host.state().try_get<corvel::plugin::TerminalProxy>()) proxy->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  // A relay whose shell left a background job behind may still be waiting; it ends with us.
  std::_Exit(0);
}
