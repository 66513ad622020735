#include <corvel/base/util.hpp>
#include <corvel/core/parser.hpp>

#include <iterator>
#include <utility>

namespace corvel::core {

std::string osc_payload_string(std::span<const std::uint8_t> raw) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

void GridPerformer::print(char32_t ch) {
  sink_.on_print(ch);
}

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

namespace {

// One CSI sequence as dispatched: its parameters, intermediates (a private marker counts as
// the first) and final byte.
struct Csi {
  const GridPerformer::CsiParams& params;
  std::span<const std::uint8_t> intermediates;
  std::uint8_t final_byte;

  // The first value of the i-th ';'-group, or `fallback` when the group is missing or 0. The
  // first value always begins the first group; each later group begins at the next value
  // that starts one.
  std::uint16_t param(std::size_t i, std::uint16_t fallback) const {
    const auto values = params.values;
    if (values.empty()) return fallback;
    std::size_t at = 0;
    for (std::size_t group = 0; group < i; ++group) {
      ++at;
      while (at < values.size() && !params.group_start[at]) ++at;
      if (at == values.size()) return fallback;
    }
    return values[at] != 0 ? values[at] : fallback;
  }
  // A count (cursor movement, lines, characters): 0 or missing means 1.
  std::int32_t count() const { return param(0, 1); }
  // A 1-based row or column as a 0-based index.
  std::int32_t index(std::size_t i) const { return std::int32_t(param(i, 1)) - 1; }
  std::uint8_t mode() const { return std::uint8_t(param(0, 0) & 0xFF); }
};

using CsiHandler = void (*)(OpSink&, const Csi&);

// `lead` 0 takes the final byte whatever the intermediates; otherwise the first intermediate
// (or private marker) must be `lead`. The first row that takes a sequence handles it; a
// sequence no row takes does nothing.
struct CsiRow {
  std::uint8_t final_byte;
  std::uint8_t lead;
  CsiHandler handler;
};

void set_modes(OpSink& sink, const Csi& c, bool is_private) {
  const bool set = c.final_byte == 'h';
  for (std::size_t i = 0; i < c.params.values.size(); ++i) {
    if (!c.params.group_start[i]) continue;
    const std::uint16_t m = c.params.values[i];
    if (is_private && m == 25) sink.on_op(op::SetCursorVisible{set});
    sink.on_op(op::SetMode{m, set, is_private});
  }
}

void private_modes(OpSink& sink, const Csi& c) {
  set_modes(sink, c, true);
}
void ansi_modes(OpSink& sink, const Csi& c) {
  set_modes(sink, c, false);
}

void cursor_up(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{-c.count(), 0, true});
}
void cursor_down(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{c.count(), 0, true});
}
void cursor_forward(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{0, c.count(), true});
}
void cursor_back(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{0, -c.count(), true});
}
void cursor_column(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{std::nullopt, c.index(0), false});
}
void cursor_position(OpSink& sink, const Csi& c) {
  sink.on_cursor_move(op::CursorMove{c.index(0), c.index(1), false});
}

constexpr CsiRow kCsiRows[] = {
    {'@', 0, [](OpSink& s, const Csi& c) { s.on_op(op::InsertChars{std::uint16_t(c.count())}); }},
    {'A', 0, cursor_up},
    {'B', 0, cursor_down},
    {'C', 0, cursor_forward},
    {'D', 0, cursor_back},
    {'E', 0,
     [](OpSink& s, const Csi& c) {
       cursor_down(s, c);
       s.on_op(op::CarriageReturn{});
     }},
    {'F', 0,
     [](OpSink& s, const Csi& c) {
       cursor_up(s, c);
       s.on_op(op::CarriageReturn{});
     }},
    {'G', 0, cursor_column},
    {'H', 0, cursor_position},
    {'J', 0, [](OpSink& s, const Csi& c) { s.on_erase_in_display(c.mode()); }},
    {'K', 0, [](OpSink& s, const Csi& c) { s.on_erase_in_line(c.mode()); }},
    {'L', 0, [](OpSink& s, const Csi& c) { s.on_op(op::InsertLines{std::uint16_t(c.count())}); }},
    {'M', 0, [](OpSink& s, const Csi& c) { s.on_op(op::DeleteLines{std::uint16_t(c.count())}); }},
    {'P', 0, [](OpSink& s, const Csi& c) { s.on_op(op::DeleteChars{std::uint16_t(c.count())}); }},
    {'S', 0, [](OpSink& s, const Csi& c) { s.on_op(op::ScrollUp{std::uint32_t(c.count())}); }},
    {'T', 0, [](OpSink& s, const Csi& c) { s.on_op(op::ScrollDown{std::uint32_t(c.count())}); }},
    {'X', 0, [](OpSink& s, const Csi& c) { s.on_op(op::EraseChars{std::uint16_t(c.count())}); }},
    {'`', 0, cursor_column},
    {'a', 0, cursor_forward},
    {'d', 0,
     [](OpSink& s, const Csi& c) {
       s.on_cursor_move(op::CursorMove{c.index(0), std::nullopt, false});
     }},
    {'e', 0, cursor_down},
    {'f', 0, cursor_position},
    {'h', '?', private_modes},
    {'h', 0, ansi_modes},
    {'l', '?', private_modes},
    {'l', 0, ansi_modes},
    {'m', 0,
     [](OpSink& s, const Csi& c) {
       // ':' and ';' alike: the values are already one flat list.
       static constexpr std::uint16_t kReset[] = {0};
       s.on_sgr(c.params.values.empty() ? std::span<const std::uint16_t>(kReset) : c.params.values);
     }},
    {'q', ' ', [](OpSink& s, const Csi& c) { s.on_op(op::SetCursorStyle{c.param(0, 0)}); }},
    {'s', 0, [](OpSink& s, const Csi&) { s.on_op(op::SaveCursor{}); }},
    {'u', 0, [](OpSink& s, const Csi&) { s.on_op(op::RestoreCursor{}); }},
};

bool lead_matches(std::uint8_t lead, std::span<const std::uint8_t> intermediates) {
  return lead == 0 || (!intermediates.empty() && intermediates[0] == lead);
}

// The rows unrolled when the program is compiled: each handler is then a direct call the
// compiler can inline, as it could the cases of a hand-written switch.
template <std::size_t... I>
void dispatch_rows(OpSink& sink, const Csi& c, std::index_sequence<I...>) {
  (void)((kCsiRows[I].final_byte == c.final_byte && lead_matches(kCsiRows[I].lead, c.intermediates) &&
          (kCsiRows[I].handler(sink, c), true)) ||
         ...);
}

}  // namespace

void GridPerformer::csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates, bool,
                                 std::uint8_t final_byte) {
  dispatch_rows(sink_, Csi{params, intermediates, final_byte}, std::make_index_sequence<std::size(kCsiRows)>());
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
