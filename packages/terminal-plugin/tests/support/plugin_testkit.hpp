#pragma once

// Shared pieces of the plugin tests: a host that records what the plugin emits, a scratch
// folder, the command-line harness run as a child process, and the daemon's own pid.

#include <corvel/shell/host.hpp>
#include <corvel/testkit/wait.hpp>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvel::plugin::testkit {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using corvel::testkit::kPatience;
using corvel::testkit::wait_until;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

struct Emitted {
  std::string name;
  Json payload;
  std::string text;  // the payload as the page receives it
};

class RecordingHost : public shell::Host {
 public:
  explicit RecordingHost(fs::path resources = {}, fs::path data = {})
      : resources_(std::move(resources)), data_(std::move(data)) {}
  std::expected<void, std::string> emit(std::string_view event, Json payload) override;
  std::expected<void, std::string> emit_to(std::string_view, std::string_view event, Json payload) override {
    return emit(event, std::move(payload));
  }
  fs::path resource_dir() const override { return resources_; }
  fs::path data_dir() const override { return data_; }
  std::string identifier() const override { return "com.tarvo.osmira"; }
  shell::ManagedState& state() override { return state_; }

  std::vector<Emitted> emitted() const;

 private:
  fs::path resources_, data_;
  shell::ManagedState state_;
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

// The harness, copied into a folder of its own so that no corveld sits beside it: the
// in-process road is what it takes unless a test points CORVEL_DAEMON_BIN somewhere.
fs::path harness_binary();

struct HarnessOptions {
  fs::path home;                          // HOME; XDG_DATA_HOME is home/data; also the working folder
  std::string socket;                     // CORVELD_SOCKET
  std::optional<std::string> daemon_bin;  // CORVEL_DAEMON_BIN
  fs::path resources;                     // --resources
};

class Harness {
 public:
  explicit Harness(HarnessOptions o);
  ~Harness();

  std::uint64_t send(const std::string& cmd, const Json& args);
  // The reply object ({"id","ok"} or {"id","err"}), or null on time-out.
  Json wait_reply(std::uint64_t id, std::chrono::milliseconds limit = kPatience);
  Json call(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = kPatience) {
    return wait_reply(send(cmd, args), limit);
  }
  // The raw text of a reply line.
  std::string reply_text(std::uint64_t id);

  // Every event line so far, in order.
  std::vector<Json> events() const;
  std::vector<std::string> event_texts() const;
  // Waits until `pred` holds for the events so far.
  bool wait_events(const std::function<bool(const std::vector<Json>&)>& pred,
                   std::chrono::milliseconds limit = kPatience);

  // The bytes of the live pty_data events of one session so far, and a wait for a text in
  // them (kept as the lines arrive, so waiting costs nothing per event).
  std::string live_pty(const std::string& id) const;
  bool wait_live_pty(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = kPatience);

  // Once the live output of session `id` holds `needle`, stops reading the harness's output
  // for `pause`, as a page that has fallen behind (a hidden window, a long task) would.
  void pause_reading_at(const std::string& id, const std::string& needle, std::chrono::milliseconds pause);

  std::string stderr_text() const;
  pid_t pid() const { return pid_; }
  // Closes stdin and waits for the harness to end.
  void finish();

 private:
  void read_loop();
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  fs::path err_file_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::pair<Json, std::string>> replies_;
  std::vector<Json> events_;
  std::vector<std::string> event_texts_;
  std::map<std::string, std::string> live_pty_;  // by session id
  struct Pause {
    std::string id, needle;
    std::chrono::milliseconds length{0};
  };
  std::optional<Pause> pause_;
  std::uint64_t next_id_ = 1;
  bool finished_ = false;
};

// ---- helpers over events ----------------------------------------------------------------

std::string session_event(const std::string& id);
// The events of one session: from a subscribe reply array or from emitted payloads.
std::vector<Json> live_events(const std::vector<Json>& lines, const std::string& id);
// Concatenated bytes of the pty_data events in `events` (SessionEvent values).
std::string pty_text(const std::vector<Json>& events);
Json spawn_opts(const fs::path& cwd, const std::string& shell = "/bin/dash");
Json bytes_of(const std::string& text);

// What the road tests share: a scratch folder with "work" (the sessions' folder) and "res"
// (the resources) in it, the harness, and the calls every test makes through it.
class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    fs::create_directories(tmp / "work");
    fs::create_directories(tmp / "res");
  }
  std::string spawn(const std::string& shell = "/bin/dash") {
    Json r = h->call("terminal_spawn", Json{{"opts", spawn_opts(tmp / "work", shell)}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", "");
  }
  Json write(const std::string& id, const std::string& text) {
    return h->call("terminal_write", Json{{"id", id}, {"bytes", bytes_of(text)}});
  }
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = kPatience) {
    return h->wait_live_pty(id, needle, limit);
  }
  static bool wait_file(const fs::path& p, std::chrono::milliseconds limit = kPatience) {
    return wait_until([&] { return fs::exists(p); }, limit, 20ms);
  }

  TempDir tmp;
  std::unique_ptr<Harness> h;
};

// The daemon road: the harness starts the real corveld (through CORVEL_DAEMON_BIN) on a
// private socket, or meets a listener the test put there.
class DaemonRoad : public RoadTest {
 protected:
  void SetUp() override { socket = (tmp / "corveld.sock").string(); }
  void TearDown() override;
  void start(std::optional<std::string> daemon_bin = std::string(CORVELD_BIN));

  std::string socket;
  std::vector<pid_t> extra_pids;
};

// The live processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// Sends 1,000 terminal_write calls at once to session `id`, which must be running
// `exec cat > out` without echo, ends the input and returns what the file received; the
// caller compares it with `expected` (the writes in the order they were sent).
std::string thousand_concurrent_writes(Harness& h, const std::string& id, const std::filesystem::path& out,
                                       std::string& expected, std::chrono::milliseconds reply_limit);

// The pid a daemon at `socket` reports in its Hello reply.
std::optional<pid_t> daemon_pid_at(const std::string& socket);
// SIGKILL and wait (bounded) until the process is gone or a zombie.
void kill_and_wait(pid_t pid);
bool process_gone(pid_t pid);
// Starts corveld on `socket` with HOME at `home`; returns its pid.
pid_t start_daemon(const fs::path& home, const std::string& socket);
bool wait_listening(const std::string& socket, std::chrono::milliseconds limit = kPatience);

}  // namespace corvel::plugin::testkit
