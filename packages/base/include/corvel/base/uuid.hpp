#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::core {

// A random (version 4) UUID. Text form: 36 lower-case hex characters, 8-4-4-4-12.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Draws 16 bytes from getrandom(2) and sets the version and variant bits.
  static Uuid new_v4();
  // Parses the hyphenated 36-character form (either case); nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string to_string() const;
  void append_to(std::string& out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace corvel::core

template <>
struct std::hash<corvel::core::Uuid> {
  std::size_t operator()(const corvel::core::Uuid& u) const noexcept { return corvel::core::UuidHash{}(u); }
};
