// The fuzzy index and the listing, through the real dispatcher, beside the system tools on the
// same tree in the same run.
//
//   fuzzy index  fs_fuzzy_index of a generated tree of 100,000 listed files (in 1,110 folders,
//                three levels) plus 30,000 files in pruned folders (.git, node_modules, dist),
//                `max` above the total; beside `find` with the same prunes (names only, as
//                the index prunes), and `find` with the prunes and the 2 MiB size test too
//                (which, like the index, has to take each file's status).
//   listing      fs_list_dir of a workspace folder of 10,000 entries; beside `ls -f` (no
//                status, no sort) and `ls -la` (status and sort, as the listing does).
//
// Each figure is the median (and the least and the most) of the runs, taken in turns with its peers;
// the page cache is warm.
// Our figures include writing the reply's JSON text; the peers' include starting the program
// and reading its output through a pipe.
//   bench_fs [runs (9)]

#include <corvel/app/app_state.hpp>
#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>
#include <corvel/app/proc.hpp>
#include <corvel/app/workspaces.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace corvel::app;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void touch(const stdfs::path& p, std::size_t size = 0) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  if (size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::perror("ftruncate");
  ::close(fd);
}

// 10 x 10 x 10 folders under 10 top folders... : 1,110 folders, 100,000 files listed.
std::size_t make_tree(const stdfs::path& root) {
  std::size_t listed = 0;
  for (int a = 0; a < 10; ++a) {
    stdfs::path da = root / ("pkg" + std::to_string(a));
    stdfs::create_directories(da);
    ++listed;
    for (int b = 0; b < 10; ++b) {
      stdfs::path db = da / ("mod" + std::to_string(b));
      stdfs::create_directories(db);
      ++listed;
      for (int c = 0; c < 10; ++c) {
        stdfs::path dc = db / ("dir" + std::to_string(c));
        stdfs::create_directories(dc);
        ++listed;
        for (int f = 0; f < 100; ++f) {
          touch(dc / ("file" + std::to_string(f) + ".ts"), f == 0 ? 4096 : 0);
          ++listed;
        }
      }
    }
  }
  for (const char* pruned : {".git", "node_modules", "dist"}) {
    for (int d = 0; d < 10; ++d) {
      stdfs::path p = root / pruned / ("d" + std::to_string(d));
      stdfs::create_directories(p);
      for (int f = 0; f < 1000; ++f) touch(p / ("f" + std::to_string(f)));
    }
  }
  return listed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Peer {
  std::string label;
  std::function<std::size_t()> run;  // returns how many entries it saw
};

void table(const char* title, std::vector<Peer>& peers, int runs) {
  std::vector<std::vector<double>> times(peers.size());
  std::vector<std::size_t> counts(peers.size());
  for (auto& p : peers) p.run();  // warm-up: page cache, dentries
  for (int r = 0; r < runs; ++r)
    for (std::size_t k = 0; k < peers.size(); ++k) {
      auto t0 = Clock::now();
      counts[k] = peers[k].run();
      times[k].push_back(ms_since(t0));
    }
  std::printf("%s\n", title);
  std::printf("  %-66s %10s %10s %10s %9s\n", "", "median ms", "min ms", "max ms", "entries");
  for (std::size_t k = 0; k < peers.size(); ++k)
    std::printf("  %-66s %10.2f %10.2f %10.2f %9zu\n", peers[k].label.c_str(), median(times[k]),
                *std::min_element(times[k].begin(), times[k].end()),
                *std::max_element(times[k].begin(), times[k].end()), counts[k]);
}

std::size_t lines_of(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

std::size_t run_tool(const proc::Command& cmd) {
  auto r = proc::run(cmd);
  if (r.error || !r.success()) {
    std::fprintf(stderr, "%s failed: %s\n", cmd.program.c_str(), r.error ? r.error->c_str() : r.stderr_bytes.c_str());
    std::exit(1);
  }
  return lines_of(r.stdout_bytes);
}

std::size_t reply_entries(AppState& state, const char* cmd, const nlohmann::json& args) {
  auto r = invoke_and_wait(cmd, InvokeArgs::from_json(args), state);
  if (!r || !r->ok) {
    std::fprintf(stderr, "%s failed: %s\n", cmd, r ? r->json.c_str() : "not handled");
    std::exit(1);
  }
  // Counting the records is enough; parsing the reply would be timed too.
  std::size_t n = 0;
  for (std::size_t at = r->json.find("{\"path\":"); at != std::string::npos; at = r->json.find("{\"path\":", at + 1))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  char tmpl[] = "/tmp/corvel-bench-fs-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  stdfs::path base = stdfs::canonical(tmpl);
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("HOME", (base / "home").c_str(), 1);
  stdfs::create_directories(base / "home");

  AppState state;
  if (auto r = db::init(state); !r) {
    std::fprintf(stderr, "db: %s\n", r.error().c_str());
    return 1;
  }
  stdfs::path tree = base / "tree";
  std::size_t listed = make_tree(tree);
  stdfs::path wide = base / "wide";
  stdfs::create_directories(wide);
  for (int i = 0; i < 10000; ++i) touch(wide / ("Entry-" + std::to_string(i * 7919 % 10007) + ".txt"));
  auto row = workspace_upsert_from_dialog(*state.db.get(), wide.string(), "wide");
  if (!row) return 1;

  std::string load = [] {
    std::ifstream f("/proc/loadavg");
    std::string s;
    std::getline(f, s);
    return s.substr(0, s.find(' '));
  }();
  std::printf("bench_fs: %d runs each, in turns, warm page cache, %ld CPUs, load average %s\n", runs,
              ::sysconf(_SC_NPROCESSORS_ONLN), load.c_str());

  const std::string prune =
      R"(-type d ( -name .git -o -name dist -o -name build -o -name .next -o -name target -o -name .turbo -o -name node_modules -o ( -name .* ! -name .github ) ) -prune)";
  auto find_cmd = [&](bool with_size) {
    proc::Command c("find", {tree.string(), "-mindepth", "1"});
    std::string word;
    for (char ch : prune + " ") {
      if (ch == ' ') {
        if (!word.empty()) c.arg(word);
        word.clear();
      } else {
        word.push_back(ch);
      }
    }
    c.arg("-o");
    if (with_size) {
      for (const char* a : {"(", "-type", "d", "-o", "-size", "-2097153c", ")"}) c.arg(a);
    }
    c.arg("-print");
    return c;
  };
  std::vector<Peer> fuzzy{
      {"ours: fs_fuzzy_index through the dispatcher (JSON reply)",
       [&] {
         return reply_entries(state, "fs_fuzzy_index", {{"root", tree.string()}, {"max", 10'000'000}});
       }},
      {"peer: find, same prunes, -print", [&] { return run_tool(find_cmd(false)); }},
      {"peer: find, same prunes and the 2 MiB size test, -print", [&] { return run_tool(find_cmd(true)); }},
  };
  char title[160];
  std::snprintf(title, sizeof title, "fuzzy index of a generated tree (%zu entries listed, 30000 pruned files)",
                listed);
  table(title, fuzzy, runs);

  std::vector<Peer> listing{
      {"ours: fs_list_dir through the dispatcher (status, sort, JSON reply)",
       [&] {
         return reply_entries(state, "fs_list_dir", {{"workspaceId", row->id}, {"relativePath", ""}});
       }},
      {"peer: ls -f (no status, no sort)",
       [&] {
         return run_tool(proc::Command("ls", {"-f", wide.string()})) - 2;
       }},
      {"peer: ls -la (status and sort)",
       [&] {
         return run_tool(proc::Command("ls", {"-la", wide.string()})) - 3;
       }},
  };
  table("listing of a folder of 10000 entries", listing, runs);

  std::error_code ec;
  stdfs::remove_all(base, ec);
  return 0;
}
