// The listing and the guarded kill: lsof, then ps per row, then the classifier.

#include <corvel/app/ports.hpp>

#include <corvel/app/proc.hpp>

#include <corvel/base/util.hpp>

#include <corvel/protocol/socket.hpp>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvel::app {
namespace {

constexpr std::size_t kPsWorkers = 8;

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(core::trim_unicode_whitespace(core::utf8_lossy(bytes)));
}

// A pid that names one process: kill(2) reads 0 and negative values as process groups, so
// a 32-bit number above INT_MAX (4294967295 is -1) would signal far more than one row.
bool is_single_pid(std::uint32_t pid) {
  return pid >= 1 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// Whether the process runs as our own effective user. As root, lsof sees every user's
// listeners; none of theirs is ours to list or to stop.
bool owned_by_us(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1, effective = -1;
    fields >> real >> effective;
    return fields && effective == static_cast<long long>(::geteuid());
  }
  return false;
}

std::string command_line_of(const DevPort& row) {
  auto out = proc::run(proc::Command("ps", {"-p", std::to_string(row.pid), "-o", "command="}));
  if (!out.success()) return row.process_name;
  auto text = decoded_trimmed(out.stdout_bytes);
  return text.empty() ? row.process_name : text;
}

// Every row gets its own ps run. They run side by side: each one waits mostly on process
// start-up, and one after the other they would make a listing of many servers slow.
void fill_command_lines(std::vector<DevPort>& rows) {
  const std::size_t workers = std::min(rows.size(), kPsWorkers);
  if (workers <= 1) {
    for (auto& r : rows) r.command = command_line_of(r);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < rows.size();) rows[i].command = command_line_of(rows[i]);
    });
  }
}

}  // namespace

std::expected<std::vector<DevPort>, std::string> dev_ports_list() {
  proc::Command lsof("lsof");
  for (auto a : ports::kLsofArgs) lsof.arg(std::string(a));
  auto out = proc::run(lsof);
  if (out.error) return std::unexpected("failed to run lsof: " + *out.error);
  if (!out.success()) {
    // lsof ends this way, silently, when nothing listens.
    auto err = decoded_trimmed(out.stderr_bytes);
    if (err.empty()) return std::vector<DevPort>{};
    return std::unexpected(std::move(err));
  }

  auto rows = ports::rows_of(ports::parse_lsof_fields(core::utf8_lossy(out.stdout_bytes)));
  std::erase_if(rows, [](const DevPort& r) { return !is_single_pid(r.pid) || !owned_by_us(r.pid); });
  fill_command_lines(rows);
  std::erase_if(rows, [](const DevPort& r) { return !ports::is_dev_process(r); });
  ports::sort_rows(rows);
  return rows;
}

std::expected<void, std::string> dev_port_kill(std::uint32_t pid, std::uint16_t port, const std::string& address,
                                               const std::string& command) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid()))
    return std::unexpected(std::string(ports::kRefuseSelf));
  // No listing can hold such a pid; refused before any program runs.
  if (!is_single_pid(pid)) return std::unexpected(std::string(ports::kNotDetected));

  // The process is held by a descriptor from before the listing: the listing vouches for
  // the process alive now, and the signal goes to that very process. A pid alone could by
  // then name another one (the server ended and its number was given out again).
  int raw = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (raw < 0) {
    if (errno == ESRCH) return std::unexpected(std::string(ports::kNotDetected));
    return std::unexpected("failed to terminate process: " + core::os_error_text(errno));
  }
  protocol::UniqueFd process(raw);

  auto rows = dev_ports_list();
  if (!rows) return std::unexpected(std::move(rows.error()));
  bool found = false;
  for (const auto& r : *rows) {
    if (r.pid == pid && r.port == port && r.address == address && r.command == command) {
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(std::string(ports::kNotDetected));

  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0)
    return std::unexpected("failed to terminate pid " + std::to_string(pid) + ": " + core::os_error_text(errno));
  return {};
}

}  // namespace corvel::app
