// corvel-session '<SpawnOpts as JSON>' [--resize-after-ms MS:ROWS:COLS]...
//
// Runs one terminal session from the command line: standard input goes to the PTY, every
// session event comes out on standard output as one line of daemon-road JSON. Exits 0 after
// the `exited` line. The end of standard input does not end the session (the shell decides);
// write "exit" to end it.
#include <corvel/core/json.hpp>
#include <corvel/core/session.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace corvel::core;

namespace {

// One --resize-after-ms argument. The delay counts from the start time main takes just before the
// spawn, not from the previous resize.
struct TimedResize {
  long long after_ms;
  std::uint16_t rows, cols;
};

void usage_error(const std::string& what) {
  std::fprintf(stderr, "[corvel] ERROR corvel-session: %s\n", what.c_str());
  std::fprintf(stderr, "usage: corvel-session '<SpawnOpts JSON>' [--resize-after-ms MS:ROWS:COLS]...\n");
}

// Accepts s only when the whole of it is a number that fits T. from_chars skips no spaces and
// reports overflow, so "80x", "" and, for a 16-bit T, "70000" fail.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at the first two colons: "500:40:120" gives c1 = 3 and c2 = 6, hence 500 ms, 40 rows and
// 120 columns. A third colon stays in the last piece and fails its number. On false, out may
// already hold some of the values.
bool parse_resize(std::string_view text, TimedResize& out) {
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  return parse_number(text.substr(0, c1), out.after_ms) && out.after_ms >= 0 &&
         parse_number(text.substr(c1 + 1, c2 - c1 - 1), out.rows) && parse_number(text.substr(c2 + 1), out.cols) &&
         out.rows > 0 && out.cols > 0;
}

// Runs on a detached thread, so it holds its own reference to the writer instead of relying on
// main's session.
void copy_stdin(std::shared_ptr<PtyWriter> writer) {
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error both end just this thread; main goes on printing events.
    if (n <= 0) return;
    // Locked after the read, so a wait for input does not keep other users of the writer out, and
    // held until the whole chunk is written.
    std::lock_guard lk(writer->mutex());
    if (!writer->write_all(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> opts_json;
  std::vector<TimedResize> resizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--resize-after-ms") {
      TimedResize r{};
      if (i + 1 >= argc || !parse_resize(argv[i + 1], r)) {
        usage_error("--resize-after-ms needs MS:ROWS:COLS with ROWS and COLS at least 1");
        return 2;
      }
      resizes.push_back(r);
      // Steps over the value, which would otherwise be taken for the spawn options.
      ++i;
    } else if (!opts_json) {
      opts_json = std::string(arg);
    } else {
      usage_error("unexpected argument: " + std::string(arg));
      return 2;
    }
  }
  if (!opts_json) {
    usage_error("missing the spawn options");
    return 2;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  nlohmann::json value = nlohmann::json::parse(*opts_json, nullptr, false);
  if (value.is_discarded()) {
    usage_error("the spawn options are not valid JSON");
    return 2;
  }
  auto opts = spawn_opts_from_json(value);
  if (!opts) {
    usage_error("spawn options: " + opts.error());
    return 2;
  }

  auto start = std::chrono::steady_clock::now();
  auto spawned = Session::spawn(std::move(*opts));
  if (!spawned) {
    std::fprintf(stderr, "[corvel] ERROR %s\n", spawned.error().to_string().c_str());
    return 1;
  }
  Session& session = spawned->session;
  Receiver<SessionEvent>& events = spawned->events;

  // Detached because the read may still be blocked on standard input when the shell exits;
  // returning from main ends the process without waiting for it.
  std::thread(copy_stdin, session.pty->writer).detach();
  if (!resizes.empty()) {
    // One thread works through the list in order, so it must be sorted by time. Being stable, the
    // sort keeps resizes with equal delays in command-line order.
    std::stable_sort(resizes.begin(), resizes.end(),
                     [](const TimedResize& a, const TimedResize& b) { return a.after_ms < b.after_ms; });
    std::thread(
        [start](Session s, std::vector<TimedResize> rs) {
          for (const auto& r : rs) {
            // Waits for an absolute time, so the time one resize takes does not push back the
            // next; a time already past returns at once.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(r.after_ms));
            if (auto res = s.resize({r.rows, r.cols}); !res)
              std::fprintf(stderr, "[corvel] WARN %s\n", res.error().to_string().c_str());
          }
        },
        session, std::move(resizes))
        .detach();
  }

  // Static because stdio still uses the buffer when it flushes at process exit, after main's
  // locals are gone.
  static char out_buf[1 << 20];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  std::string line;
  while (auto ev = events.recv()) {
    line.clear();
    if (auto r = append_event_json(line, *ev); !r) {
      std::fprintf(stderr, "[corvel] WARN event not written: %s\n", r.error().c_str());
      continue;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    bool exited = std::holds_alternative<event::Exited>(*ev);
    // Readers watching the stream live see each burst as soon as the queue runs dry.
    if (exited || events.size() == 0) std::fflush(stdout);
    if (exited) return 0;
  }
  // Reached when recv() yields nothing before an Exited event; buffered lines go out ahead of the
  // error.
  std::fflush(stdout);
  std::fprintf(stderr, "[corvel] ERROR the event stream ended without an exit\n");
  return 1;
}
