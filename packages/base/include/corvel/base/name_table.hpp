#pragma once

// A command vocabulary as one constant table. Each row names one command (`name`, a
// std::string_view member) and carries whatever its owner needs beside it (a handler,
// flags). Looking a name up is exact and case-sensitive: the rows are grouped by the length
// of their names when the program is compiled, so a lookup picks the group of the name's
// length and compares bytes only within it. Nothing is built at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvel::core {

template <typename Row, std::size_t N>
class NameTable {
 public:
  // Longest name a table may hold.
  static constexpr std::size_t kMaxName = 63;

  consteval explicit NameTable(const std::array<Row, N>& rows) : rows_(rows) {
    std::array<std::size_t, kMaxName + 2> count{};
    for (const Row& r : rows_) {
      if (r.name.empty() || r.name.size() > kMaxName) throw "a command name must be 1 to 63 bytes long";
      ++count[r.name.size() + 1];
    }
    for (std::size_t len = 1; len < count.size(); ++len) count[len] += count[len - 1];
    for (std::size_t len = 0; len < start_.size(); ++len) start_[len] = static_cast<std::uint16_t>(count[len]);
    std::array<std::size_t, kMaxName + 2> next = count;
    for (std::size_t i = 0; i < N; ++i) order_[next[rows_[i].name.size()]++] = static_cast<std::uint16_t>(i);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j)
        if (rows_[i].name == rows_[j].name) throw "a command name appears twice";
  }

  // The row named exactly `name`, or nullptr.
  constexpr const Row* find(std::string_view name) const {
    if (name.size() > kMaxName) return nullptr;
    for (std::size_t i = start_[name.size()]; i < start_[name.size() + 1]; ++i) {
      const Row& r = rows_[order_[i]];
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  constexpr const std::array<Row, N>& rows() const { return rows_; }

 private:
  std::array<Row, N> rows_;
  // Row indexes ordered by name length; the names of length L are order_[start_[L]] up to
  // order_[start_[L + 1]].
  std::array<std::uint16_t, N> order_{};
  std::array<std::uint16_t, kMaxName + 2> start_{};
};

}  // namespace corvel::core
