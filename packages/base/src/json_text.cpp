/*
 * Writes JSON strings and byte arrays straight into the caller's buffer, and checks or splits JSON
 * text without building a value tree. The checker is a recursive-descent parser whose methods move
 * one shared cursor forward and never back, so a checker serves for one document. The member
 * splitter does not check the text again: it relies on is_json_text having accepted it and follows
 * only strings and bracket depth to find where a value ends.
 */
#include <corvel/base/json_text.hpp>
#include <corvel/base/util.hpp>

#include <cstring>

namespace corvel::core {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and would be taken for control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Everything since the last escape goes out in one append, and the next run starts after the
    // current byte, which is written in its escaped form below.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {
// The text of every byte value followed by a comma, and its length without the comma.
struct ByteTexts {
  char text[256][4];
  std::uint8_t len[256];
  constexpr ByteTexts() : text{}, len{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      // Leading zeros are left out: 7 is stored as "7," with length 1, 42 as "42," with length 2
      // and 255 as "255," with length 3.
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      len[v] = static_cast<std::uint8_t>(n);
      if (n < 4) text[v][n] = ',';
    }
  }
};
constexpr ByteTexts kByteTexts;
}  // namespace

void append_json_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // This worst case also leaves room for the full four-byte copy of the last value; the surplus is
  // cut off at the end. For the bytes 7 and 255 it adds 10 characters, of which "[7,255]" keeps 7.
  out.resize(start + bytes.size() * 4 + 2);  // at most "255," a byte, and the brackets
  char* p = out.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    // Four bytes are always copied; the comma lands after the digits and the next value
    // overwrites whatever follows it.
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.len[b] + 1;
  }
  // An empty span wrote no comma, and stepping back would overwrite the opening bracket.
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {

class JsonChecker {
 public:
  explicit JsonChecker(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool document() {
    space();
    if (!value()) return false;
    space();
    // Anything left over is an error. This also refuses "01": number() stops after the zero and
    // the 1 remains.
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
      // no further digit may follow a leading zero
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++p_;  // the opening quote
    const char* start = p_;
    for (;;) {
      // Plain characters in bulk; UTF-8 is checked over the whole string at its end.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') break;
      ++p_;  // backslash
      if (p_ == end_) return false;
      char e = *p_++;
      // strchr also finds the terminating zero of its list, so a zero byte after the backslash
      // needs its own test.
      if (e == 'u') {
        for (int i = 0; i < 4; ++i)
          if (p_ == end_ || hex_digit_value(*p_++) < 0) return false;
      } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
        return false;
      }
    }
    bool ok = is_valid_utf8(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    ++p_;  // the closing quote
    return ok;
  }
  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return string();
      case '{':
      case '[':
        return container();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  bool container() {
    // The limit bounds the recursion between value() and container(), and with it the stack used.
    // The depth is not lowered on failure, since a failure ends the whole check.
    if (++depth_ > kMaxDepth) return false;
    const bool object = *p_++ == '{';
    const char close = object ? '}' : ']';
    space();
    // Only here may a container close without an element before the bracket; after a comma another
    // one must follow, so "[1,]" fails in value().
    if (eat(close)) {
      --depth_;
      return true;
    }
    for (;;) {
      if (object) {
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        space();
        if (!eat(':')) return false;
        space();
      }
      if (!value()) return false;
      space();
      if (eat(close)) break;
      if (!eat(',')) return false;
      space();
    }
    --depth_;
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

}  // namespace

bool is_json_text(std::string_view text) {
  return JsonChecker(text).document();
}

namespace {

// Past the string whose opening quote `p` is at.
const char* skip_string(const char* p, const char* end) {
  // A backslash takes the next byte with it, so an escaped quote does not end the string.
  for (++p; p != end && *p != '"'; ++p)
    if (*p == '\\' && p + 1 != end) ++p;
  return p == end ? end : p + 1;
}

// Past the value that starts at `p`, in checked JSON text.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return end;
  if (*p == '"') return skip_string(p, end);
  if (*p != '{' && *p != '[') {
    while (p != end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') ++p;
    return p;
  }
  int depth = 0;
  for (; p != end; ++p) {
    if (*p == '"') {
      // One step back, because the loop's ++p follows. Strings are passed over whole so that
      // brackets inside them do not count: the first } in {"a":"}"} leaves the depth at 1.
      p = skip_string(p, end) - 1;
    } else if (*p == '{' || *p == '[') {
      ++depth;
    } else if ((*p == '}' || *p == ']') && --depth == 0) {
      return p + 1;
    }
  }
  return end;
}

const char* skip_space(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace

// The views point into `text`, which must outlive them. Members are appended without clearing
// `out`, and repeated keys are all kept.
bool json_object_members(std::string_view text, std::vector<JsonMember>& out) {
  const char* end = text.data() + text.size();
  const char* p = skip_space(text.data(), end);
  if (p == end || *p != '{') return false;
  p = skip_space(p + 1, end);
  while (p != end && *p == '"') {
    const char* key_end = skip_string(p, end);
    // `key_end` is just past the closing quote, so both quotes come off the length: "ab" spans 4
    // bytes and its key has 2.
    const std::string_view key(p + 1, static_cast<std::size_t>(key_end - p) - 2);
    p = skip_space(key_end, end);
    if (p == end || *p != ':') return false;
    const char* value = skip_space(p + 1, end);
    p = skip_value(value, end);
    out.push_back({key, std::string_view(value, static_cast<std::size_t>(p - value))});
    p = skip_space(p, end);
    if (p != end && *p == ',') p = skip_space(p + 1, end);
  }
  return p != end && *p == '}';
}

}  // namespace corvel::core
