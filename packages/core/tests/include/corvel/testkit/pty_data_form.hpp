#pragma once

// What the daemon's fast pty_data reader must answer for a text: the bytes when the text is
// exactly what the daemon road writes for them, nothing otherwise. Read by the general parser
// and written again, so it shares no code with the reader it checks.

#include <corvel/core/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::testkit {

inline std::optional<std::string> exact_pty_data_bytes(const std::string& text) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object() || v.size() != 2 || v.value("type", nlohmann::json()) != "pty_data") return std::nullopt;
  const nlohmann::json list = v.value("bytes", nlohmann::json());
  if (!list.is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (const auto& n : list) {
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(n.get<std::uint64_t>()));
  }
  auto again = core::event_to_json_text(core::event::PtyData{bytes});
  if (!again || *again != text) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace corvel::testkit
