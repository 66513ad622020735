#include <corvel/core/parser.hpp>
#include <corvel/base/util.hpp>

namespace corvel::core {

std::string osc_payload_string(std::span<const std::uint8_t> raw) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

void GridPerformer::print(char32_t ch) { sink_.on_print(ch); }

std::size_t GridPerformer::text(std::span<const std::uint8_t> bytes) {
  return sink_.on_text(bytes);
}

std::optional<TermOp> c0_op(std::uint8_t byte) {
  switch (byte) {
    case 0x07:
      return op::Bell{};
    case 0x08:
      return op::Backspace{};
    case 0x09:
      return op::Tab{};
    case 0x0A:
    case 0x0B:
    case 0x0C:
      return op::LineFeed{};
    case 0x0D:
      return op::CarriageReturn{};
    default:
      return std::nullopt;
  }
}

void GridPerformer::execute(std::uint8_t byte) {
  if (auto op = c0_op(byte)) sink_.on_op(std::move(*op));
}

void GridPerformer::esc_dispatch(std::span<const std::uint8_t>, bool, std::uint8_t final_byte) {
  if (final_byte == '7') {
    sink_.on_op(op::SaveCursor{});
  } else if (final_byte == '8') {
    sink_.on_op(op::RestoreCursor{});
  }
}

void GridPerformer::csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates, bool,
                                 std::uint8_t final_byte) {
  // The first value always begins the first group; the second group begins at the next
  // value that starts one.
  std::uint16_t p1 = 0;
  std::uint16_t p2 = 0;
  const std::size_t n = params.values.size();
  const bool has_p1 = n != 0;
  if (has_p1) p1 = params.values[0];
  bool has_p2 = false;
  for (std::size_t i = 1; i < n; ++i) {
    if (params.group_start[i]) {
      p2 = params.values[i];
      has_p2 = true;
      break;
    }
  }
  const std::int32_t count = (has_p1 && p1 != 0) ? p1 : 1;
  const std::uint16_t ucount = std::uint16_t(count);
  const std::int32_t index1 = (has_p1 && p1 >= 1) ? p1 - 1 : 0;
  const std::int32_t index2 = (has_p2 && p2 >= 1) ? p2 - 1 : 0;
  const std::uint8_t mode = has_p1 ? std::uint8_t(p1 & 0xFF) : 0;

  switch (final_byte) {
    case '@':
      sink_.on_op(op::InsertChars{ucount});
      break;
    case 'A':
      sink_.on_cursor_move(op::CursorMove{-count, 0, true});
      break;
    case 'B':
    case 'e':
      sink_.on_cursor_move(op::CursorMove{count, 0, true});
      break;
    case 'C':
    case 'a':
      sink_.on_cursor_move(op::CursorMove{0, count, true});
      break;
    case 'D':
      sink_.on_cursor_move(op::CursorMove{0, -count, true});
      break;
    case 'E':
      sink_.on_cursor_move(op::CursorMove{count, 0, true});
      sink_.on_op(op::CarriageReturn{});
      break;
    case 'F':
      sink_.on_cursor_move(op::CursorMove{-count, 0, true});
      sink_.on_op(op::CarriageReturn{});
      break;
    case 'G':
    case '`':
      sink_.on_cursor_move(op::CursorMove{std::nullopt, index1, false});
      break;
    case 'H':
    case 'f':
      sink_.on_cursor_move(op::CursorMove{index1, index2, false});
      break;
    case 'd':
      sink_.on_cursor_move(op::CursorMove{index1, std::nullopt, false});
      break;
    case 'J':
      sink_.on_erase_in_display(mode);
      break;
    case 'K':
      sink_.on_erase_in_line(mode);
      break;
    case 'L':
      sink_.on_op(op::InsertLines{ucount});
      break;
    case 'M':
      sink_.on_op(op::DeleteLines{ucount});
      break;
    case 'P':
      sink_.on_op(op::DeleteChars{ucount});
      break;
    case 'S':
      sink_.on_op(op::ScrollUp{std::uint32_t(count)});
      break;
    case 'T':
      sink_.on_op(op::ScrollDown{std::uint32_t(count)});
      break;
    case 'X':
      sink_.on_op(op::EraseChars{ucount});
      break;
    case 'h':
    case 'l': {
      const bool set = final_byte == 'h';
      const bool is_private = !intermediates.empty() && intermediates[0] == '?';
      for (std::size_t i = 0; i < params.values.size(); ++i) {
        if (!params.group_start[i]) continue;
        const std::uint16_t m = params.values[i];
        if (is_private && m == 25) sink_.on_op(op::SetCursorVisible{set});
        sink_.on_op(op::SetMode{m, set, is_private});
      }
      break;
    }
    case 'm': {
      // ':' and ';' alike: the values are already one flat list.
      static constexpr std::uint16_t kReset[] = {0};
      sink_.on_sgr(n == 0 ? std::span<const std::uint16_t>(kReset) : params.values);
      break;
    }
    case 'q':
      if (!intermediates.empty() && intermediates[0] == ' ')
        sink_.on_op(op::SetCursorStyle{has_p1 ? p1 : std::uint16_t(0)});
      break;
    case 's':
      sink_.on_op(op::SaveCursor{});
      break;
    case 'u':
      sink_.on_op(op::RestoreCursor{});
      break;
    default:
      break;
  }
}

namespace {

// An optional single '+' then one or more ASCII digits, value at most 65,535.
bool parse_osc_number(std::span<const std::uint8_t> p, std::uint16_t& out) {
  std::size_t i = 0;
  if (i < p.size() && p[i] == '+') ++i;
  if (i == p.size()) return false;
  std::uint32_t v = 0;
  for (; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + std::uint32_t(p[i] - '0');
    if (v > 65535) return false;
  }
  out = std::uint16_t(v);
  return true;
}

}  // namespace

void GridPerformer::osc_dispatch(std::span<const std::span<const std::uint8_t>> params, bool) {
  if (params.empty()) return;
  std::uint16_t number = 0;
  if (!parse_osc_number(params[0], number)) return;
  if (number == 0 || number == 2) {
    std::string title;
    for (std::size_t i = 1; i < params.size(); ++i) {
      if (i > 1) title.push_back(';');
      title += osc_payload_string(params[i]);
    }
    sink_.on_op(op::SetTitle{std::move(title)});
    return;
  }
  op::Osc osc{number, {}};
  osc.params.reserve(params.size() - 1);
  for (std::size_t i = 1; i < params.size(); ++i) osc.params.push_back(osc_payload_string(params[i]));
  sink_.on_op(std::move(osc));
}

}  // namespace corvel::core
