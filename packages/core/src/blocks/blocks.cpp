/*
 * Turns the shell's OSC marks (7, 133 and 633) into command blocks and the events that report
 * them. Mark A opens a block, C notes where its output begins, E of 633 sets its command line and
 * D closes it. At most one block is open at a time. The working folder outlives the blocks: it
 * seeds each new one and is updated in the open one too. Events carry copies, so later changes to
 * the open block do not reach them.
 */
#include <corvel/base/util.hpp>
#include <corvel/core/blocks.hpp>

namespace corvel::core {
namespace {

const op::Osc* block_osc(const TermOp& op) {
  const auto* osc = std::get_if<op::Osc>(&op);
  if (!osc) return nullptr;
  if (osc->number != 7 && osc->number != 133 && osc->number != 633) return nullptr;
  return osc;
}

}  // namespace

// Takes an optional sign and decimal digits, with whitespace around them: " -1 " gives -1, while
// "+", "1x" and an empty text give nothing.
std::optional<std::int32_t> parse_exit_status(std::string_view text) {
  text = trim_unicode_whitespace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One past INT32_MAX is still representable as a negative status.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps `value` far below the 64-bit range however long the text is.
    // "2147483648" is refused here, "-2147483648" is not.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<std::string> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  auto slash = url.find('/', kScheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = url.substr(slash);  // the host in between is not ours to judge
  // Percent-decoding can yield arbitrary bytes, so the text is made valid UTF-8 after it, not
  // before.
  return utf8_lossy(percent_decode(path));
}

BlockDetector::BlockDetector(SessionId session_id, std::string cwd) : cwd_(std::move(cwd)), session_id_(session_id) {}

bool BlockDetector::wants(const TermOp& op) {
  return block_osc(op) != nullptr;
}

std::vector<BlockEvent> BlockDetector::on_op(const TermOp& op, std::uint64_t row) {
  std::vector<BlockEvent> out;
  const op::Osc* osc = block_osc(op);
  // The handlers read `params[0]` without a check and rely on this one.
  if (!osc || osc->params.empty()) return out;
  if (osc->number == 7)
    on_osc7(osc->params);
  else
    on_mark(osc->number, osc->params, row, out);
  return out;
}

void BlockDetector::set_cwd(std::string cwd) {
  move_cwd(std::move(cwd));
}

void BlockDetector::move_cwd(std::string cwd) {
  // The copy has to come before the move below, which gives `cwd` away.
  if (open_block_) open_block_->cwd = cwd;
  cwd_ = std::move(cwd);
}

void BlockDetector::on_osc7(const std::vector<std::string>& params) {
  if (auto path = file_url_path(params[0])) move_cwd(std::move(*path));
}

void BlockDetector::on_mark(std::uint16_t number, const std::vector<std::string>& params, std::uint64_t row,
                            std::vector<BlockEvent>& out) {
  std::string_view p0 = params[0];
  std::optional<std::string_view> inline_arg;
  // The argument may be in the same parameter as the letter: "D;1" splits into mark "D" and
  // argument "1". When it is, it is preferred to `params[1]`.
  if (auto semi = p0.find(';'); semi != std::string_view::npos) {
    inline_arg = p0.substr(semi + 1);
    p0 = p0.substr(0, semi);
  }
  if (p0.size() != 1) return;

  switch (p0[0]) {
    case 'A':
      start(row, out);
      return;
    case 'B':
      return;
    case 'C':
      if (open_block_) open_block_->output_start_row = row;
      return;
    case 'D': {
      // A missing or unreadable status still finishes the block, with no exit code.
      std::optional<std::int32_t> status;
      if (inline_arg)
        status = parse_exit_status(*inline_arg);
      else if (params.size() > 1)
        status = parse_exit_status(params[1]);
      finish(row, status, out);
      return;
    }
    case 'E': {
      if (number != 633 || params.size() < 2 || !open_block_) return;
      // The parser splits the whole OSC at ';', so a command line holding one arrives in
      // pieces; joining them again gives back what the shell sent.
      std::string command = params[1];
      for (std::size_t i = 2; i < params.size(); ++i) {
        command.push_back(';');
        command += params[i];
      }
      open_block_->command = std::move(command);
      out.push_back({BlockEvent::Kind::CommandSet, *open_block_});
      return;
    }
    case 'P': {
      if (number != 633 || params.size() < 2) return;
      std::optional<std::string_view> cwd;
      for (std::size_t i = 1; i < params.size(); ++i) {
        std::string_view p = params[i];
        // No early exit: if several parameters name a folder, the last one is used.
        if (p.starts_with("Cwd=")) cwd = p.substr(4);
      }
      if (cwd) move_cwd(std::string(*cwd));
      return;
    }
    default:
      return;
  }
}

void BlockDetector::finish(std::uint64_t row, std::optional<std::int32_t> status, std::vector<BlockEvent>& out) {
  // A D mark with no block open gives no event.
  if (!open_block_) return;
  CommandBlock block = std::move(*open_block_);
  open_block_.reset();
  block.ended_at_ms = now_ms();
  block.output_end_row = row;
  block.exit_code = status;
  out.push_back({BlockEvent::Kind::Finished, std::move(block)});
}

void BlockDetector::start(std::uint64_t row, std::vector<BlockEvent>& out) {
  // A prompt that arrives while a block is open closes that block without an exit code, so its
  // Finished event comes before the new Started one.
  finish(row, std::nullopt, out);
  CommandBlock block;
  block.id = Uuid::new_v4();
  block.session_id = session_id_;
  block.cwd = cwd_;
  block.started_at_ms = now_ms();
  block.prompt_row = row;
  // Copied here because the event below takes `block` itself.
  open_block_ = block;
  out.push_back({BlockEvent::Kind::Started, std::move(block)});
}

}  // namespace corvel::core
