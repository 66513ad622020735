#pragma once

// One parsed terminal operation. The parser makes them from the shell's output, the session
// pump makes `Resize`; the grid and the block detector consume them. The first 22
// alternatives are the operation numbers; the core's own cursor operations follow them.

#include <corvel/core/term_size.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvel::core {

// The flattened values of one SGR sequence. The parser never holds more than 32 values, so
// they live inline: colour-heavy output (an SGR before every character) allocates nothing.
class SgrParams {
 public:
  static constexpr std::size_t kCapacity = 32;

  SgrParams() = default;
  SgrParams(std::initializer_list<std::uint16_t> values) {
    for (auto v : values) push_back(v);
  }
  explicit SgrParams(std::span<const std::uint16_t> values) {
    for (auto v : values) push_back(v);
  }

  // Values beyond the capacity are dropped, as the parser drops them.
  void push_back(std::uint16_t v) {
    if (size_ < kCapacity) values_[size_++] = v;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint16_t operator[](std::size_t i) const { return values_[i]; }
  const std::uint16_t* begin() const { return values_.data(); }
  const std::uint16_t* end() const { return values_.data() + size_; }
  std::span<const std::uint16_t> values() const { return {values_.data(), size_}; }

  friend bool operator==(const SgrParams& a, const SgrParams& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (a.values_[i] != b.values_[i]) return false;
    return true;
  }

 private:
  std::array<std::uint16_t, kCapacity> values_{};
  std::uint8_t size_ = 0;
};

namespace op {
struct Print {
  char32_t ch = 0;
  friend bool operator==(const Print&, const Print&) = default;
};
struct Bell {
  friend bool operator==(const Bell&, const Bell&) = default;
};
struct Backspace {
  friend bool operator==(const Backspace&, const Backspace&) = default;
};
struct Tab {
  friend bool operator==(const Tab&, const Tab&) = default;
};
struct LineFeed {
  friend bool operator==(const LineFeed&, const LineFeed&) = default;
};
struct CarriageReturn {
  friend bool operator==(const CarriageReturn&, const CarriageReturn&) = default;
};
// relative false: 0-based positions; an empty one keeps the current row / column.
// relative true: signed deltas (an empty one moves nothing).
struct CursorMove {
  std::optional<std::int32_t> row = 0;
  std::optional<std::int32_t> col = 0;
  bool relative = false;
  friend bool operator==(const CursorMove&, const CursorMove&) = default;
};
struct EraseInLine {
  std::uint8_t mode = 0;
  friend bool operator==(const EraseInLine&, const EraseInLine&) = default;
};
struct EraseInDisplay {
  std::uint8_t mode = 0;
  friend bool operator==(const EraseInDisplay&, const EraseInDisplay&) = default;
};
struct InsertChars {
  std::uint16_t count = 0;
  friend bool operator==(const InsertChars&, const InsertChars&) = default;
};
struct DeleteChars {
  std::uint16_t count = 0;
  friend bool operator==(const DeleteChars&, const DeleteChars&) = default;
};
struct EraseChars {
  std::uint16_t count = 0;
  friend bool operator==(const EraseChars&, const EraseChars&) = default;
};
struct InsertLines {
  std::uint16_t count = 0;
  friend bool operator==(const InsertLines&, const InsertLines&) = default;
};
struct DeleteLines {
  std::uint16_t count = 0;
  friend bool operator==(const DeleteLines&, const DeleteLines&) = default;
};
struct ScrollUp {
  std::uint32_t count = 0;
  friend bool operator==(const ScrollUp&, const ScrollUp&) = default;
};
struct ScrollDown {
  std::uint32_t count = 0;
  friend bool operator==(const ScrollDown&, const ScrollDown&) = default;
};
struct SetCursorVisible {
  bool visible = true;
  friend bool operator==(const SetCursorVisible&, const SetCursorVisible&) = default;
};
// Never empty when made by the parser.
struct Sgr {
  SgrParams params;
  friend bool operator==(const Sgr&, const Sgr&) = default;
};
struct SetTitle {
  std::string title;
  friend bool operator==(const SetTitle&, const SetTitle&) = default;
};
// Number 0 carries the cursor commands: ["save_cursor"], ["restore_cursor"],
// ["cursor_style", "<decimal shape>"]; a real OSC 0 becomes SetTitle.
struct Osc {
  std::uint16_t number = 0;
  std::vector<std::string> params;
  friend bool operator==(const Osc&, const Osc&) = default;
};
struct SetMode {
  std::uint16_t mode = 0;
  bool set = false;
  bool is_private = false;  // a DEC private mode (CSI ? ...); `private` itself is a C++ keyword
  friend bool operator==(const SetMode&, const SetMode&) = default;
};
// Made by the session pump for a resize request, never by the parser.
struct Resize {
  TermSize size;
  friend bool operator==(const Resize&, const Resize&) = default;
};
// The cursor commands as the parser makes them inside the core: the same meaning as the
// number-0 `Osc` forms (which the grid still accepts), without a text to format and read
// back. Their readable form is that of the `Osc` form.
struct SaveCursor {
  friend bool operator==(const SaveCursor&, const SaveCursor&) = default;
};
struct RestoreCursor {
  friend bool operator==(const RestoreCursor&, const RestoreCursor&) = default;
};
// DECSCUSR's requested shape, as received (0 when absent).
struct SetCursorStyle {
  std::uint16_t shape = 0;
  friend bool operator==(const SetCursorStyle&, const SetCursorStyle&) = default;
};
}  // namespace op

using TermOp =
    std::variant<op::Print, op::Bell, op::Backspace, op::Tab, op::LineFeed, op::CarriageReturn, op::CursorMove,
                 op::EraseInLine, op::EraseInDisplay, op::InsertChars, op::DeleteChars, op::EraseChars, op::InsertLines,
                 op::DeleteLines, op::ScrollUp, op::ScrollDown, op::SetCursorVisible, op::Sgr, op::SetTitle, op::Osc,
                 op::SetMode, op::Resize, op::SaveCursor, op::RestoreCursor, op::SetCursorStyle>;

namespace detail {
template <typename T, typename V>
struct op_index_of;
template <typename T, typename... Ts>
struct op_index_of<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "not a TermOp alternative");
};
}  // namespace detail

// The variant index of an operation type, for switches that dispatch by type: the order of
// the alternatives can then change without touching them.
template <typename T>
inline constexpr std::size_t op_index = detail::op_index_of<T, TermOp>::value;

// A short readable form ("CursorMove{-1,0,rel}", "Print{U+0041}") for test failures and logs;
// a kept position reads -1, as the logs have always shown it.
std::string to_debug_string(const TermOp& op);

}  // namespace corvel::core
