#pragma once

// The value types the terminal core hands to everything above it. Field order is the
// declared order: it is the key order of the daemon's JSON text and the field order of
// the daemon protocol.
//
// A record that goes out as JSON lists its fields once, in `fields(f)`: `f(key, value)` in
// key order. Both JSON writers and the path check walk that list, so a field is added in
// one place. A value is a number, an optional number, bytes, a Uuid or SessionId, an
// AgentKind, a GridDiff, another record with `fields`, or a string wrapped to say how it
// is written (field::Text, field::OptText, field::Path).

#include <corvel/core/session_id.hpp>
#include <corvel/core/term_size.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::core {

struct SpawnOpts {
  std::string cwd;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::optional<std::string> shell;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> zdotdir;
  std::string transcript_dir;

  TermSize size() const { return {rows, cols}; }

  friend bool operator==(const SpawnOpts&, const SpawnOpts&) = default;
};

namespace field {
// Text the core decoded itself, so valid UTF-8; a caller that hands raw bytes anyway gets
// them decoded lossily rather than an invalid JSON text.
struct Text {
  const std::string& value;
};
struct OptText {
  const std::optional<std::string>& value;
};
// A path as the system gave it: one that is not UTF-8 cannot be put in JSON text without
// changing it, so the event carrying it is refused instead.
struct Path {
  const std::string& value;
};
}  // namespace field

// One tag byte and up to three value bytes, so a Cell stays 16 bytes and trivially copyable.
struct CellColor {
  enum Tag : std::uint8_t { Default = 0, Indexed = 1, Rgb = 2 };
  std::uint8_t tag = Default;
  std::uint8_t v0 = 0;  // indexed: n; rgb: r
  std::uint8_t v1 = 0;  // rgb: g
  std::uint8_t v2 = 0;  // rgb: b

  static constexpr CellColor default_color() { return {}; }
  static constexpr CellColor indexed(std::uint8_t n) { return {Indexed, n, 0, 0}; }
  static constexpr CellColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Rgb, r, g, b}; }

  friend constexpr bool operator==(const CellColor&, const CellColor&) = default;
};

struct Cell {
  char32_t ch = U' ';
  CellColor fg;
  CellColor bg;
  std::uint16_t attrs = 0;

  friend constexpr bool operator==(const Cell&, const Cell&) = default;
};
static_assert(sizeof(Cell) == 16);

enum class CursorStyle : std::uint8_t { Block = 0, Underline = 1, Bar = 2 };

struct CursorState {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool visible = true;
  CursorStyle style = CursorStyle::Block;

  friend bool operator==(const CursorState&, const CursorState&) = default;
};

struct RowDiff {
  std::uint32_t row = 0;
  std::vector<Cell> cells;

  friend bool operator==(const RowDiff&, const RowDiff&) = default;
};

struct GridDiff {
  std::uint64_t seq = 0;
  std::vector<RowDiff> rows;
  std::vector<std::vector<Cell>> scrollback_appended;
  CursorState cursor;
  TermSize size;
  std::optional<std::string> title;
  bool snapshot = false;
  std::int32_t scrolled_rows = 0;

  friend bool operator==(const GridDiff&, const GridDiff&) = default;
};

struct CommandBlock {
  Uuid id;
  SessionId session_id;
  std::string command;
  std::string cwd;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::optional<std::int32_t> exit_code;
  std::uint64_t prompt_row = 0;
  std::optional<std::uint64_t> output_start_row;
  std::optional<std::uint64_t> output_end_row;

  template <typename F>
  void fields(F&& f) const {
    f("id", id);
    f("session_id", session_id);
    f("command", field::Text{command});
    f("cwd", field::Path{cwd});
    f("started_at_ms", started_at_ms);
    f("ended_at_ms", ended_at_ms);
    f("exit_code", exit_code);
    f("prompt_row", prompt_row);
    f("output_start_row", output_start_row);
    f("output_end_row", output_end_row);
  }

  friend bool operator==(const CommandBlock&, const CommandBlock&) = default;
};

enum class AgentKind : std::uint8_t { Shell = 0, Claude = 1, Codex = 2, Aider = 3, CursorAgent = 4, Other = 5 };
const char* agent_kind_name(AgentKind kind);

struct AgentRun {
  Uuid id;
  SessionId session_id;
  Uuid block_id;
  AgentKind kind = AgentKind::Shell;
  std::string command;
  std::string cwd;
  std::optional<std::string> branch;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::optional<std::int32_t> exit_code;
  std::string transcript_path;

  template <typename F>
  void fields(F&& f) const {
    f("id", id);
    f("session_id", session_id);
    f("block_id", block_id);
    f("kind", kind);
    f("command", field::Text{command});
    f("cwd", field::Path{cwd});
    f("branch", field::OptText{branch});
    f("started_at_ms", started_at_ms);
    f("ended_at_ms", ended_at_ms);
    f("exit_code", exit_code);
    f("transcript_path", field::Path{transcript_path});
  }

  friend bool operator==(const AgentRun&, const AgentRun&) = default;
};

// The events of a session. Each lists the fields that follow its "type" tag.
namespace event {
struct PtyData {
  std::vector<std::uint8_t> bytes;
  template <typename F>
  void fields(F&& f) const {
    f("bytes", bytes);
  }
  friend bool operator==(const PtyData&, const PtyData&) = default;
};
struct GridDiffEv {
  GridDiff diff;
  template <typename F>
  void fields(F&& f) const {
    f("diff", diff);
  }
  friend bool operator==(const GridDiffEv&, const GridDiffEv&) = default;
};
struct BlockStarted {
  CommandBlock block;
  template <typename F>
  void fields(F&& f) const {
    f("block", block);
  }
  friend bool operator==(const BlockStarted&, const BlockStarted&) = default;
};
struct BlockFinished {
  CommandBlock block;
  template <typename F>
  void fields(F&& f) const {
    f("block", block);
  }
  friend bool operator==(const BlockFinished&, const BlockFinished&) = default;
};
struct AgentRunStarted {
  AgentRun run;
  template <typename F>
  void fields(F&& f) const {
    f("run", run);
  }
  friend bool operator==(const AgentRunStarted&, const AgentRunStarted&) = default;
};
struct AgentRunFinished {
  AgentRun run;
  template <typename F>
  void fields(F&& f) const {
    f("run", run);
  }
  friend bool operator==(const AgentRunFinished&, const AgentRunFinished&) = default;
};
struct TitleChanged {
  std::string title;
  template <typename F>
  void fields(F&& f) const {
    f("title", field::Text{title});
  }
  friend bool operator==(const TitleChanged&, const TitleChanged&) = default;
};
struct Bell {
  template <typename F>
  void fields(F&&) const {}
  friend bool operator==(const Bell&, const Bell&) = default;
};
struct Exited {
  std::optional<std::int32_t> code;
  template <typename F>
  void fields(F&& f) const {
    f("code", code);
  }
  friend bool operator==(const Exited&, const Exited&) = default;
};
// The terminal threw away the output it had not handed over yet, as it does at an interrupt
// (Ctrl+C, Ctrl+\, Ctrl+Z with ISIG and without NOFLSH). The session lets go of the raw
// output it still had queued (the grid has parsed it), and output sent before this event was
// written before the interrupt: a client that has not drawn it yet may let it go too, as the
// terminal itself would have, so the prompt that follows is not queued behind a flood.
struct OutputFlushed {
  template <typename F>
  void fields(F&&) const {}
  friend bool operator==(const OutputFlushed&, const OutputFlushed&) = default;
};
// Output of the session that a reader fell too far behind to be given: `bytes` of it are
// missing just before the next output. The daemon tells a slow client so, and the terminal
// plugin tells a page that was behind; the session itself never sends it.
struct OutputSkipped {
  std::uint64_t bytes = 0;
  template <typename F>
  void fields(F&& f) const {
    f("bytes", bytes);
  }
  friend bool operator==(const OutputSkipped&, const OutputSkipped&) = default;
};
}  // namespace event

using SessionEvent = std::variant<event::PtyData, event::GridDiffEv, event::BlockStarted, event::BlockFinished,
                                  event::AgentRunStarted, event::AgentRunFinished, event::TitleChanged, event::Bell,
                                  event::Exited, event::OutputFlushed, event::OutputSkipped>;

// The "type" tag of each event, one row per alternative of SessionEvent in its order.
struct SessionEventTag {
  std::string_view name;
};
inline constexpr std::array<SessionEventTag, 11> kSessionEventTags = {{
    {"pty_data"},
    {"grid_diff"},
    {"block_started"},
    {"block_finished"},
    {"agent_run_started"},
    {"agent_run_finished"},
    {"title_changed"},
    {"bell"},
    {"exited"},
    {"output_flushed"},
    {"output_skipped"},
}};
static_assert(kSessionEventTags.size() == std::variant_size_v<SessionEvent>);

namespace detail {
template <typename E, typename... Es>
consteval std::size_t event_index(const std::variant<Es...>*) {
  constexpr bool same[] = {std::is_same_v<E, Es>...};
  for (std::size_t i = 0; i < sizeof...(Es); ++i)
    if (same[i]) return i;
  throw "not a session event";
}
}  // namespace detail

// The tag of one event type, for code that reads or writes events by their tag:
// event_tag<event::OutputSkipped> is "output_skipped".
template <typename E>
inline constexpr std::string_view event_tag =
    kSessionEventTags[detail::event_index<E>(static_cast<const SessionEvent*>(nullptr))].name;

// The "type" tag of an event.
const char* session_event_tag(const SessionEvent& ev);

class CoreError {
 public:
  enum class Kind : std::uint8_t { PtySpawn = 0, SessionNotFound = 1, Io = 2, Other = 3 };

  static CoreError pty_spawn(std::string text) { return CoreError(Kind::PtySpawn, std::move(text), {}); }
  static CoreError session_not_found(SessionId id) { return CoreError(Kind::SessionNotFound, {}, id); }
  // `text` is the operating-system error's own text ("<message> (os error N)").
  static CoreError io(std::string text) { return CoreError(Kind::Io, std::move(text), {}); }
  static CoreError io_errno(int err);
  static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text), {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  const SessionId& session_id() const { return id_; }

  // "pty spawn failed: …", "session not found: SessionId(…)", "io: …", "other: …".
  std::string to_string() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string t, SessionId id) : kind_(k), text_(std::move(t)), id_(id) {}
  Kind kind_;
  std::string text_;
  SessionId id_;
};

}  // namespace corvel::core
