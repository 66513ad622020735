// Application-state writes and reads through the command dispatcher and the blocking pool,
// beside a bare SQLite connection doing the same statements with the same settings (WAL,
// synchronous NORMAL, statements prepared per call). The page-to-native bridge is not part
// of this measurement: it is the dispatcher's share of a round trip.

#include <corvel/app/db_init.hpp>
#include <corvel/app/dispatcher.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace corvel::app;
using Clock = std::chrono::steady_clock;

namespace {

// A private data folder for one benchmark run.
struct TempData {
  std::filesystem::path root;
  TempData() {
    // mkdtemp replaces the XXXXXX in place, so the template has to sit in a writable string;
    // afterwards tmpl holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~TempData() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw on a file system error.
    std::filesystem::remove_all(root, ec);
  }
};

// Sorts the caller's samples in place and picks by index, without interpolation: with 200 samples
// p50 is us[100] and p99 is us[198]. An empty vector adds no counters.
void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Builds the arguments of one write. The value is itself JSON text inside a JSON string, hence the
// escaped quotes: i = 9 gives the value {"tabs":[{"id":"t1"}]} and updatedAt 9. The key stays the
// same, so repeated writes address one entry.
std::string set_args(std::int64_t i) {
  return R"({"key":"corvel:app-snapshot:v1","value":"{\"tabs\":[{\"id\":\"t)" + std::to_string(i % 8) +
         R"(\"}]}","updatedAt":)" + std::to_string(i) + "}";
}

void BM_Dispatcher_SetGetRoundTrip(benchmark::State& state) {
  // Declared before app so that XDG_DATA_HOME already names the new folder when app is built, and
  // so that the folder is removed only after app is destroyed.
  TempData tmp;
  AppState app;
  if (!db::init(app)) {
    state.SkipWithError("db init failed");
    return;
  }
  std::vector<double> us;
  std::int64_t i = 0;
  for (auto _ : state) {
    // The sample covers building and parsing the JSON arguments as well as both waits, and the
    // pair is recorded as one figure.
    auto t0 = Clock::now();
    auto set = invoke_and_wait("db_app_state_set", InvokeArgs::from_json_text(set_args(++i)), app);
    auto get =
        invoke_and_wait("db_app_state_get", InvokeArgs::from_json_text(R"({"key":"corvel:app-snapshot:v1"})"), app);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // An empty result and a reply whose ok flag is false both count as failure.
    if (!set || !set->ok || !get || !get->ok) state.SkipWithError("command failed");
  }
  report_percentiles(state, us);
}

// Writes with `in_flight` calls outstanding (as a page with several panes saving at once) on
// a pool of `threads` threads.
void BM_Dispatcher_Writes(benchmark::State& state) {
  TempData tmp;
  // range(0) is the cap on outstanding calls and range(1) the thread count, in the order given to
  // Args at registration.
  AppState app(AppHandle(), BlockingPool::Options{static_cast<std::size_t>(state.range(1)), std::chrono::seconds(10)});
  if (!db::init(app)) {
    state.SkipWithError("db init failed");
    return;
  }
  const int in_flight_max = static_cast<int>(state.range(0));
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::int64_t i = 0, failed = 0;
  for (auto _ : state) {
    {
      std::unique_lock lk(mu);
      // Blocks until a slot is free. The slot is taken before the call is dispatched, so a quick
      // reply cannot bring the count below zero; with a cap of 1, each write waits for the
      // previous reply.
      cv.wait(lk, [&] { return in_flight < in_flight_max; });
      ++in_flight;
    }
    // The lock is released by now because the callback takes mu itself; holding it here would
    // deadlock if the reply came on this thread. The callback refers to locals of this function,
    // which must outlive every outstanding call.
    app_invoke_handler("db_app_state_set", InvokeArgs::from_json_text(set_args(++i)), app, [&](InvokeReply r) {
      std::lock_guard lk(mu);
      if (!r.ok) ++failed;
      --in_flight;
      // Notifying with mu still held keeps the final wait from returning, and cv from being
      // destroyed, before this call is done.
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  // Waits for the last replies before mu, cv and the counters go out of scope. The lock stays held
  // afterwards, so failed is read under it.
  cv.wait(lk, [&] { return in_flight == 0; });
  if (failed) state.SkipWithError("writes failed");
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The peer: one bare connection, same pragmas and statements, no lock, pool or JSON.
struct BareDb {
  sqlite3* db = nullptr;
  explicit BareDb(const std::filesystem::path& file) {
    // NOMUTEX turns off SQLite's own locking of the connection, so it must not be used by two
    // threads at once; the benchmarks below use it from one thread.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL;PRAGMA foreign_keys = ON;PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER "
                 "NOT NULL);",
                 nullptr, nullptr, nullptr);
  }
  ~BareDb() { sqlite3_close_v2(db); }
  // Inserts the key or updates it when the new timestamp is not older. A write with an older
  // timestamp leaves the row alone but still ends in SQLITE_DONE, so it returns true too. Callers
  // pass a rising counter, so their writes do change the row.
  bool set(const std::string& key, const std::string& value, std::int64_t at) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO app_state (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE "
                       "SET value = excluded.value, updated_at = excluded.updated_at WHERE excluded.updated_at >= "
                       "app_state.updated_at",
                       -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the caller's
    // string staying unchanged.
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, at);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
  // Returns false when the key has no row, and then leaves out as it was.
  bool get(const std::string& key, std::string& out) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM app_state WHERE key = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    bool ok = sqlite3_step(st) == SQLITE_ROW;
    // The column text belongs to the statement, so it is copied before sqlite3_finalize frees it.
    if (ok) out.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return ok;
  }
};

void BM_BareSqlite_SetGetRoundTrip(benchmark::State& state) {
  TempData tmp;
  BareDb db(tmp.root / "bare.db");
  std::vector<double> us;
  std::string out;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ++i;
    bool ok = db.set("corvel:app-snapshot:v1", "{\"tabs\":[{\"id\":\"t" + std::to_string(i % 8) + "\"}]}", i);
    // The read stands on the left of && so that it runs even when the write failed, keeping both
    // statements in the sample.
    ok = db.get("corvel:app-snapshot:v1", out) && ok;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("statement failed");
  }
  report_percentiles(state, us);
}

void BM_BareSqlite_Writes(benchmark::State& state) {
  TempData tmp;
  // Opened after tmp is made, so the connection closes before the folder is removed.
  BareDb db(tmp.root / "bare.db");
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    if (!db.set("corvel:app-snapshot:v1", "{\"tabs\":[{\"id\":\"t" + std::to_string(i % 8) + "\"}]}", i))
      state.SkipWithError("statement failed");
  }
  state.counters["writes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall-clock time is needed because pool threads do the work while this thread waits, and its CPU
// time would miss that.
BENCHMARK(BM_Dispatcher_SetGetRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareSqlite_SetGetRoundTrip)->UseRealTime()->MinTime(1.0);
// {1, 16} sends one call at a time, {16, 16} has a thread for each outstanding call, and {16, 4}
// has four times as many calls as threads.
BENCHMARK(BM_Dispatcher_Writes)
    ->ArgNames({"in_flight", "threads"})
    ->Args({1, 16})
    ->Args({16, 16})
    ->Args({16, 4})
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_BareSqlite_Writes)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
