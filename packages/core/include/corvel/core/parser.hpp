#pragma once

// The output parser: a VT500-series state machine with UTF-8 decoding in the ground state,
// and `GridPerformer`, which turns its actions into `TermOp`s.
//
// State carries across chunks: a sequence or a UTF-8 character split at any byte offset gives
// the same operations as the unsplit input.

#include <corvel/core/term_op.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// The raw bytes of one OSC parameter as text, every ill-formed UTF-8 subsequence replaced by
// U+FFFD (maximal subparts).
std::string osc_payload_string(std::span<const std::uint8_t> raw);

// Receives the parser's output in input order. Besides `on_op` a sink gets the common
// shapes of output in forms that need no `TermOp`: each stands for the ops named, and the
// defaults hand exactly those to `on_op` (and to `on_print_run` / `on_print`), so a sink that
// overrides only `on_op` sees every op. A grid fed through the `Grid::apply_*` forms gives
// the same result as op-by-op application.
class OpSink {
 public:
  virtual ~OpSink() = default;
  virtual void on_op(TermOp&& op) = 0;
  // A run of printable ASCII (0x20..0x7E): one `Print` per byte.
  virtual void on_print_run(std::string_view run);
  // One `Print`.
  virtual void on_print(char32_t ch);
  // Ground-state text at the start of `bytes`: printable ASCII, DEL, well-formed UTF-8
  // characters wholly inside `bytes` and C0 controls other than ESC, CAN and SUB; one `Print`
  // per character and the op of each control (none for those without one). Takes the
  // longest such prefix (stopping earlier at a character boundary is allowed) and returns
  // its length; the parser's state machine reads what is left. The default splits it into
  // the calls above.
  virtual std::size_t on_text(std::span<const std::uint8_t> bytes);
  // `Sgr` {params} (never empty), `CursorMove`, `EraseInLine`, `EraseInDisplay`.
  virtual void on_sgr(std::span<const std::uint16_t> params);
  virtual void on_cursor_move(const op::CursorMove& m);
  virtual void on_erase_in_line(std::uint8_t mode);
  virtual void on_erase_in_display(std::uint8_t mode);
};

// The op a C0 control byte executes to (BEL, BS, HT, LF / VT / FF, CR), or none.
std::optional<TermOp> c0_op(std::uint8_t byte);

// The parser's action handler. Appends ops to the sink (or list) of the current feed; keeps
// nothing between actions.
class GridPerformer {
 public:
  explicit GridPerformer(OpSink& sink) : sink_(sink) {}

  // CSI parameters as collected: `values` in order, `group_start[i]` true when values[i]
  // begins a ';'-separated group (the rest of a group are its ':' sub-parameters).
  struct CsiParams {
    std::span<const std::uint16_t> values;
    std::span<const bool> group_start;
  };

  void print(char32_t ch);
  // Ground-state text as `OpSink::on_text` takes it; returns the bytes taken.
  std::size_t text(std::span<const std::uint8_t> bytes);
  void execute(std::uint8_t byte);
  void csi_dispatch(const CsiParams& params, std::span<const std::uint8_t> intermediates, bool ignore,
                    std::uint8_t final_byte);
  void esc_dispatch(std::span<const std::uint8_t> intermediates, bool ignore, std::uint8_t final_byte);
  void osc_dispatch(std::span<const std::span<const std::uint8_t>> params, bool bell_terminated);

 private:
  OpSink& sink_;
};

class Parser {
 public:
  // Limits the core relies on.
  static constexpr std::size_t kMaxOscBytes = 1024;
  static constexpr std::size_t kMaxOscParts = 16;
  static constexpr std::size_t kMaxCsiValues = 32;
  static constexpr std::size_t kMaxIntermediates = 2;

  Parser();

  // Appends the ops of `bytes` to `ops` (one `Print` per character). Never fails.
  void feed(std::span<const std::uint8_t> bytes, std::vector<TermOp>& ops);
  void feed(std::string_view bytes, std::vector<TermOp>& ops);

  // Streaming form: printable ASCII runs reach `sink.on_print_run` in one call each.
  void feed(std::span<const std::uint8_t> bytes, OpSink& sink);
  void feed(std::string_view bytes, OpSink& sink);

  // The byte-at-a-time path, kept beside the bulk one as its reference; same results.
  void feed_bytewise(std::span<const std::uint8_t> bytes, OpSink& sink);

  // Back to the ground state with nothing collected.
  void reset();

  // The internal state, exposed for the table generator only.
  enum class State : std::uint8_t {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
    Utf8,
    Count
  };

 private:
  void step(std::uint8_t byte, GridPerformer& perf);
  // Fast paths of the bulk feed; each returns the bytes it consumed, 0 to leave the byte to
  // the state machine (which then gives the same result).
  std::size_t try_csi(const std::uint8_t* p, const std::uint8_t* end, GridPerformer& perf);
  void do_action(std::uint8_t action, std::uint8_t byte, GridPerformer& perf);
  void clear();
  void osc_put(std::uint8_t byte);
  void osc_end(GridPerformer& perf, bool bell);
  void csi_param(std::uint8_t byte);
  // Ends the value being read: kept while there is room for it, else the sequence is ignored.
  void push_csi_value();
  void collect(std::uint8_t byte);
  void utf8_start(std::uint8_t byte, GridPerformer& perf);
  void utf8_continue(std::uint8_t byte, GridPerformer& perf);

  State state_ = State::Ground;

  // CSI / ESC / DCS collection.
  std::uint16_t values_[kMaxCsiValues];
  bool group_start_[kMaxCsiValues];
  std::uint8_t n_values_ = 0;
  bool have_value_ = false;  // a digit or separator was seen for the current value
  std::uint32_t cur_value_ = 0;
  bool cur_group_start_ = true;
  std::uint8_t intermediates_[kMaxIntermediates];
  std::uint8_t n_intermediates_ = 0;
  bool ignore_ = false;

  // OSC collection: payload bytes without separators, and where each part ends.
  std::uint8_t osc_buf_[kMaxOscBytes];
  std::uint16_t osc_len_ = 0;
  std::uint16_t osc_part_end_[kMaxOscParts];
  std::uint8_t osc_parts_ = 0;  // completed parts (each closed by ';')
  bool osc_dropping_parts_ = false;

  // UTF-8 decoding in the ground state.
  std::uint32_t utf8_cp_ = 0;
  std::uint8_t utf8_need_ = 0;
  std::uint8_t utf8_lo_ = 0x80;  // allowed range of the next continuation byte
  std::uint8_t utf8_hi_ = 0xBF;
};

}  // namespace corvel::core
