#pragma once

// The server frame of one session event, built where its JSON is written: the JSON goes
// straight into the buffer the writers send from, behind room for the frame's head, so the
// text of a large output event is written once and never copied.

#include <corvel/core/records.hpp>
#include <corvel/protocol/messages.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace corvel::daemon {

class EventFrame {
 public:
  // The same bytes as encode_server_frame of the event's `DaemonEvent`; fails as
  // DaemonEvent::session_event does (a path inside the event that is not UTF-8).
  static std::expected<EventFrame, std::string> encode(const core::SessionId& id, const core::SessionEvent& event);
  // A frame around JSON text that is already made.
  static EventFrame of_json(const core::SessionId& id, std::string_view json);

  std::span<const std::uint8_t> payload() const {
    return {reinterpret_cast<const std::uint8_t*>(buf_.data()) + begin_, buf_.size() - begin_};
  }
  std::size_t size() const { return buf_.size() - begin_; }

 private:
  EventFrame() = default;
  void put_head(const core::SessionId& id);

  std::string buf_;
  std::size_t begin_ = 0;
};

}  // namespace corvel::daemon
