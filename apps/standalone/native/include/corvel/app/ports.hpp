#pragma once

// Development servers listening on local TCP ports: the listing from `lsof`, each row's
// command line from `ps`, the developer-tool classifier, and the guarded SIGTERM, sent
// through a process descriptor to the very process a fresh listing showed. The two
// programs are found on the application's PATH; nothing is cached.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::app {

// One listening socket of a developer process; (pid, port, address) identifies it.
struct DevPort {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string address;       // lsof's name field exactly as printed
  std::string process_name;  // lsof's command-name field ("" when it gave none)
  std::string command;       // the full command line from ps, else process_name

  friend bool operator==(const DevPort&, const DevPort&) = default;
};

nlohmann::ordered_json to_json(const DevPort& row);

std::expected<std::vector<DevPort>, std::string> dev_ports_list();
std::expected<void, std::string> dev_port_kill(std::uint32_t pid, std::uint16_t port, const std::string& address,
                                               const std::string& command);

namespace ports {

// Arguments of the listing. "-w" keeps lsof's warnings (an unreadable FUSE mount on most
// desktops) from turning an otherwise good listing into a failed run.
inline constexpr std::string_view kLsofArgs[] = {"-w", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"};

inline constexpr std::string_view kRefuseSelf = "refusing to kill this process";
inline constexpr std::string_view kNotDetected = "process is not a detected developer port";

// One process of lsof's field output.
struct LsofProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::vector<std::string> names;

  friend bool operator==(const LsofProcess&, const LsofProcess&) = default;
};

// The "p", "c" and "n" fields of lsof -F output (already decoded text), in output order.
std::vector<LsofProcess> parse_lsof_fields(std::string_view text);

// The port of one lsof name field ("*:3000", "[::1]:8080 (LISTEN)", "a:1->b:2"), or none.
std::optional<std::uint16_t> port_of_name(std::string_view name);

// One row per name that yields a port, duplicates of (pid, port, address) removed, first
// kept; command is the process name until ps says better.
std::vector<DevPort> rows_of(const std::vector<LsofProcess>& processes);

// Whether the lower-cased "<processName> <command>" holds any developer-tool pattern.
bool is_dev_process(const DevPort& row);

// Port, then pid, then address byte-wise.
void sort_rows(std::vector<DevPort>& rows);

// A decimal with an optional leading "+", digits only, within the type.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace ports
}  // namespace corvel::app
