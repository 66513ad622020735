// Signature check of a 100 MiB release archive: our check (file read + verify, and the verify
// alone on bytes in memory, which is how the updater holds a download) beside `minisign -V` on
// the same file and signature, for both algorithms ("ED", minisign's default, hashes with
// BLAKE2b-512 first; "Ed" signs the raw bytes). Wall-clock time: minisign's work is a child's.

#include <corvel/shell/minisign.hpp>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace corvel::shell;

namespace {

// 100 × 1,048,576 = 104,857,600 bytes.
constexpr std::size_t kArchiveBytes = std::size_t(100) << 20;

// Runs a program found through PATH and waits for it, returning its exit code, or -1 if it could
// not be spawned or was ended by a signal. Input and output go to /dev/null; stderr is inherited,
// so error messages still show.
int run_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  // argv is this function's own copy, which gives the mutable char pointers posix_spawnp wants and
  // keeps them valid during the call. The null pointer added below ends the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // Blocks until the child ends, so a caller's wall-clock time covers the child's whole run.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sizes the buffer from the file first and fills it with one read; fs::file_size throws if the
// file is missing.
std::string read_all(const fs::path& p) {
  std::string bytes(fs::file_size(p), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The inputs the benchmarks share: one archive, one key pair, and a signature of each kind, kept
// both as a file for minisign and as text for our check.
struct Fixture {
  fs::path dir, archive, pub, key;
  std::string pubkey_text, sig_prehashed, sig_raw;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "corvel-verify-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    // Set before the first child starts, since children inherit environ and so see the temporary
    // folder as their home.
    setenv("HOME", dir.c_str(), 1);
    archive = dir / "release.tar.gz";
    {
      // The fixed seed gives the same archive bytes on each run.
      std::mt19937_64 rng(17);
      // 131,072 words of 8 bytes make a 1 MiB block, so 100 rounds hit kArchiveBytes exactly. A
      // block size that does not divide it would overshoot, and the reported throughput would no
      // longer match the file. The enclosing scope closes the stream before minisign signs the
      // archive.
      std::vector<std::uint64_t> block(1 << 17);
      std::ofstream out(archive, std::ios::binary);
      for (std::size_t done = 0; done < kArchiveBytes; done += block.size() * 8) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    pub = dir / "minisign.pub";
    key = dir / "minisign.key";
    // -W makes a key without a password; a prompt could not be answered with stdin on /dev/null.
    if (run_quiet({"minisign", "-G", "-W", "-p", pub, "-s", key}) != 0) std::abort();
    pubkey_text = read_all(pub);
    if (run_quiet({"minisign", "-S", "-s", key, "-m", archive, "-x", dir / "ED.minisig"}) != 0) std::abort();
    // -l selects the legacy signature over the raw bytes, written beside the first one for the
    // same archive.
    if (run_quiet({"minisign", "-S", "-l", "-s", key, "-m", archive, "-x", dir / "Ed.minisig"}) != 0) std::abort();
    sig_prehashed = read_all(dir / "ED.minisig");
    sig_raw = read_all(dir / "Ed.minisig");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const std::string& sig(bool prehashed) const { return prehashed ? sig_prehashed : sig_raw; }
  fs::path sig_file(bool prehashed) const { return dir / (prehashed ? "ED.minisig" : "Ed.minisig"); }
};

// Built on the first call and destroyed at normal exit. Each benchmark calls it ahead of its timed
// loop, so making the archive and signatures is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OursFromFile(benchmark::State& state) {
  auto& f = fixture();
  bool prehashed = state.range(0) == 1;
  for (auto _ : state) {
    // Read inside the loop, so every iteration pays for a new 100 MiB buffer and the file read as
    // well as the check.
    std::string bytes = read_all(f.archive);
    auto ok = minisign::verify(f.pubkey_text, f.sig(prehashed),
                               {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.SetLabel(prehashed ? "ED" : "Ed");
}

void BM_OursInMemory(benchmark::State& state) {
  auto& f = fixture();
  bool prehashed = state.range(0) == 1;
  // Read once before the loop, which leaves only the verification in the timing.
  std::string bytes = read_all(f.archive);
  for (auto _ : state) {
    auto ok = minisign::verify(f.pubkey_text, f.sig(prehashed),
                               {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.SetLabel(prehashed ? "ED" : "Ed");
}

void BM_MinisignV(benchmark::State& state) {
  auto& f = fixture();
  bool prehashed = state.range(0) == 1;
  for (auto _ : state) {
    // Each iteration includes starting the process and minisign's own reading of the files; exit
    // code 0 means the signature was accepted.
    if (run_quiet({"minisign", "-V", "-q", "-p", f.pub, "-m", f.archive, "-x", f.sig_file(prehashed)}) != 0)
      state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.SetLabel(prehashed ? "ED" : "Ed");
}

}  // namespace

// Arg(1) selects "ED" and Arg(0) "Ed". The count is fixed at 5, so each case handles 500 MiB.
BENCHMARK(BM_OursFromFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OursInMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MinisignV)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
