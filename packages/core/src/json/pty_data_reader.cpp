#include <corvel/core/json.hpp>

namespace corvel::core {

bool read_daemon_pty_data(std::string_view text, std::string& bytes) {
  constexpr std::string_view kHead = "{\"type\":\"pty_data\",\"bytes\":[";
  if (!text.starts_with(kHead) || !text.ends_with("]}")) return false;
  const std::size_t keep = bytes.size();
  const char* p = text.data() + kHead.size();
  const char* end = text.data() + text.size() - 2;
  if (p == end) return true;
  // Every byte takes a digit and, but for the last, a comma: room made once, written through
  // a pointer, cut to what was written.
  bytes.resize(keep + static_cast<std::size_t>(end - p) / 2 + 1);
  char* out = bytes.data() + keep;
  auto fail = [&] {
    bytes.resize(keep);
    return false;
  };
  auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  for (;;) {
    if (p == end || !digit(*p)) return fail();
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (p != end && digit(*p)) {
      if (v == 0) return fail();  // leading zero
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (p != end && digit(*p)) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 255 || (p != end && digit(*p))) return fail();
      }
    }
    *out++ = static_cast<char>(v);
    if (p == end) break;
    if (*p++ != ',') return fail();
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return true;
}

}  // namespace corvel::core
