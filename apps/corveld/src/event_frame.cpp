#include <corvel/daemon/event_frame.hpp>

#include <corvel/core/json.hpp>

#include <cstring>

namespace corvel::daemon {
namespace {

// The head in front of the JSON: the frame's kind (Event), the event's kind (SessionJson),
// the length-prefixed session id, then the JSON's length as a varint of at most ten bytes.
constexpr std::uint8_t kEventFrame = 1;
constexpr std::uint8_t kSessionJson = 0;
constexpr std::size_t kIdLen = 16;
constexpr std::size_t kHeadRoom = 3 + kIdLen + 10;

}  // namespace

void EventFrame::put_head(const core::SessionId& id) {
  std::uint8_t len[10];
  std::size_t n = 0;
  for (std::uint64_t v = buf_.size() - kHeadRoom;; v >>= 7) {
    len[n++] = static_cast<std::uint8_t>(v >= 0x80 ? (v & 0x7F) | 0x80 : v);
    if (v < 0x80) break;
  }
  begin_ = kHeadRoom - n - kIdLen - 3;
  char* p = buf_.data() + begin_;
  *p++ = static_cast<char>(kEventFrame);
  *p++ = static_cast<char>(kSessionJson);
  *p++ = static_cast<char>(kIdLen);
  std::memcpy(p, id.bytes().data(), kIdLen);
  std::memcpy(p + kIdLen, len, n);
}

std::expected<EventFrame, std::string> EventFrame::encode(const core::SessionId& id, const core::SessionEvent& event) {
  EventFrame f;
  f.buf_.assign(kHeadRoom, '\0');
  if (auto r = core::append_event_json(f.buf_, event); !r) return std::unexpected(r.error());
  f.put_head(id);
  return f;
}

EventFrame EventFrame::of_json(const core::SessionId& id, std::string_view json) {
  EventFrame f;
  f.buf_.reserve(kHeadRoom + json.size());
  f.buf_.assign(kHeadRoom, '\0');
  f.buf_.append(json);
  f.put_head(id);
  return f;
}

}  // namespace corvel::daemon
