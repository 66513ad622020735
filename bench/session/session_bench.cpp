// session_bench [MiB]
//
// 1. Throughput: `cat` of a file of random printable text with line breaks (64 MiB unless
//    given) inside a session whose consumer writes every event as daemon-road JSON; time from
//    spawn until `exited`. Beside it, in the same run, a raw PTY read loop over the same `cat`:
//    the limit the session is measured against.
// 2. Pump cost: the pump alone (parser, grid, blocks, events) fed the same output from memory,
//    CPU time of its thread per MiB; and the same for short lines, what `seq` prints.
// 3. Short lines end to end: `seq` of about the same size in a session, beside a raw PTY read
//    loop over the same `seq`.
#include <corvel/core/json.hpp>
#include <corvel/core/session.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace corvel::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::uint8_t> make_text(std::size_t size) {
  std::vector<std::uint8_t> buf(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::size_t line_left = next() % 160;
  for (auto& b : buf) {
    if (line_left-- == 0) {
      b = '\n';
      line_left = next() % 160;
    } else {
      b = static_cast<std::uint8_t>(0x20 + next() % 95);
    }
  }
  return buf;
}

// "1\n2\n3\n..." up to about `size` bytes: what `seq 1 <last>` prints, and the last number.
std::vector<std::uint8_t> make_seq(std::size_t size, std::uint64_t& last) {
  std::vector<std::uint8_t> buf;
  buf.reserve(size + 32);
  for (last = 1; buf.size() < size; ++last) {
    auto line = std::to_string(last);
    buf.insert(buf.end(), line.begin(), line.end());
    buf.push_back('\n');
  }
  --last;
  return buf;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The limit: the command on a fresh PTY with default settings, read 4 KiB at a time until the
// end.
double raw_pty_run(const std::vector<std::string>& argv, std::size_t& bytes_out) {
  auto t0 = Clock::now();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  winsize ws{24, 80, 0, 0};
  ::ioctl(master, TIOCSWINSZ, &ws);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(name, O_RDWR);
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::uint8_t buf[4096];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the slave side is gone
    total += static_cast<std::size_t>(n);
  }
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  bytes_out = total;
  return seconds_since(t0);
}

struct SessionRun {
  double seconds = 0;
  std::size_t pty_bytes = 0;
  std::size_t json_bytes = 0;
  std::size_t events = 0;
  std::size_t diffs = 0;
  std::size_t scrollback_rows = 0;
};

SessionRun session_run(const fs::path& dir, const std::string& command, bool json_consumer) {
  SessionRun r;
  auto t0 = Clock::now();
  SpawnOpts opts;
  opts.cwd = dir.string();
  opts.rows = 24;
  opts.cols = 80;
  opts.shell = "/bin/dash";
  opts.transcript_dir = (dir / "transcripts").string();
  auto spawned = Session::spawn(opts);
  if (!spawned) {
    std::fprintf(stderr, "spawn: %s\n", spawned.error().to_string().c_str());
    std::exit(1);
  }
  {
    std::string line = "exec " + command + "\n";
    std::lock_guard lk(spawned->session.pty->writer->mutex());
    (void)spawned->session.pty->writer->write_all(line);
  }
  std::string json;
  while (auto ev = spawned->events.recv()) {
    if (json_consumer) {
      json.clear();
      (void)append_event_json(json, *ev);
      r.json_bytes += json.size();
    }
    ++r.events;
    if (auto* p = std::get_if<event::PtyData>(&*ev)) r.pty_bytes += p->bytes.size();
    if (auto* d = std::get_if<event::GridDiffEv>(&*ev)) {
      ++r.diffs;
      r.scrollback_rows += d->diff.scrollback_appended.size();
    }
    if (std::holds_alternative<event::Exited>(*ev)) break;
  }
  r.seconds = seconds_since(t0);
  return r;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PumpRun {
  double wall = 0;
  double cpu = 0;
  std::size_t events = 0;
};

// One pump fed `tty` in blocks of `block` bytes by a producer thread.
PumpRun pump_once(const std::vector<std::uint8_t>& tty, std::size_t block) {
  SessionId id = SessionId::new_v4();
  auto [out_tx, out_rx] = bounded_channel<OutputBlock>(kSessionOutputCapacity);
  auto [ev_tx, ev_rx] = bounded_channel<SessionEvent>(kSessionEventCapacity);
  PumpInputs in;
  in.id = id;
  in.size = {24, 80};
  in.transcript_dir = "/nonexistent";
  in.blocks = std::make_shared<SharedBlockDetector>(id, "/");
  in.events = std::move(ev_tx);
  in.output_rx = std::move(out_rx);

  double cpu = 0;
  auto t0 = Clock::now();
  std::thread pump([&cpu, in = std::move(in)]() mutable {
    ::pthread_setname_np(::pthread_self(), "bench-pump");  // for profiles of this thread alone
    double c0 = thread_cpu_seconds();
    session_pump(std::move(in));
    cpu = thread_cpu_seconds() - c0;
  });
  std::thread producer([&, tx = std::move(out_tx)]() mutable {
    for (std::size_t off = 0; off < tty.size(); off += block) {
      std::size_t n = std::min<std::size_t>(block, tty.size() - off);
      tx.send(OutputBlock(tty.begin() + off, tty.begin() + off + n));
    }
  });
  std::size_t events = 0;
  while (auto ev = ev_rx.recv()) ++events;
  producer.join();
  pump.join();
  return {seconds_since(t0), cpu, events};
}

// The pump alone, fed what the terminal would deliver (LF as CR LF), in full 4 KiB reads and
// in the 1 KiB reads a shell printing short lines mostly gives; the best of three runs each.
void pump_cost(const char* what, const std::vector<std::uint8_t>& text) {
  std::vector<std::uint8_t> tty;
  tty.reserve(text.size() + text.size() / 4);
  for (auto b : text) {
    if (b == '\n') tty.push_back('\r');
    tty.push_back(b);
  }
  const double mib = static_cast<double>(tty.size()) / (1 << 20);
  for (std::size_t block : {4096, 1024}) {
    PumpRun best;
    best.cpu = 1e9;
    for (int i = 0; i < 3; ++i) {
      PumpRun r = pump_once(tty, block);
      if (r.cpu < best.cpu) best = r;
    }
    std::printf(
        "pump alone, %s in %zu-byte reads: %.1f MiB in %.3f s wall, pump thread cpu %.3f s = %.2f ms/MiB (%zu "
        "events)\n",
        what, block, mib, best.wall, best.cpu, best.cpu * 1000 / mib, best.events);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  if (mib == 0) mib = 64;
  char tmpl[] = "/tmp/corvel-session-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path file = dir / "text.txt";
  auto text = make_text(mib << 20);
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::uint64_t seq_last = 0;
  auto seq_text = make_seq(mib << 20, seq_last);
  const std::vector<std::string> cat_argv = {"/bin/cat", file.string()};
  const std::vector<std::string> seq_argv = {"/usr/bin/seq", "1", std::to_string(seq_last)};
  const std::string cat_cmd = "cat '" + file.string() + "'";
  const std::string seq_cmd = "seq 1 " + std::to_string(seq_last);
  // Warm the page cache and the binaries before anything is timed.
  std::size_t raw_bytes = 0;
  raw_pty_run(cat_argv, raw_bytes);

  double raw_best = 1e9, sess_best = 1e9, bare_best = 1e9;
  SessionRun last, bare;
  for (int i = 0; i < 3; ++i) {
    raw_best = std::min(raw_best, raw_pty_run(cat_argv, raw_bytes));
    SessionRun r = session_run(dir, cat_cmd, true);
    sess_best = std::min(sess_best, r.seconds);
    last = r;
    SessionRun b = session_run(dir, cat_cmd, false);
    bare_best = std::min(bare_best, b.seconds);
    bare = b;
  }
  std::printf("cat %zu MiB through a PTY (best of 3):\n", mib);
  std::printf("  raw PTY read loop:           %.3f s  %.0f MiB/s  (%zu bytes)\n", raw_best,
              static_cast<double>(raw_bytes) / (1 << 20) / raw_best, raw_bytes);
  std::printf(
      "  session + JSON consumer:     %.3f s  %.0f MiB/s  (%zu bytes, %zu events, %zu diffs, %zu scrollback rows, "
      "%.0f MiB JSON)\n",
      sess_best, static_cast<double>(last.pty_bytes) / (1 << 20) / sess_best, last.pty_bytes, last.events, last.diffs,
      last.scrollback_rows, static_cast<double>(last.json_bytes) / (1 << 20));
  std::printf("  ratio session / raw:         %.2fx (target <= 1.3x)\n", sess_best / raw_best);
  std::printf(
      "  session, consumer drops:     %.3f s  %.0f MiB/s  (%zu events, %zu diffs, %zu scrollback rows)  %.2fx raw\n",
      bare_best, static_cast<double>(bare.pty_bytes) / (1 << 20) / bare_best, bare.events, bare.diffs,
      bare.scrollback_rows, bare_best / raw_best);

  double seq_raw = 1e9, seq_sess = 1e9;
  SessionRun seq_run;
  for (int i = 0; i < 3; ++i) {
    seq_raw = std::min(seq_raw, raw_pty_run(seq_argv, raw_bytes));
    SessionRun r = session_run(dir, seq_cmd, true);
    if (r.seconds < seq_sess) seq_sess = r.seconds, seq_run = r;
  }
  std::printf("%s (%zu MiB with CR LF) through a PTY (best of 3):\n", seq_cmd.c_str(), raw_bytes >> 20);
  std::printf("  raw PTY read loop:           %.3f s  %.0f MiB/s  (%zu bytes)\n", seq_raw,
              static_cast<double>(raw_bytes) / (1 << 20) / seq_raw, raw_bytes);
  std::printf("  session + JSON consumer:     %.3f s  %.0f MiB/s  (%zu bytes, %zu events, %zu diffs)  %.2fx raw\n",
              seq_sess, static_cast<double>(seq_run.pty_bytes) / (1 << 20) / seq_sess, seq_run.pty_bytes,
              seq_run.events, seq_run.diffs, seq_sess / seq_raw);

  pump_cost("long lines", text);
  pump_cost("short lines (seq)", seq_text);
  fs::remove_all(dir);
  return 0;
}
