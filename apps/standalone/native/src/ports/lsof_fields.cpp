// The pure half of the port listing: lsof's field output to rows, the classifier and the
// order the page shows.

#include <corvel/app/ports.hpp>

#include <corvel/base/util.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <tuple>

namespace corvel::app {

// ordered_json writes the keys in the order they are assigned here.
nlohmann::ordered_json to_json(const DevPort& row) {
  nlohmann::ordered_json j;
  j["pid"] = row.pid;
  j["port"] = row.port;
  j["address"] = row.address;
  j["processName"] = row.process_name;
  j["command"] = row.command;
  return j;
}

namespace ports {
namespace {

// Patterns must be lowercase, because is_dev_process lowercases the text it searches. The array
// size must match the list: a larger one would leave empty patterns at the end, and an empty
// pattern is found in every row.
constexpr std::array<std::string_view, 47> kDevProcessPatterns = {
    "node",     "npm",    "pnpm",    "yarn",      "npx",         "bun",         "deno",      "vite",
    "next",     "nuxt",   "astro",   "svelte",    "webpack",     "rollup",      "parcel",    "storybook",
    "turbo",    "tsx",    "ts-node", "serve",     "http-server", "live-server", "python",    "uvicorn",
    "gunicorn", "flask",  "django",  "manage.py", "fastapi",     "jupyter",     "ruby",      "rails",
    "puma",     "php",    "artisan", "cargo",     "trunk",       "go run",      "air",       "dotnet",
    "java",     "gradle", "mvn",     "spring",    "wrangler",    "miniflare",   "cloudflare"};

// Accepts one leading '+' and then digits only, so "+80" gives 80 while "+", "-1" and "80 " give
// none.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps v within T before the next multiplication, so the 64-bit
    // sum cannot wrap. For 16 bits, "65536" reaches 6553, then 65536, and is refused.
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  return parse_decimal<std::uint32_t>(text);
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view text) {
  return parse_decimal<std::uint16_t>(text);
}

// Each line is a one-letter tag followed by its value, and a p line opens a new process. "p12",
// "cnode", "n*:3000" on three lines give pid 12, name "node" and one entry "*:3000"; other tags
// are ignored.
std::vector<LsofProcess> parse_lsof_fields(std::string_view text) {
  std::vector<LsofProcess> out;
  std::optional<LsofProcess> current;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view value = line.substr(1);
    switch (line.front()) {
      case 'p':
        if (current) out.push_back(std::move(*current));
        current.reset();
        // An unreadable pid leaves its c and n lines without an owner until the next p.
        if (auto pid = parse_decimal_u32(value)) current = LsofProcess{*pid, {}, {}};
        break;
      case 'c':
        if (current) current->name = std::string(value);
        break;
      case 'n':
        if (current) current->names.emplace_back(value);
        break;
      default:
        break;
    }
  }
  // No p line follows the last process, so it is stored here.
  if (current) out.push_back(std::move(*current));
  return out;
}

std::optional<std::uint16_t> port_of_name(std::string_view name) {
  auto arrow = name.find("->");
  std::string_view local = core::trim_unicode_whitespace(name.substr(0, arrow));
  constexpr std::string_view kListen = " (LISTEN)";
  if (local.ends_with(kListen)) local.remove_suffix(kListen.size());
  auto colon = local.rfind(':');
  std::string_view port = colon == std::string_view::npos ? local : local.substr(colon + 1);
  if (port.empty()) return std::nullopt;
  return parse_decimal_u16(port);
}

std::vector<DevPort> rows_of(const std::vector<LsofProcess>& processes) {
  std::vector<DevPort> rows;
  std::set<std::tuple<std::uint32_t, std::uint16_t, std::string_view>> seen;
  for (const auto& p : processes) {
    for (const auto& name : p.names) {
      auto port = port_of_name(name);
      if (!port) continue;
      // The set keys view the record's own names, which outlive this loop.
      if (!seen.emplace(p.pid, *port, std::string_view(name)).second) continue;
      // The address is the unmodified lsof name, which dev_port_kill later compares exactly. The
      // command starts as the process name until dev_ports_list fills in the ps output.
      rows.push_back(DevPort{p.pid, *port, name, p.name, p.name});
    }
  }
  return rows;
}

// A pattern counts wherever it occurs, also inside a path or an argument, so the command line
// should be filled in before this runs.
bool is_dev_process(const DevPort& row) {
  std::string hay = ascii_lower(row.process_name);
  // The space keeps the end of the name and the start of the command from forming a pattern
  // together, as "no" and "de" would.
  hay.push_back(' ');
  hay += ascii_lower(row.command);
  return std::any_of(kDevProcessPatterns.begin(), kDevProcessPatterns.end(),
                     [&](std::string_view p) { return hay.find(p) != std::string::npos; });
}

// Orders by port, then pid, then address; addresses compare as text, byte by byte.
void sort_rows(std::vector<DevPort>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const DevPort& a, const DevPort& b) {
    return std::tie(a.port, a.pid, a.address) < std::tie(b.port, b.pid, b.address);
  });
}

}  // namespace ports
}  // namespace corvel::app
