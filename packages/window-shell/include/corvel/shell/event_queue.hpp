#pragma once

// One page's undelivered native-to-page events, without any GTK type, so the window shell
// and every stand-in for a page (the plugin's command-line harness) queue by the same rules:
// byte streams join their newest undelivered event, an event may replace an undelivered one
// of the same name and key, and past a hard byte limit events are dropped. Bytes of a stream
// that the limit drops are not lost unseen: the page later gets, in their place, a notice
// made of the stream's head, the number of bytes dropped and the stream's skip tail.
//
// Not thread-safe: the owner locks around every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvel::shell {

inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;  // per page: beyond it events are dropped
inline constexpr std::size_t kWaitAbove = 8u << 20;        // all pages: producers that can wait are held
inline constexpr std::size_t kMaxBatchBytes = 4u << 20;    // what one delivery takes
inline constexpr std::size_t kMaxJoinedBytes = 1u << 20;   // bytes of one stream event

// One undelivered event: a payload serialised on the emitting thread, or a byte stream
// (head, bytes, tail) that later emissions may join until delivery and that is written out
// only when its batch leaves.
struct PendingEvent {
  std::string name;
  std::string text;
  bool stream = false;
  std::string head, tail;
  std::string bytes;
  std::string replaces;  // the key a later event of this name may replace this one by
  bool dead = false;     // replaced before delivery: skipped, its text already freed
  // What the event counts against the byte limit: about its size in a script.
  std::size_t cost() const {
    return name.size() + (stream ? head.size() + tail.size() + bytes.size() * 4 / 3 + 32 : text.size());
  }
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t limit = kMaxQueuedBytes) : limit_(limit) {}

  // Queues a serialised payload. With a `replaces` key an undelivered event of the same
  // name and key is dropped in favour of this one. False when it did not fit.
  bool push_text(const std::string& name, std::string text, std::string_view replaces = {});

  // Queues `bytes` of the stream `name` (head, bytes as a JSON array, tail). When they do
  // not fit and `skip_tail` is given, their number is kept for the notice head + N +
  // skip_tail, queued before the stream's next event that fits, or once delivery has made
  // room. False when they did not fit.
  bool push_bytes(const std::string& name, std::string_view head, std::span<const std::uint8_t> bytes,
                  std::string_view tail, std::string_view skip_tail = {});

  // Hands the oldest events, in order, to `out` until about `budget` bytes have gone (at
  // least one event when any is queued); then queues the notices of dropped stream bytes
  // that now fit. Answers the number of events handed out.
  std::size_t take(std::size_t budget, const std::function<void(PendingEvent&)>& out);

  bool empty() const { return items_.empty(); }
  std::size_t bytes() const { return bytes_; }
  // Events dropped for want of room since the last take_dropped.
  std::size_t dropped() const { return dropped_; }
  std::size_t take_dropped() { return std::exchange(dropped_, 0); }
  // A new page: nothing of the old one's is delivered, no notice owed.
  void clear();

 private:
  struct Skip {
    std::string head, tail;
    std::uint64_t bytes = 0;
  };
  bool fits(std::size_t cost) const { return bytes_ + cost <= limit_; }
  void push(PendingEvent e);
  // Queues the notice owed for `name`, if any, when it and `then` more bytes fit.
  bool settle_skip(const std::string& name, std::size_t then);
  void note_skip(const std::string& name, std::string_view head, std::string_view skip_tail, std::size_t n);

  std::size_t limit_;
  std::deque<PendingEvent> items_;
  std::unordered_map<std::string, PendingEvent*> newest_;  // the newest undelivered item of each name
  std::map<std::pair<std::string, std::string>, PendingEvent*> replaceable_;
  std::unordered_map<std::string, Skip> skipped_;  // by stream name
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace corvel::shell
