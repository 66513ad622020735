// The daemon's registry in this process, read through a receiver of the test's own, paced as
// it likes: what the sessions' forwarders send, and what they count instead.
#include "support/daemon_fixture.hpp"

#include <corvel/daemon/registry.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace corvel;
using namespace corvel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session killed while its output waits behind a slow receiver (one that keeps taking, so
// it is waited for and never lags): its queue is not pushed through that receiver after the
// kill, it is counted in the skip its `exited` begins with. All of it used to be sent, and the
// end waited behind it at the slow receiver's pace.
TEST(DaemonRegistry, AKilledSessionsQueueIsCountedNotSentThroughASlowReceiver) {
  TempDir dir;
  auto registry = daemon::DaemonRegistry::create();
  auto [rx, at_start] = registry->subscribe_events();
  auto id = registry->spawn(shell_opts(dir.path()));
  ASSERT_TRUE(id) << id.error();
  const std::string line = "while :; do seq 1 100000; done\n";
  ASSERT_TRUE(registry->write(*id, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));

  std::uint64_t seen = 0, gap_before_end = 0;
  bool lagged = false, exited = false;
  auto take = [&](Clock::duration limit) {
    auto r = rx.recv_until(Clock::now() + limit);
    if (!r) return false;
    if (std::holds_alternative<core::Lagged>(*r)) lagged = true;
    auto* ev = std::get_if<daemon::EncodedEvent>(&*r);
    if (!ev || ev->session != *id) return true;
    const std::uint64_t begins = ev->pty_end - ev->pty_bytes;
    if (ev->last) {
      gap_before_end = begins - seen;
      exited = true;
    }
    seen = ev->pty_end;
    return true;
  };
  // One event every 20 ms for two seconds: the session's queue fills behind this receiver.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(take(10s));
    std::this_thread::sleep_for(20ms);  // the stimulus: a receiver that takes fifty events a second
  }
  ASSERT_TRUE(registry->kill(*id));
  while (!exited && take(30s)) {
  }
  EXPECT_TRUE(exited);
  EXPECT_FALSE(lagged) << "the receiver lagged: the test proved nothing";
  EXPECT_GT(gap_before_end, 0u) << "the killed session's queue was sent in full";
  std::printf("[ figure   ] a killed session's queue: %llu bytes counted at its end, %llu before it\n",
              static_cast<unsigned long long>(gap_before_end), static_cast<unsigned long long>(seen - gap_before_end));
}
