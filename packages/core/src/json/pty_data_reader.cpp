#include <corvel/core/json.hpp>

namespace corvel::core {

bool read_daemon_pty_data(std::string_view text, std::string& bytes) {
  constexpr std::string_view kHead = "{\"type\":\"pty_data\",\"bytes\":[";
  if (!text.starts_with(kHead) || !text.ends_with("]}")) return false;
  const std::size_t keep = bytes.size();
  const char* p = text.data() + kHead.size();
  const char* end = text.data() + text.size() - 2;
  bytes.reserve(keep + static_cast<std::size_t>(end - p) / 2);
  auto fail = [&] {
    bytes.resize(keep);
    return false;
  };
  if (p == end) return true;
  for (;;) {
    if (p == end || *p < '0' || *p > '9') return fail();
    unsigned v = static_cast<unsigned>(*p++ - '0');
    if (v == 0 && p != end && *p >= '0' && *p <= '9') return fail();  // leading zero
    while (p != end && *p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (v > 255) return fail();
    }
    bytes.push_back(static_cast<char>(v));
    if (p == end) return true;
    if (*p++ != ',') return fail();
  }
}

}  // namespace corvel::core
