// Drives the terminal plugin without a window: each stdin line is one call
//   {"id": N, "cmd": "terminal_spawn", "args": {...}}
// and stdout carries, one JSON value per line with the keys in the order the page gets them,
//   {"id": N, "ok": VALUE} or {"id": N, "err": "TEXT"}   for each reply
//   {"event": NAME, "payload": VALUE}                     for each emitted event
// Options: --resources DIR (the resource folder), --data DIR (the data folder).

#include <corvel/plugin/commands.hpp>
#include <corvel/plugin/proxy.hpp>
#include <corvel/shell/event_queue.hpp>
#include <corvel/shell/host.hpp>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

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

// Stands in for the window shell and its page: events wait in the shell's own queue (its
// joining, replacing and byte limits) and a writer thread prints them. A test that stops
// reading our standard output is a page that has fallen behind.
class PrintingHost : public corvel::shell::Host {
 public:
  PrintingHost(std::filesystem::path resources, std::filesystem::path data)
      : resources_(std::move(resources)), data_(std::move(data)), writer_([this] { write_loop(); }) {}
  ~PrintingHost() override { close(); }

  std::expected<void, std::string> emit(std::string_view event, Json payload) override {
    return push_text(event, corvel::shell::json_text(payload), {});
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event, Json payload) override {
    return emit(event, std::move(payload));
  }
  // Printed with sorted keys, as every other payload.
  std::expected<void, std::string> emit_json_text(std::string_view event, std::string payload,
                                                  std::string_view replaces) override {
    Json value = Json::parse(payload, nullptr, false);
    if (value.is_discarded()) return std::unexpected(std::string("emit_json_text: the payload is not JSON"));
    return push_text(event, corvel::shell::json_text(value), replaces);
  }
  std::expected<void, std::string> emit_bytes(std::string_view event, std::string_view head,
                                              std::span<const std::uint8_t> bytes, std::string_view tail,
                                              std::string_view skip_tail) override {
    if (!corvel::shell::is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    std::lock_guard lk(mu_);
    (void)queue_.push_bytes(std::string(event), head, bytes, tail, skip_tail);
    cv_.notify_all();
    return {};
  }
  bool has_room() const override {
    std::lock_guard lk(mu_);
    return closing_ || queue_.bytes() <= corvel::shell::kWaitAbove;
  }
  void wait_for_room() override {
    std::unique_lock lk(mu_);
    room_cv_.wait(lk, [&] { return closing_ || queue_.bytes() <= corvel::shell::kWaitAbove; });
  }
  std::filesystem::path resource_dir() const override { return resources_; }
  std::filesystem::path data_dir() const override { return data_; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  corvel::shell::ManagedState& state() override { return state_; }

  // Prints what is still queued (bounded), then lets every waiting producer go.
  void close() {
    {
      std::unique_lock lk(mu_);
      room_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return queue_.empty() && !writing_; });
      closing_ = true;
    }
    cv_.notify_all();
    room_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

 private:
  std::expected<void, std::string> push_text(std::string_view event, std::string text, std::string_view replaces) {
    if (!corvel::shell::is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
    std::lock_guard lk(mu_);
    (void)queue_.push_text(std::string(event), std::move(text), replaces);
    cv_.notify_all();
    return {};
  }

  void write_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string out;
      queue_.take(corvel::shell::kMaxBatchBytes, [&](corvel::shell::PendingEvent& e) {
        out += "{\"event\":";
        out += corvel::shell::json_text(Json(e.name));
        out += ",\"payload\":";
        if (e.stream) {
          out += e.head;
          corvel::core::append_json_byte_array(
              out, std::span(reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()));
          out += e.tail;
        } else {
          out += e.text;
        }
        out += "}\n";
      });
      writing_ = true;
      lk.unlock();
      room_cv_.notify_all();
      {
        std::lock_guard out_lk(g_out_mu);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
      }
      lk.lock();
      writing_ = false;
      room_cv_.notify_all();
    }
  }

  std::filesystem::path resources_;
  std::filesystem::path data_;
  corvel::shell::ManagedState state_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // something to print, or closing
  std::condition_variable room_cv_;  // the queue shrank, or closing
  corvel::shell::EventQueue queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::thread writer_;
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
  host.close();
  std::fflush(stdout);
  std::fflush(stderr);
  // A relay whose shell left a background job behind may still be waiting; it ends with us.
  std::_Exit(0);
}
