// Flow control with a real shell: a large `cat` arrives byte for byte, also when the consumer
// pauses, and a paused consumer holds the shell instead of growing the session's memory.
#include "session_testkit.hpp"

#include <corvel/core/session.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

using namespace corvel::core;
using namespace corvel::testkit;

namespace {

auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Sanitizers make every byte slow. The pausing test needs more than the 1.2 MiB that the
// event and output channels hold to be left after its pause at 1/8.
#if defined(CORVEL_TSAN)
constexpr std::size_t kFileBytes = 2u << 20;
#elif defined(CORVEL_ASAN)
constexpr std::size_t kFileBytes = 8u << 20;
#else
constexpr std::size_t kFileBytes = 64u << 20;
#endif

struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

std::size_t delivered_bytes = 0;

// Random printable text with line breaks; never the byte 0x01 our markers use. Returns the
// hash of what a reader of the terminal receives for it.
std::uint64_t write_text_file(const fs::path& path, std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::size_t line_left = next() % 160;
  for (std::size_t i = 0; i < size; ++i) {
    if (line_left-- == 0) {
      buf[i] = '\n';
      line_left = next() % 160;
    } else {
      buf[i] = static_cast<std::uint8_t>(0x20 + next() % 95);
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  // What the terminal delivers with its default output processing: each LF as CR LF.
  Fnv fnv;
  std::size_t delivered = 0;
  static constexpr std::uint8_t kCr = '\r';
  for (std::uint8_t b : buf) {
    if (b == '\n') {
      fnv.add(&kCr, 1);
      ++delivered;
    }
    fnv.add(&b, 1);
    ++delivered;
  }
  delivered_bytes = delivered;
  return fnv.h;
}

std::size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Finds the bytes between the markers \x01S\x01 and \x01 in the raw output and hashes them.
struct Extractor {
  int phase = 0;  // 0: looking for the start marker, 1: inside, 2: done
  int matched = 0;
  std::size_t bytes = 0;
  Fnv fnv;
  void feed(const std::vector<std::uint8_t>& chunk) {
    static constexpr std::uint8_t kStart[3] = {1, 'S', 1};
    std::size_t i = 0;
    while (i < chunk.size() && phase == 0) {
      std::uint8_t b = chunk[i++];
      matched = b == kStart[matched] ? matched + 1 : (b == 1 ? 1 : 0);
      if (matched == 3) phase = 1;
    }
    if (phase != 1) return;
    std::size_t begin = i;
    while (i < chunk.size() && chunk[i] != 1) ++i;
    fnv.add(chunk.data() + begin, i - begin);
    bytes += i - begin;
    if (i < chunk.size()) phase = 2;
  }
};

struct FlowResult {
  std::size_t bytes = 0;
  std::uint64_t hash = 0;
  int exited = 0;
  bool exited_last = false;
  std::size_t rss_at_pause = 0, rss_after_pause = 0, queued_after_pause = 0;
  // What the events queued at the end of the pause hold, and the last of them alone.
  std::size_t queued_bytes = 0, queued_last_bytes = 0, queued_diffs = 0;
};

// The channel is full by its count, or by its bytes: those before the last one queued are
// under the bound, or the last would not have gone in.
void expect_full_within_bounds(std::size_t queued, std::size_t bytes, std::size_t last_bytes) {
  EXPECT_TRUE(queued == kSessionEventCapacity || bytes >= kSessionEventBytes)
      << queued << " events of " << bytes << " bytes: not full";
  EXPECT_LE(queued, kSessionEventCapacity);
  EXPECT_LT(bytes - last_bytes, kSessionEventBytes) << queued << " events of " << bytes << " bytes";
}

FlowResult cat_through_session(const fs::path& file, std::size_t pause_after_bytes) {
  SpawnOpts opts;
  opts.cwd = file.parent_path().string();
  opts.rows = 24;
  opts.cols = 80;
  opts.shell = "/bin/dash";
  opts.transcript_dir = (file.parent_path() / "transcripts").string();
  auto spawned = Session::spawn(opts);
  EXPECT_TRUE(spawned);
  if (!spawned) return {};
  // The echo of this line comes before the start marker, so only cat's bytes are counted.
  type(spawned->session, "printf '\\001S\\001'; cat '" + file.string() + "'; printf '\\001E\\001'; exit\n");
  FlowResult r;
  Extractor ex;
  bool paused = false;
  std::size_t count_queued = 0;
  while (auto ev = spawned->events.recv()) {
    r.exited_last = false;
    if (count_queued > 0) {
      --count_queued;
      r.queued_bytes += session_event_bytes(*ev);
      if (count_queued == 0) r.queued_last_bytes = session_event_bytes(*ev);
      if (std::holds_alternative<event::GridDiffEv>(*ev)) ++r.queued_diffs;
    }
    if (auto* p = std::get_if<event::PtyData>(&*ev)) {
      ex.feed(p->bytes);
      if (!paused && ex.bytes >= pause_after_bytes) {
        paused = true;
        r.rss_at_pause = rss_bytes();
        // The pause lasts until the producer has filled the channel (a loaded machine takes
        // longer), then a second more to show that nothing else piles up behind it.
        wait_until([&] { return spawned->events.full(); }, kPatience);
        std::this_thread::sleep_for(1s);  // the stimulus: the second in which nothing may pile up
        r.rss_after_pause = rss_bytes();
        r.queued_after_pause = spawned->events.size();
        count_queued = r.queued_after_pause;
      }
    } else if (std::holds_alternative<event::Exited>(*ev)) {
      ++r.exited;
      r.exited_last = true;
    }
  }
  r.bytes = ex.bytes;
  r.hash = ex.fnv.h;
  return r;
}

class SessionFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("corvel-flow");
    file_ = dir_->path / "text.txt";
    hash_ = write_text_file(file_, kFileBytes);
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  static inline fs::path file_;
  static inline std::uint64_t hash_ = 0;
};

TEST_F(SessionFlow, ReadingConsumerGetsEveryByte) {
  FlowResult r = cat_through_session(file_, SIZE_MAX);
  EXPECT_EQ(r.bytes, delivered_bytes);
  EXPECT_EQ(r.hash, hash_);
  EXPECT_EQ(r.exited, 1);
  EXPECT_TRUE(r.exited_last);
}

TEST_F(SessionFlow, PausingConsumerLosesNothingAndHoldsMemory) {
  FlowResult r = cat_through_session(file_, delivered_bytes / 8);
  EXPECT_EQ(r.bytes, delivered_bytes);
  EXPECT_EQ(r.hash, hash_);
  EXPECT_EQ(r.exited, 1);
  EXPECT_TRUE(r.exited_last);
  // While the consumer sleeps the shell is held: the event channel sits full and nothing
  // else queues up. Without flow control the other seven eighths of the file (56 MiB at full
  // size) would pile up in memory. What may still grow is bounded by the design: 256 queued
  // events or a megabyte of them (some may be diffs) and the rows the grid keeps for its next diff (at most 10,000
  // rows, 12.2 MiB at 80 columns).
  expect_full_within_bounds(r.queued_after_pause, r.queued_bytes, r.queued_last_bytes);
  const double growth_mib = (static_cast<double>(r.rss_after_pause) - static_cast<double>(r.rss_at_pause)) / (1 << 20);
  std::printf(
      "[ flow     ] %zu MiB cat, paused at 1/8 until the channel filled: rss %.1f MiB -> %.1f MiB (%+.2f MiB), %zu "
      "events queued "
      "holding %.2f MiB (%zu diffs)\n",
      kFileBytes >> 20, r.rss_at_pause / 1048576.0, r.rss_after_pause / 1048576.0, growth_mib, r.queued_after_pause,
      r.queued_bytes / 1048576.0, r.queued_diffs);
#if !defined(CORVEL_ASAN) && !defined(CORVEL_TSAN)
  // Sanitizer shadow memory and quarantines make resident size say nothing about ours.
  EXPECT_LT(growth_mib, 40.0);
#endif
}

}  // namespace

// A large screen redrawn over and over while the consumer is held: each diff is the whole
// screen (half a megabyte at 100x300), and what waits for the consumer stays near the byte
// bound instead of 256 of them.
TEST_F(SessionFlow, RedrawsQueuedForAHeldConsumerStayWithinTheByteBound) {
  SpawnOpts opts;
  opts.cwd = dir_->path.string();
  opts.rows = 100;
  opts.cols = 300;
  opts.shell = "/bin/dash";
  opts.transcript_dir = (dir_->path / "transcripts").string();
  auto spawned = Session::spawn(opts);
  ASSERT_TRUE(spawned);
  type(spawned->session,
       "while :; do printf '\\033[H\\033[41m\\033[2J'; sleep 0.01; printf '\\033[H\\033[44m\\033[2J'; sleep 0.01; "
       "done\n");
  ASSERT_TRUE(wait_until([&] { return spawned->events.full(); }, 60s));
  std::this_thread::sleep_for(500ms);  // the stimulus: redraws go on while nobody takes them
  const std::size_t queued = spawned->events.size();
  std::size_t bytes = 0, last = 0, diffs = 0;
  for (std::size_t i = 0; i < queued; ++i) {
    auto ev = spawned->events.recv();
    ASSERT_TRUE(ev);
    last = session_event_bytes(*ev);
    bytes += last;
    if (std::holds_alternative<event::GridDiffEv>(*ev)) ++diffs;
  }
  std::printf("[ flow     ] redraws held: %zu events (%zu diffs) queued, %.2f MiB\n", queued, diffs, bytes / 1048576.0);
  EXPECT_GE(diffs, 1u);
  expect_full_within_bounds(queued, bytes, last);
  (void)spawned->session.pty->kill();
  while (spawned->events.recv()) {
  }
}
