#pragma once

// The parser's output applied straight to a grid, every fast form of `OpSink` taken through
// the grid's matching `apply_*` entry, so no `TermOp` is made for text or the common CSI
// sequences. The session pump builds on it; tests and benchmarks use it as the pump does.

#include <corvel/core/grid.hpp>
#include <corvel/core/parser.hpp>

namespace corvel::core {

class GridSink : public OpSink {
 public:
  explicit GridSink(Grid& grid) : grid_(grid) {}

  void on_op(TermOp&& op) override { grid_.apply(op); }
  void on_print_run(std::string_view run) override { grid_.apply_print_run(run); }
  void on_print(char32_t ch) override { grid_.apply_print(ch); }
  std::size_t on_text(std::span<const std::uint8_t> bytes) override { return grid_.apply_text(bytes); }
  void on_sgr(std::span<const std::uint16_t> params) override { grid_.apply_sgr(params); }
  void on_cursor_move(const op::CursorMove& m) override { grid_.apply_cursor_move(m); }
  void on_erase_in_line(std::uint8_t mode) override { grid_.apply_erase_in_line(mode); }
  void on_erase_in_display(std::uint8_t mode) override { grid_.apply_erase_in_display(mode); }

 protected:
  Grid& grid_;
};

}  // namespace corvel::core
