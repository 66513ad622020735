// Outside input of the port listing: lsof's field output (through the lossy decoding the
// listing applies), the port of each name, the rows, the classifier and the order.

#include <corvel/app/ports.hpp>
#include <corvel/base/util.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <tuple>

using namespace corvel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = corvel::core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto processes = ports::parse_lsof_fields(text);
  auto rows = ports::rows_of(processes);
  std::set<std::tuple<std::uint32_t, std::uint16_t, std::string>> seen;
  for (const auto& r : rows) {
    if (!seen.emplace(r.pid, r.port, r.address).second) std::abort();  // a repeated row
    if (ports::port_of_name(r.address) != r.port) std::abort();
    (void)ports::is_dev_process(r);
    (void)to_json(r).dump();
  }
  ports::sort_rows(rows);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    if (std::tie(b.port, b.pid, b.address) < std::tie(a.port, a.pid, a.address)) std::abort();
  }
  return 0;
}
