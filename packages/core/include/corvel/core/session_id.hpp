/*
 * Gives sessions an id type of their own around a UUID. Parsing and text forms defer to that UUID,
 * and so do ordering, equality and hashing, so an id can key ordered and unordered containers
 * alike.
 */
#pragma once

#include <corvel/base/uuid.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::core {

// The identity of one terminal session. Debug form: "SessionId(<uuid>)".
struct SessionId {
  Uuid uuid;

  static SessionId new_v4() { return SessionId{Uuid::new_v4()}; }
  static std::optional<SessionId> parse(std::string_view text) {
    auto u = Uuid::parse(text);
    if (!u) return std::nullopt;
    return SessionId{*u};
  }

  std::string to_string() const { return uuid.to_string(); }
  std::string debug() const { return "SessionId(" + uuid.to_string() + ")"; }
  const std::array<std::uint8_t, 16>& bytes() const { return uuid.bytes; }

  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};

}  // namespace corvel::core

template <>
struct std::hash<corvel::core::SessionId> {
  // Hashes just the field that the defaulted equality compares, so equal ids share a bucket.
  std::size_t operator()(const corvel::core::SessionId& s) const noexcept { return corvel::core::UuidHash{}(s.uuid); }
};
