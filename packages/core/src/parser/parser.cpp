#include <corvel/core/parser.hpp>

#include "parser/parser_table.hpp"
#include "text_scan.hpp"

#include <algorithm>
#include <cstring>

namespace corvel::core {

namespace {

class VectorSink final : public OpSink {
 public:
  explicit VectorSink(std::vector<TermOp>& ops) : ops_(ops) {}
  void on_op(TermOp&& op) override { ops_.push_back(std::move(op)); }
  void on_print(char32_t ch) override { ops_.emplace_back(op::Print{ch}); }
  void on_print_run(std::string_view run) override {
    for (char c : run) ops_.emplace_back(op::Print{char32_t(static_cast<unsigned char>(c))});
  }

 private:
  std::vector<TermOp>& ops_;
};

}  // namespace

void OpSink::on_print(char32_t ch) {
  on_op(op::Print{ch});
}

void OpSink::on_print_run(std::string_view run) {
  for (char c : run) on_op(op::Print{char32_t(static_cast<unsigned char>(c))});
}

std::size_t OpSink::on_text(std::span<const std::uint8_t> bytes) {
  return text::split_text(
      bytes.data(), bytes.data() + bytes.size(),
      [&](const std::uint8_t* ascii, std::size_t n) {
        on_print_run(std::string_view(reinterpret_cast<const char*>(ascii), n));
      },
      [&](std::uint8_t byte) {
        if (auto op = c0_op(byte)) on_op(std::move(*op));
      },
      [&](char32_t ch) { on_print(ch); });
}

void OpSink::on_sgr(std::span<const std::uint16_t> params) {
  on_op(op::Sgr{SgrParams(params)});
}
void OpSink::on_cursor_move(const op::CursorMove& m) {
  on_op(m);
}
void OpSink::on_erase_in_line(std::uint8_t mode) {
  on_op(op::EraseInLine{mode});
}
void OpSink::on_erase_in_display(std::uint8_t mode) {
  on_op(op::EraseInDisplay{mode});
}

Parser::Parser() {
  reset();
}

void Parser::reset() {
  state_ = State::Ground;
  clear();
  osc_len_ = 0;
  osc_parts_ = 0;
  osc_dropping_parts_ = false;
  utf8_need_ = 0;
}

void Parser::clear() {
  n_values_ = 0;
  have_value_ = false;
  cur_value_ = 0;
  cur_group_start_ = true;
  n_intermediates_ = 0;
  ignore_ = false;
}

void Parser::feed(std::span<const std::uint8_t> bytes, std::vector<TermOp>& ops) {
  VectorSink sink(ops);
  feed(bytes, sink);
}

void Parser::feed(std::string_view bytes, std::vector<TermOp>& ops) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), ops);
}

void Parser::feed(std::string_view bytes, OpSink& sink) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), sink);
}

void Parser::feed(std::span<const std::uint8_t> bytes, OpSink& sink) {
  GridPerformer perf(sink);
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground) {
      if (*p == 0x1B) {
        if (std::size_t n = try_csi(p, end, perf)) {
          p += n;
          continue;
        }
      } else if (*p != 0x18 && *p != 0x1A) {
        // Text, line breaks and whole UTF-8 characters go over in one call; the sink takes
        // what is text and leaves the rest to the state machine.
        if (std::size_t n = perf.text({p, std::size_t(end - p)})) {
          p += n;
          continue;
        }
      }
    } else if (state_ == State::OscString) {
      // Titles and marks are mostly plain text: copy up to the next control byte at once.
      const std::uint8_t* q = p;
      while (q < end && *q >= 0x20 && *q != 0x3B) ++q;
      std::size_t n = std::size_t(q - p);
      if (n != 0) {
        if (!osc_dropping_parts_) {
          std::size_t room = kMaxOscBytes - osc_len_;
          std::size_t take = std::min(room, n);
          std::memcpy(osc_buf_ + osc_len_, p, take);
          osc_len_ = std::uint16_t(osc_len_ + take);
        }
        p = q;
        continue;
      }
    }
    step(*p++, perf);
  }
}

// A whole CSI sequence inside the chunk, of the common shape: an optional private marker,
// digits and separators, up to two intermediates, a final byte. Anything else (a control
// inside, a marker after a digit, too many values, the end of the chunk) is left to the state
// machine, which starts over from the ESC.
std::size_t Parser::try_csi(const std::uint8_t* p, const std::uint8_t* end, GridPerformer& perf) {
  if (end - p < 3 || p[1] != '[') return 0;
  const std::uint8_t* q = p + 2;
  // Collected in locals: stores into the parser's own arrays made the compiler reload the
  // loop's state after each one.
  std::uint16_t values[kMaxCsiValues];
  bool group_start[kMaxCsiValues];
  std::uint8_t inter[kMaxIntermediates];
  std::size_t n_inter = 0;
  std::uint8_t b = *q;
  if (b >= 0x3C && b <= 0x3F) {
    inter[n_inter++] = b;
    if (++q == end) return 0;
    b = *q;
  }
  std::size_t n = 0;
  bool have = false;
  bool group = true;
  std::uint32_t cur = 0;
  for (;;) {
    const unsigned d = unsigned(b) - '0';
    if (d <= 9) {
      have = true;
      cur = std::min<std::uint32_t>(cur * 10 + d, 65535);
    } else if (b == ';' || b == ':') {
      if (n == kMaxCsiValues) return 0;
      have = true;
      values[n] = std::uint16_t(cur);
      group_start[n] = group;
      ++n;
      cur = 0;
      group = b == ';';
    } else {
      break;
    }
    if (++q == end) return 0;
    b = *q;
  }
  while (b >= 0x20 && b <= 0x2F) {
    if (n_inter == kMaxIntermediates) return 0;
    inter[n_inter++] = b;
    if (++q == end) return 0;
    b = *q;
  }
  if (b < 0x40 || b > 0x7E) return 0;
  if (have) {
    if (n == kMaxCsiValues) return 0;
    values[n] = std::uint16_t(cur);
    group_start[n] = group;
    ++n;
  }
  GridPerformer::CsiParams params{{values, n}, {group_start, n}};
  perf.csi_dispatch(params, {inter, n_inter}, false, b);
  return std::size_t(q + 1 - p);
}

void Parser::feed_bytewise(std::span<const std::uint8_t> bytes, OpSink& sink) {
  GridPerformer perf(sink);
  for (std::uint8_t b : bytes) step(b, perf);
}

void Parser::step(std::uint8_t byte, GridPerformer& perf) {
  if (state_ == State::Utf8) {
    utf8_continue(byte, perf);
    return;
  }
  std::uint8_t packed = vt::kTable[std::size_t(state_)][byte];
  State next = vt::state_of(packed);
  do_action(vt::action_of(packed), byte, perf);
  // A UTF-8 lead byte switches to the decoder itself.
  if (state_ != State::Utf8) state_ = next;
}

void Parser::do_action(std::uint8_t action, std::uint8_t byte, GridPerformer& perf) {
  switch (vt::Act(action)) {
    case vt::kNone:
    case vt::kCancel:
      break;
    case vt::kPrint:
      perf.print(char32_t(byte));
      break;
    case vt::kExecute:
      perf.execute(byte);
      break;
    case vt::kCollect:
      collect(byte);
      break;
    case vt::kParam:
      csi_param(byte);
      break;
    case vt::kEscDispatch:
      perf.esc_dispatch({intermediates_, n_intermediates_}, ignore_, byte);
      break;
    case vt::kCsiDispatch: {
      if (have_value_) push_csi_value();
      GridPerformer::CsiParams params{{values_, n_values_}, {group_start_, n_values_}};
      perf.csi_dispatch(params, {intermediates_, n_intermediates_}, ignore_, byte);
      break;
    }
    case vt::kOscPut:
      osc_put(byte);
      break;
    case vt::kOscEndBel:
      osc_end(perf, true);
      break;
    case vt::kOscEndEsc:
      osc_end(perf, false);
      clear();
      break;
    case vt::kUtf8:
      utf8_start(byte, perf);
      break;
    case vt::kEnterEscape:
    case vt::kEnterCsi:
    case vt::kEnterDcs:
      clear();
      break;
    case vt::kEnterOsc:
      osc_len_ = 0;
      osc_parts_ = 0;
      osc_dropping_parts_ = false;
      break;
  }
}

void Parser::collect(std::uint8_t byte) {
  if (n_intermediates_ < kMaxIntermediates) {
    intermediates_[n_intermediates_++] = byte;
  } else {
    ignore_ = true;
  }
}

void Parser::push_csi_value() {
  if (n_values_ < kMaxCsiValues) {
    values_[n_values_] = std::uint16_t(cur_value_);
    group_start_[n_values_] = cur_group_start_;
    ++n_values_;
  } else {
    ignore_ = true;
  }
}

void Parser::csi_param(std::uint8_t byte) {
  have_value_ = true;
  if (byte >= '0' && byte <= '9') {
    cur_value_ = std::min<std::uint32_t>(cur_value_ * 10 + (byte - '0'), 65535);
    return;
  }
  // ';' closes a group, ':' a sub-parameter; either way the value so far is complete.
  push_csi_value();
  cur_value_ = 0;
  cur_group_start_ = (byte == ';');
}

void Parser::osc_put(std::uint8_t byte) {
  if (osc_dropping_parts_) return;
  if (byte == ';') {
    if (std::size_t(osc_parts_) + 1 < kMaxOscParts) {
      osc_part_end_[osc_parts_++] = osc_len_;
    } else {
      // A ';' after the last part we hold: it and everything after it are dropped.
      osc_dropping_parts_ = true;
    }
    return;
  }
  if (osc_len_ < kMaxOscBytes) osc_buf_[osc_len_++] = byte;
}

void Parser::osc_end(GridPerformer& perf, bool bell) {
  std::span<const std::uint8_t> parts[kMaxOscParts];
  std::size_t begin = 0;
  std::size_t n = 0;
  for (; n < osc_parts_; ++n) {
    parts[n] = {osc_buf_ + begin, osc_part_end_[n] - begin};
    begin = osc_part_end_[n];
  }
  parts[n++] = {osc_buf_ + begin, osc_len_ - begin};
  perf.osc_dispatch({parts, n}, bell);
  osc_len_ = 0;
  osc_parts_ = 0;
  osc_dropping_parts_ = false;
}

// Bytes 0xC0, 0xC1 and 0xF5..0xFF can never start a character: each prints U+FFFD, as an
// ill-formed subpart of its own. A continuation byte outside a sequence prints nothing.
void Parser::utf8_start(std::uint8_t byte, GridPerformer& perf) {
  if (byte < 0xC0) return;
  if (byte < 0xC2 || byte > 0xF4) {
    perf.print(U'\uFFFD');
    return;
  }
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (byte < 0xE0) {
    utf8_need_ = 1;
    utf8_cp_ = byte & 0x1F;
  } else if (byte < 0xF0) {
    utf8_need_ = 2;
    utf8_cp_ = byte & 0x0F;
    if (byte == 0xE0) utf8_lo_ = 0xA0;  // no overlong forms
    if (byte == 0xED) utf8_hi_ = 0x9F;  // no surrogates
  } else {
    utf8_need_ = 3;
    utf8_cp_ = byte & 0x07;
    if (byte == 0xF0) utf8_lo_ = 0x90;
    if (byte == 0xF4) utf8_hi_ = 0x8F;  // nothing above U+10FFFF
  }
  state_ = State::Utf8;
}

void Parser::utf8_continue(std::uint8_t byte, GridPerformer& perf) {
  if (byte < utf8_lo_ || byte > utf8_hi_) {
    // The breaking byte is consumed with the broken sequence.
    utf8_need_ = 0;
    state_ = State::Ground;
    perf.print(U'\uFFFD');
    return;
  }
  utf8_cp_ = (utf8_cp_ << 6) | (byte & 0x3F);
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  if (--utf8_need_ == 0) {
    state_ = State::Ground;
    perf.print(char32_t(utf8_cp_));
  }
}

}  // namespace corvel::core
