/*
 * Holds events for the page within a byte limit, keeping their order. Text events can replace an
 * older one with the same key, and byte chunks join the newest event of their name when they can.
 * What does not fit is counted, and for byte streams a notice with the number of skipped bytes is
 * queued once there is room. take() hands events out from the front and then tries to queue the
 * notices still owed.
 */
#include <corvel/shell/event_queue.hpp>

namespace corvel::shell {

void EventQueue::push(PendingEvent e) {
  bytes_ += e.cost();
  items_.push_back(std::move(e));
  PendingEvent& back = items_.back();
  // newest_ and replaceable_ point into items_, so adding at the back and removing at the front
  // must not move the other elements.
  newest_[back.name] = &back;
  if (!back.replaces.empty()) replaceable_[{back.name, back.replaces}] = &back;
}

void EventQueue::note_skip(const std::string& name, std::string_view head, std::string_view skip_tail, std::size_t n) {
  ++dropped_;
  if (skip_tail.empty()) return;
  Skip& s = skipped_[name];
  // Skips of one name add up while the latest head and tail win: 100 and then 50 bytes give one
  // notice with 150 between them.
  s.head = head;
  s.tail = skip_tail;
  s.bytes += n;
}

bool EventQueue::settle_skip(const std::string& name, std::size_t then) {
  auto it = skipped_.find(name);
  if (it == skipped_.end()) return true;
  PendingEvent notice;
  notice.name = name;
  notice.text = it->second.head + std::to_string(it->second.bytes) + it->second.tail;
  // The notice needs room together with the event that follows it; if both do not fit, the tally
  // is kept for later.
  if (!fits(notice.cost() + then)) return false;
  skipped_.erase(it);
  push(std::move(notice));
  return true;
}

bool EventQueue::push_text(const std::string& name, std::string text, std::string_view replaces) {
  if (!replaces.empty()) {
    auto old = replaceable_.find({name, std::string(replaces)});
    if (old != replaceable_.end()) {
      PendingEvent& stale = *old->second;
      // The old event gives up its bytes before the room check, so the new one can use them. It
      // stays in items_ marked dead, since removing it from the middle would disturb the pointers;
      // take() passes over it.
      bytes_ -= stale.cost();
      stale.dead = true;
      std::string().swap(stale.text);
      replaceable_.erase(old);
    }
  }
  PendingEvent e;
  e.name = name;
  e.text = std::move(text);
  e.replaces = std::string(replaces);
  // Bytes skipped before this event are reported before it, or the order would lie.
  if (!settle_skip(name, e.cost()) || !fits(e.cost())) {
    ++dropped_;
    return false;
  }
  push(std::move(e));
  return true;
}

bool EventQueue::push_bytes(const std::string& name, std::string_view head, std::span<const std::uint8_t> bytes,
                            std::string_view tail, std::string_view skip_tail) {
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Reserves four bytes for every three of data, plus four: 300 bytes count as 404.
  const std::size_t joined_cost = bytes.size() * 4 / 3 + 4;
  if (!settle_skip(name, joined_cost)) {
    note_skip(name, head, skip_tail, bytes.size());
    return false;
  }
  // Joining the newest event of this name keeps the order of everything the page gets.
  auto it = newest_.find(name);
  if (it != newest_.end() && it->second->stream && it->second->head == head && it->second->tail == tail &&
      it->second->bytes.size() + bytes.size() <= kMaxJoinedBytes) {
    if (!fits(joined_cost)) {
      note_skip(name, head, skip_tail, bytes.size());
      return false;
    }
    PendingEvent& joined = *it->second;
    // Only the growth is added, as the event's earlier cost is already in bytes_.
    const std::size_t before = joined.cost();
    joined.bytes += chars;
    bytes_ += joined.cost() - before;
    return true;
  }
  PendingEvent e;
  e.name = name;
  e.stream = true;
  e.head = head;
  e.tail = tail;
  e.bytes = chars;
  if (!fits(e.cost())) {
    note_skip(name, head, skip_tail, bytes.size());
    return false;
  }
  push(std::move(e));
  return true;
}

std::size_t EventQueue::take(std::size_t budget, const std::function<void(PendingEvent&)>& out) {
  std::size_t taken = 0, spent = 0;
  // The first live event goes out even if it exceeds the budget, so a large one cannot block the
  // queue. The last may overshoot: with a budget of 100 and costs of 60, 60 and 10, two are taken.
  while (!items_.empty() && (taken == 0 || spent < budget)) {
    PendingEvent& e = items_.front();
    // Pointers to this event must go before it is popped; one that already names a newer event is
    // left alone.
    if (auto it = newest_.find(e.name); it != newest_.end() && it->second == &e) newest_.erase(it);
    if (e.dead) {
      items_.pop_front();
      continue;
    }
    if (!e.replaces.empty()) {
      auto it = replaceable_.find({e.name, e.replaces});
      if (it != replaceable_.end() && it->second == &e) replaceable_.erase(it);
    }
    // Measured before the callback, which may change the event; bytes_ must lose what was added
    // for it.
    const std::size_t cost = e.cost();
    out(e);
    bytes_ -= cost;
    spent += cost;
    ++taken;
    items_.pop_front();
  }
  // Room has been made: what was skipped meanwhile is owed to the page now, behind what it
  // already holds of those streams.
  for (auto it = skipped_.begin(); it != skipped_.end();) {
    // The name is copied and the iterator advanced first, because settle_skip() may erase this
    // entry.
    const std::string name = it->first;
    ++it;
    (void)settle_skip(name, 0);
  }
  return taken;
}

void EventQueue::clear() {
  items_.clear();
  newest_.clear();
  replaceable_.clear();
  skipped_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace corvel::shell
