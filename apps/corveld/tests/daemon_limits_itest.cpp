// The real corveld against clients that push its limits: frames announced and never sent,
// environments built to amplify, more connections than it serves, and a process that runs
// out of descriptors or cannot start threads. The daemon and its other sessions live on.
#include "support/daemon_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
namespace req = corvel::protocol::request;
namespace rep = corvel::protocol::reply;
using protocol::DaemonErrorCode;

namespace {

struct Daemon {
  explicit Daemon(const TempDir& dir, std::vector<std::pair<int, rlim_t>> limits = {})
      : socket((dir.path() / "s" / "corveld.sock").string()),
        process(dir.path(), {"--socket", socket}, std::move(limits)) {}
  std::string socket;
  DaemonProcess process;
};

bool send_raw(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A whole Spawn frame whose environment is `pairs` empty name/value pairs, written by hand:
// building it through the encoder would cost the test what it costs the daemon.
std::vector<std::uint8_t> spawn_frame_with_empty_env(std::uint64_t id, std::uint64_t pairs, const std::string& dir) {
  std::vector<std::uint8_t> p;
  put_varint(p, id);
  p.push_back(1);  // Spawn
  put_text(p, dir);
  put_varint(p, 24);
  put_varint(p, 80);
  p.push_back(0);  // no shell
  put_varint(p, pairs);
  p.insert(p.end(), pairs * 2, 0);
  p.push_back(0);  // no zdotdir
  put_text(p, dir + "/t");
  const std::size_t len = p.size();
  p.insert(p.begin(), 4, 0);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return p;
}

constexpr std::uint64_t kEchoRequest = 1u << 20;  // apart from the ids `Client::call` gives

bool answers_hello(Client& c) {
  auto r = c.call(req::Hello{"t", protocol::PROTOCOL_VERSION});
  return r && std::holds_alternative<rep::Hello>(*r);
}

// The echo can reach the client before the write's reply (the shell answers while the
// daemon's reader is still on its way to queueing the reply), so the events read while
// waiting for the reply count too.
bool echoes(Client& c, const core::SessionId& id, const std::string& marker) {
  std::string line = "echo " + marker.substr(0, 3) + "''" + marker.substr(3) + "\n";
  std::string seen;
  auto heard = [&](const protocol::DaemonEvent& ev) {
    if (ev.session_id == id) append_pty_bytes(ev, seen);
    return seen.find(marker) != std::string::npos;
  };
  c.send(kEchoRequest, req::Write{id, std::vector<std::uint8_t>(line.begin(), line.end())});
  std::vector<protocol::DaemonEvent> before;
  auto r = c.reply(&before);
  if (!r || !r->result) return false;
  bool found = false;
  for (const auto& ev : before) found = heard(ev) || found;
  return found || c.events_until(heard, 20s);
}

bool wait_for_text(DaemonProcess& d, const std::string& needle, std::chrono::milliseconds limit) {
  return wait_until([&] { return d.stderr_text().find(needle) != std::string::npos; }, limit, 20ms);
}

}  // namespace

// A peer that sends only a length header holds nothing like the announced 16 MiB.
TEST(DaemonLimits, HeaderOnlyConnectionsHoldLittleMemory) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.process.wait_listening(d.socket)) << d.process.stderr_text();
  Client probe(d.socket);
  ASSERT_TRUE(answers_hello(probe));
  const std::size_t before = rss_kib(d.process.pid());

  // Each peer is answered first, so its connection is being read when the header arrives;
  // what the connections themselves cost (their threads) is measured before the headers.
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 100; ++i) {
    peers.push_back(std::make_unique<Client>(d.socket));
    ASSERT_TRUE(answers_hello(*peers.back()));
  }
  const std::size_t connected = rss_kib(d.process.pid());
  for (auto& p : peers) ASSERT_TRUE(send_raw(p->fd(), {0x01, 0x00, 0x00, 0x00}));  // 16 MiB announced
  std::size_t peak = 0;
  for (int i = 0; i < 25; ++i) {
    peak = std::max(peak, rss_kib(d.process.pid()));
    std::this_thread::sleep_for(20ms);  // the stimulus: half a second of samples while the headers sit
  }
  std::printf("[ figure   ] daemon RSS: %zu KiB, with 100 connections %zu KiB, after a bare header on each %zu KiB\n",
              before, connected, peak);
  EXPECT_LT(peak - connected, 100u * 1024) << "each announced frame seems to be allocated before it arrives";
  EXPECT_TRUE(answers_hello(probe));
}

// An environment beyond the bounds is refused with a clear error before it is built; the
// connection goes on. At the bounds, a spawn works.
TEST(DaemonLimits, SpawnEnvironmentIsBoundedBeforeItIsBuilt) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.process.wait_listening(d.socket)) << d.process.stderr_text();
  Client c(d.socket);
  const std::size_t before = rss_kib(d.process.pid());

  // A 16 MiB frame of empty pairs: the most a single frame can amplify.
  const std::uint64_t pairs = (protocol::MAX_FRAME_LEN - 200) / 2;
  ASSERT_TRUE(send_raw(c.fd(), spawn_frame_with_empty_env(7, pairs, dir.path().string())));
  auto r = c.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7u);
  ASSERT_FALSE(r->result);
  EXPECT_EQ(r->result.error().code, DaemonErrorCode::SpawnFailed);
  EXPECT_EQ(r->result.error().message,
            "environment has " + std::to_string(pairs) + " entries; at most 4096 are accepted");
  std::printf("[ figure   ] daemon RSS around a Spawn of %llu empty pairs: %zu KiB -> %zu KiB\n",
              static_cast<unsigned long long>(pairs), before, rss_kib(d.process.pid()));

  auto opts = shell_opts(dir.path());
  opts.env.assign(2, {"BIG", std::string(protocol::kMaxSpawnEnvBytes / 2, 'x')});
  auto too_big = c.call(req::Spawn{opts});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, DaemonErrorCode::SpawnFailed);
  EXPECT_EQ(too_big.error().message, "environment holds more than 1048576 bytes of names and values");

  opts.env.clear();
  for (std::size_t i = 0; i < protocol::kMaxSpawnEnvEntries; ++i) opts.env.emplace_back("V" + std::to_string(i), "1");
  auto at_bound = c.call(req::Spawn{opts});
  ASSERT_TRUE(at_bound) << at_bound.error().message;
  ASSERT_TRUE(echoes(c, std::get<rep::Spawn>(*at_bound).session_id, "envok"));
}

// Past the bound of connections served at once, a new connection is closed at once; one
// freed makes room again.
TEST(DaemonLimits, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.process.wait_listening(d.socket)) << d.process.stderr_text();
  std::vector<std::unique_ptr<Client>> served;
  for (int i = 0; i < 128; ++i) {
    served.push_back(std::make_unique<Client>(d.socket));
    ASSERT_TRUE(answers_hello(*served.back())) << i;
  }
  Client extra(d.socket);
  ASSERT_TRUE(extra.connected());
  extra.send(1, req::Hello{"t", protocol::PROTOCOL_VERSION});
  EXPECT_FALSE(extra.next(10s)) << "the connection past the bound was served";
  EXPECT_TRUE(wait_for_text(d.process, "[corveld] WARN 128 connections already served; refusing more", 10s));

  served.pop_back();
  EXPECT_TRUE(wait_until(
      [&] {
        Client again(d.socket);
        return answers_hello(again);
      },
      kPatience, 20ms));
}

// Out of descriptors, accepting fails: the daemon says so once, keeps its shells and accepts
// the waiting connections as soon as descriptors are freed.
TEST(DaemonLimits, RunningOutOfDescriptorsEndsNothing) {
#if defined(CORVEL_ASAN)
  // The undefined-behaviour checker that runs beside it probes memory through a pipe of its
  // own; out of descriptors, it takes every object for a bad one and ends the daemon.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  TempDir dir;
  Daemon d(dir, {{RLIMIT_NOFILE, 64}});
  ASSERT_TRUE(d.process.wait_listening(d.socket)) << d.process.stderr_text();
  Client c(d.socket);
  std::vector<core::SessionId> sessions;
  for (int i = 0; i < 64; ++i) {
    auto r = c.call(req::Spawn{shell_opts(dir.path())});
    if (!r) break;
    sessions.push_back(std::get<rep::Spawn>(*r).session_id);
  }
  ASSERT_GE(sessions.size(), 2u);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<Client>(d.socket));
  ASSERT_TRUE(wait_for_text(d.process, "[corveld] WARN accepting a connection failed: Too many open files", 20s))
      << d.process.stderr_text();
  EXPECT_TRUE(process_alive(d.process.pid())) << d.process.stderr_text();

  // Ending sessions frees descriptors: a waiting connection is then served.
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    auto killed = c.call(req::Kill{sessions[i]});
    ASSERT_TRUE(killed) << i << " of " << sessions.size() << ": " << killed.error().message << "\n"
                        << d.process.stderr_text();
  }
  EXPECT_TRUE(answers_hello(*waiting.front()));
  EXPECT_TRUE(echoes(c, sessions.front(), "alive"));
  // Said once per shortage, not on every retry (ten a second).
  const auto text = d.process.stderr_text();
  std::size_t said = 0;
  for (auto at = text.find("accepting a connection failed"); at != std::string::npos;
       at = text.find("accepting a connection failed", at + 1))
    ++said;
  EXPECT_LE(said, waiting.size()) << text;
}

// A thread that cannot be created closes its connection or fails its spawn; nothing else.
// The shortage is made with a low address-space limit set on the running daemon (root is
// not held by RLIMIT_NPROC): a new thread's stack no longer fits. Sanitizer runtimes reserve
// terabytes of address space and cannot run under such a limit.
TEST(DaemonLimits, ThreadsThatCannotStartEndOnlyTheirRequest) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
  TempDir dir;
  Daemon d(dir);
  ASSERT_TRUE(d.process.wait_listening(d.socket)) << d.process.stderr_text();
  Client c(d.socket);
  auto first = c.call(req::Spawn{shell_opts(dir.path())});
  ASSERT_TRUE(first);
  const auto id = std::get<rep::Spawn>(*first).session_id;
  ASSERT_TRUE(echoes(c, id, "before"));

  rlimit old{};
  ASSERT_EQ(::prlimit(d.process.pid(), RLIMIT_AS, nullptr, &old), 0);
  rlimit low{(vm_kib(d.process.pid()) + 4096) * 1024, old.rlim_max};
  ASSERT_EQ(::prlimit(d.process.pid(), RLIMIT_AS, &low, nullptr), 0);

  // glibc keeps the stacks of ended threads for reuse, and a thread on such a stack still
  // starts: the connections served take those up until one finds no stack at all.
  std::vector<std::unique_ptr<Client>> served;
  bool refused = false;
  while (!refused && served.size() < 16) {
    auto next = std::make_unique<Client>(d.socket);
    next->send(1, req::Hello{"t", protocol::PROTOCOL_VERSION});
    if (next->next(10s))
      served.push_back(std::move(next));
    else
      refused = true;
  }
  EXPECT_TRUE(refused) << "every connection was served without room for a thread";
  auto spawn = c.call(req::Spawn{shell_opts(dir.path())});
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().code, DaemonErrorCode::SpawnFailed);
  EXPECT_FALSE(spawn.error().message.empty());

  ASSERT_EQ(::prlimit(d.process.pid(), RLIMIT_AS, &old, nullptr), 0);
  EXPECT_TRUE(process_alive(d.process.pid())) << d.process.stderr_text();
  EXPECT_TRUE(echoes(c, id, "after"));
  Client later(d.socket);
  EXPECT_TRUE(answers_hello(later));
}
