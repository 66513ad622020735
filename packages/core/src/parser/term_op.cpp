/*
 * Turns a parsed terminal operation into a short readable string. to_debug_string hands the
 * variant to Printer through std::visit, which picks the overload for the alternative it holds.
 * Titles and OSC parameters pass through quoted, so a control byte in them can't split or garble
 * the output. Nothing is kept between calls.
 */
#include <corvel/core/term_op.hpp>

#include <cstdio>

namespace corvel::core {

namespace {

// Writes control bytes below 0x20, the double quote and the backslash as \x and two hex digits, so
// a"b comes out as "a\x22b". Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // test for < 0x20 and be escaped.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// std::visit compiles only if each alternative of TermOp is accepted by an overload, so a new
// operation needs one here too.
struct Printer {
  std::string operator()(const op::Print& o) const {
    char buf[24];
    // Four digits is a minimum, not a limit: 0x41 gives U+0041 and 0x1F600 gives U+1F600.
    std::snprintf(buf, sizeof buf, "Print{U+%04X}", unsigned(o.ch));
    return buf;
  }
  std::string operator()(const op::Bell&) const { return "Bell"; }
  std::string operator()(const op::Backspace&) const { return "Backspace"; }
  std::string operator()(const op::Tab&) const { return "Tab"; }
  std::string operator()(const op::LineFeed&) const { return "LineFeed"; }
  std::string operator()(const op::CarriageReturn&) const { return "CarriageReturn"; }
  std::string operator()(const op::CursorMove& o) const {
    // An absent row or column falls back to -1, so the text keeps both fields.
    return "CursorMove{" + std::to_string(o.row.value_or(-1)) + "," + std::to_string(o.col.value_or(-1)) +
           (o.relative ? ",rel}" : ",abs}");
  }
  std::string operator()(const op::EraseInLine& o) const { return "EraseInLine{" + std::to_string(o.mode) + "}"; }
  std::string operator()(const op::EraseInDisplay& o) const { return "EraseInDisplay{" + std::to_string(o.mode) + "}"; }
  std::string operator()(const op::InsertChars& o) const { return "InsertChars{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::DeleteChars& o) const { return "DeleteChars{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::EraseChars& o) const { return "EraseChars{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::InsertLines& o) const { return "InsertLines{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::DeleteLines& o) const { return "DeleteLines{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::ScrollUp& o) const { return "ScrollUp{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::ScrollDown& o) const { return "ScrollDown{" + std::to_string(o.count) + "}"; }
  std::string operator()(const op::SetCursorVisible& o) const {
    return std::string("SetCursorVisible{") + (o.visible ? "true}" : "false}");
  }
  std::string operator()(const op::Sgr& o) const {
    std::string s = "Sgr[";
    // The comma goes before each entry but the first: 1 and 31 give Sgr[1,31], and an empty list
    // gives Sgr[].
    for (std::size_t i = 0; i < o.params.size(); ++i) s += (i ? "," : "") + std::to_string(o.params[i]);
    return s + "]";
  }
  std::string operator()(const op::SetTitle& o) const { return "SetTitle{" + quoted(o.title) + "}"; }
  std::string operator()(const op::Osc& o) const {
    std::string s = "Osc{" + std::to_string(o.number) + ",[";
    for (std::size_t i = 0; i < o.params.size(); ++i) s += (i ? "," : "") + quoted(o.params[i]);
    return s + "]}";
  }
  std::string operator()(const op::SetMode& o) const {
    return "SetMode{" + std::to_string(o.mode) + (o.set ? ",set" : ",reset") + (o.is_private ? ",private}" : "}");
  }
  // This and the next two print in the form of an Osc numbered 0, with the operation's name as
  // first parameter: Osc{0,["save_cursor"]}.
  std::string operator()(const op::SaveCursor&) const { return (*this)(op::Osc{0, {"save_cursor"}}); }
  std::string operator()(const op::RestoreCursor&) const { return (*this)(op::Osc{0, {"restore_cursor"}}); }
  std::string operator()(const op::SetCursorStyle& o) const {
    return (*this)(op::Osc{0, {"cursor_style", std::to_string(o.shape)}});
  }
  std::string operator()(const op::Resize& o) const {
    return "Resize{" + std::to_string(o.size.rows) + "," + std::to_string(o.size.cols) + "}";
  }
};

}  // namespace

std::string to_debug_string(const TermOp& op) {
  return std::visit(Printer{}, op);
}

}  // namespace corvel::core
