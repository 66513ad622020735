// The real corveld beside clients that lag, stall, reconnect or never speak: every client
// still learns of every session's end and of every byte it skipped, the others keep their
// pace, silent connections give up their places, and memory comes back after the load.
#include "support/daemon_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
namespace req = corvel::protocol::request;
namespace rep = corvel::protocol::reply;
using Clock = std::chrono::steady_clock;

namespace {

class DaemonClients : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = (dir_.path() / "s" / "corveld.sock").string();
    daemon_ = std::make_unique<DaemonProcess>(dir_.path(), std::vector<std::string>{"--socket", socket_});
    ASSERT_TRUE(daemon_->wait_listening(socket_)) << daemon_->stderr_text();
  }

  core::SessionId spawn(Client& c) {
    auto r = c.call(req::Spawn{shell_opts(dir_.path())});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::get<rep::Spawn>(*r).session_id : core::SessionId{};
  }
  static void type(Client& c, const core::SessionId& id, const std::string& line) {
    auto r = c.call(req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// What one connection learnt of every session, read on a thread of its own.
struct Tally {
  struct Seen {
    std::uint64_t received = 0, skipped = 0;
    bool exited = false;
  };

  explicit Tally(const std::string& socket) : client(socket) {}
  // Reading starts once `go` is set (at once by default): until then the client stalls.
  void start(bool stall = false) {
    ASSERT_TRUE(client.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
    (void)protocol::set_socket_timeouts(client.fd(), 0ms);
    go = !stall;
    thread = std::thread([this] {
      while (!go.load() && !stop.load()) std::this_thread::sleep_for(10ms);  // the stimulus: a stalled client
      while (!stop.load()) {
        auto f = protocol::read_server_frame(client.fd());
        if (!f || !*f) return;
        auto* e = std::get_if<protocol::server::Event>(&**f);
        if (!e) continue;
        const std::string& json = e->event.json;
        auto is = [&](std::string_view type) { return json.starts_with("{\"type\":\"" + std::string(type) + "\""); };
        std::lock_guard lk(mu);
        auto& s = seen[e->event.session_id];
        if (is("pty_data")) {
          s.received += pty_byte_count(e->event);
          const auto now = Clock::now();
          if (last_data != Clock::time_point{}) {
            longest_gap = std::max(longest_gap, now - last_data);
            if (now - last_data >= 1500ms) ++long_gaps;
          }
          last_data = now;
          ++data_events;
        } else if (is("output_skipped")) {
          s.skipped += nlohmann::json::parse(json).at("bytes").get<std::uint64_t>();
        } else if (is("exited")) {
          s.exited = true;
        }
      }
    });
  }
  ~Tally() {
    stop = true;
    ::shutdown(client.fd(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  Seen of(const core::SessionId& id) {
    std::lock_guard lk(mu);
    return seen[id];
  }
  bool all_exited(const std::vector<core::SessionId>& ids) {
    std::lock_guard lk(mu);
    for (const auto& id : ids)
      if (!seen[id].exited) return false;
    return true;
  }

  Client client;
  std::atomic<bool> go{true}, stop{false};
  std::mutex mu;
  std::map<core::SessionId, Seen> seen;
  std::uint64_t data_events = 0;
  int long_gaps = 0;  // of 1.5 s or more between two outputs
  Clock::duration longest_gap{};
  Clock::time_point last_data{};
  std::thread thread;
};

// Another program beside the test's clients: it connects, says hello, never reads and
// reconnects every `period`, from the moment it is told to start until it is ended. Forked
// before the test starts any thread of its own.
class ChurningPeer {
 public:
  ChurningPeer(const std::string& socket, std::chrono::milliseconds period) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char go;
      if (::read(fds[0], &go, 1) != 1) ::_exit(0);
      for (;;) {
        Client stuck(socket);
        if (stuck.connected()) stuck.send(1, req::Hello{"churn", protocol::PROTOCOL_VERSION});
        std::this_thread::sleep_for(period);
      }
    }
    ::close(fds[0]);
    go_ = fds[1];
  }
  void start() {
    const char go = 'g';
    (void)!::write(go_, &go, 1);
  }
  ~ChurningPeer() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// Whether the daemon closes `fd` within `limit` (whatever it sends before).
bool ends_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace

// A client that stalls while sessions flood and end, and whose events of those ends leave
// the broadcast before it reads again (a later flood pushes them out), still gets every
// session's `exited`, and what it received plus what it was told it skipped is what a client
// that kept up received.
TEST_F(DaemonClients, ALaggingClientLearnsOfEveryEndAndEverySkippedByte) {
  // Both readers are there before any session, so both are owed the same output.
  Tally steady(socket_), lagging(socket_);
  steady.start();
  lagging.start(/*stall=*/true);
  Client control(socket_);
  std::vector<core::SessionId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(spawn(control));
  const auto pusher = spawn(control);
  for (const auto& id : ids) type(control, id, "seq 1 60000; exit\n");
  // Output after every end, well beyond what the broadcast holds for a stalled client.
  type(control, pusher, "sleep 1; seq 1 400000; exit\n");
  auto everyone = ids;
  everyone.push_back(pusher);
  ASSERT_TRUE(wait_until([&] { return steady.all_exited(everyone); }, kSanitized ? 180s : 60s, 20ms))
      << daemon_->stderr_text();
  lagging.go = true;
  EXPECT_TRUE(wait_until([&] { return lagging.all_exited(everyone); }, 20s, 20ms))
      << "a session's end was lost for the client that lagged";
  for (const auto& id : everyone) {
    auto s = steady.of(id), l = lagging.of(id);
    EXPECT_TRUE(l.exited) << id.to_string();
    EXPECT_EQ(l.received + l.skipped, s.received + s.skipped) << id.to_string();
  }
  EXPECT_NE(daemon_->stderr_text().find("[corveld] WARN broadcast lagged by "), std::string::npos)
      << "the stalled client never lagged: the test proved nothing";
}

// A client that connects, says hello, never reads and reconnects, again and again: after the
// first time it holds up nobody, so a busy client beside it keeps its pace, and when the
// sessions are killed every end reaches the busy client at once and no thread stays behind
// waiting for the stalled one.
TEST_F(DaemonClients, AStalledClientThatReconnectsHoldsUpNobodyAfterTheFirstTime) {
  ChurningPeer churner(socket_, 1000ms);  // a reconnect each second
  const auto threads_before = proc_counts(daemon_->pid()).threads;
  Client control(socket_);
  std::vector<core::SessionId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(spawn(control));
  Tally busy(socket_);
  busy.start();
  for (const auto& id : ids) type(control, id, "while :; do seq 1 2000; done\n");
  churner.start();
  // The first stall may hold everyone up once; what counts is what follows.
  std::this_thread::sleep_for(4s);  // the stimulus: the churn runs a while before it is measured
  std::uint64_t events_at = 0;
  {
    std::lock_guard lk(busy.mu);
    busy.longest_gap = {};
    busy.long_gaps = 0;
    events_at = busy.data_events;
  }
  std::this_thread::sleep_for(6s);  // the stimulus: six reconnects under measure
  Clock::duration gap;
  std::uint64_t events_in = 0;
  int long_gaps = 0;
  {
    std::lock_guard lk(busy.mu);
    gap = busy.longest_gap;
    long_gaps = busy.long_gaps;
    events_in = busy.data_events - events_at;
  }
  std::printf(
      "[ figure   ] beside a client reconnecting stalled every second: %llu output events in 6 s, longest gap "
      "%lld ms\n",
      static_cast<unsigned long long>(events_in),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
  // Each reconnect used to hold every session for the whole of the slow-client wait (2 s);
  // one pause of a loaded machine is not that.
  EXPECT_LE(long_gaps, 1) << "the stalled client held the sessions up again after it reconnected";

  for (const auto& id : ids) ASSERT_TRUE(control.call(req::Kill{id}));
  EXPECT_TRUE(wait_until([&] { return busy.all_exited(ids); }, kSanitized ? 30s : 5s, 20ms))
      << "the sessions' ends waited for the stalled client";
  // Beside the two connections still open (two threads each) and the churner's, only kept
  // connection threads (waiting for the next connection, at most 8) may remain.
  EXPECT_TRUE(wait_until([&] { return proc_counts(daemon_->pid()).threads <= threads_before + 6 + 8; }, 10s, 50ms))
      << proc_counts(daemon_->pid()).threads << " threads, " << threads_before << " before";
}

// Silent connections (a header, then nothing) fill every place: a client that says hello is
// still served, and the silent ones are closed a few seconds after they were accepted.
TEST_F(DaemonClients, SilentConnectionsNeitherLockClientsOutNorStay) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 140; ++i) {
    silent.push_back(std::make_unique<Client>(socket_));
    ASSERT_TRUE(silent.back()->connected());
    const std::uint8_t header[4] = {0, 0, 0, 8};
    ASSERT_EQ(::send(silent.back()->fd(), header, sizeof header, MSG_NOSIGNAL), 4);
  }
  for (int i = 0; i < 5; ++i) {
    Client c(socket_);
    auto r = c.call(req::Hello{"t", protocol::PROTOCOL_VERSION});
    ASSERT_TRUE(r && std::holds_alternative<rep::Hello>(*r)) << "client " << i << " refused beside silent connections";
  }
  Client speaker(socket_);
  ASSERT_TRUE(speaker.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  // Every silent connection ends; the one that spoke stays.
  for (auto& s : silent) EXPECT_TRUE(ends_within(s->fd(), 10s)) << "a silent connection was kept";
  EXPECT_TRUE(speaker.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
}

// A write that its terminal takes nothing of (the shell's foreground program does not read)
// is answered within the stall limit with how much was taken, so a client that waits for
// every write's answer is never left waiting; the session goes on.
TEST_F(DaemonClients, AWriteTheTerminalStopsTakingIsAnsweredWithWhatWasTaken) {
  Client control(socket_);
  const auto id = spawn(control);
  type(control, id, "sleep 30\n");
  std::this_thread::sleep_for(300ms);  // the stimulus: let sleep take the terminal's input
  // Whole lines: the terminal keeps them for the program that will read them, and takes no
  // more once its input queue is full (a single overlong line it would cut instead).
  std::vector<std::uint8_t> paste;
  for (int i = 0; i < (1 << 19); ++i) paste.insert(paste.end(), {'a', '\n'});
  const auto t0 = Clock::now();
  auto r = control.call(req::Write{id, paste});
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r) << "a megabyte went into a terminal nobody reads";
  EXPECT_EQ(r.error().code, protocol::DaemonErrorCode::Io);
  EXPECT_TRUE(r.error().message.starts_with("io: the terminal took ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" of 1048576 bytes, then nothing for 5000 ms")) << r.error().message;
  EXPECT_LT(took, 20s);
  ASSERT_TRUE(control.call(req::Kill{id}));
}

// After a load of many sessions flooding and redrawing beside several clients, with the
// sessions gone and one client left, the daemon's memory comes back near where it started:
// what the load freed is not kept by the allocator for ever.
TEST_F(DaemonClients, MemoryComesBackAfterTheLoad) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in its quarantine";
  Client control(socket_);
  ASSERT_TRUE(control.call(req::Hello{"t", protocol::PROTOCOL_VERSION}));
  std::this_thread::sleep_for(300ms);  // the stimulus: let the daemon settle before the baseline
  const std::size_t start = rss_kib(daemon_->pid());
  std::vector<std::unique_ptr<Tally>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Tally>(socket_));
    readers.back()->start();
  }
  std::vector<core::SessionId> ids;
  for (int i = 0; i < 24; ++i) {
    auto opts = shell_opts(dir_.path());
    opts.rows = 50;
    opts.cols = 200;
    auto r = control.call(req::Spawn{opts});
    ASSERT_TRUE(r) << r.error().message;
    ids.push_back(std::get<rep::Spawn>(*r).session_id);
    type(control, ids.back(),
         i % 2 ? "seq 1 400000; exit\n"
               : "i=0; while [ $i -lt 150 ]; do printf '\\033[H\\033[41m\\033[2J'; sleep 0.01; printf "
                 "'\\033[H\\033[44m\\033[2J'; i=$((i+1)); done; exit\n");
  }
  std::size_t peak = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        peak = std::max(peak, rss_kib(daemon_->pid()));
        for (auto& r : readers)
          if (!r->all_exited(ids)) return false;
        return true;
      },
      120s, 50ms));
  readers.clear();
  std::size_t after = 0;
  const bool back = wait_until(
      [&] {
        after = rss_kib(daemon_->pid());
        return after <= start + 20 * 1024;
      },
      20s, 200ms);
  std::printf("[ figure   ] daemon RSS: %zu KiB at start, %zu KiB peak, %zu KiB after the load\n", start, peak, after);
  EXPECT_TRUE(back) << "the daemon kept " << (after - start) << " KiB after the load";
}
