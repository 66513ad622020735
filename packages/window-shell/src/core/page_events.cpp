/*
 * Queues events for each page and hands them over as scripts, one batch at a time. emit and
 * emit_bytes push onto the queue of every page that listens and call wake_ when a page is due.
 * next_batch then builds one script from the queue and marks the page in flight, and batch_done
 * clears that mark and wakes the page again if more is queued. mu_ guards the page state
 * throughout. Producers that want to hold back call wait_for_room, which returns once the queued
 * bytes are low enough or close was called.
 */
#include <corvel/shell/page_events.hpp>

#include <corvel/shell/host.hpp>

#include <sodium.h>

#include <iostream>

namespace corvel::shell {
namespace {

// The script expression that gives the page `bytes` as the array of numbers a JSON array
// would: a number literal per byte costs the page several times more to parse than the
// bridge's decoder of a base64 text.
void append_bytes_expression(std::string& script, std::string_view bytes) {
  // The base64 alphabet has no quote or backslash, so the text needs no escaping inside the
  // literal.
  script += "window.__CORVEL__.__bytes(\"";
  const std::size_t at = script.size();
  // The length counts the NUL: 4 bytes give 8 characters and a room of 9, and an empty input gives
  // a room of 1.
  const std::size_t room = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  script.resize(at + room);
  sodium_bin2base64(script.data() + at, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  script.resize(at + room - 1);  // the encoder's terminating NUL
  script += "\")";
}

// Writes one [name,payload] pair. Text, head and tail go in unescaped, so together they must form
// a valid script expression: head {"data": with bytes 0, 1, 2 and tail } gives
// {"data":window.__CORVEL__.__bytes("AAEC")}.
void append_entry(std::string& script, const PendingEvent& e) {
  script += "[";
  script += json_text(Json(e.name));
  script += ',';
  if (e.stream) {
    script += e.head;
    append_bytes_expression(script, e.bytes);
    script += e.tail;
  } else {
    script += e.text;
  }
  script += ']';
}

}  // namespace

PageEvents::PageEvents(WakeFn wake, PageEventLimits limits) : wake_(std::move(wake)), limits_(limits) {}

PageEvents::Page* PageEvents::find(const std::string& page) {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : &it->second;
}

const PageEvents::Page* PageEvents::find(const std::string& page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? nullptr : &it->second;
}

void PageEvents::add_page(const std::string& page) {
  std::lock_guard lock(mu_);
  // A page that is already known keeps its listeners and its queue.
  pages_.try_emplace(page, limits_.queued);
}

void PageEvents::remove_page(const std::string& page) {
  {
    std::lock_guard lock(mu_);
    pages_.erase(page);
  }
  // The page's queued bytes left the total with it, which may be what a waiting producer needs.
  room_cv_.notify_all();
}

void PageEvents::page_committed(const std::string& page) {
  {
    std::lock_guard lock(mu_);
    if (Page* p = find(page)) {
      // in_flight stays as it was: a batch already handed out must still be reported through
      // batch_done before the next one goes.
      p->listened.clear();
      p->queue.clear();
    }
  }
  room_cv_.notify_all();
}

void PageEvents::listen(const std::string& page, const std::string& event) {
  std::lock_guard lock(mu_);
  // Listeners are counted, so an event listened to twice takes two unlisten calls to stop.
  if (Page* p = find(page)) ++p->listened[event];
}

void PageEvents::unlisten(const std::string& page, const std::string& event) {
  std::lock_guard lock(mu_);
  Page* p = find(page);
  if (!p) return;
  auto it = p->listened.find(event);
  // The entry must go at zero, because emit and listens test only whether the key exists.
  if (it != p->listened.end() && --it->second <= 0) p->listened.erase(it);
}

bool PageEvents::listens(const std::string& page, const std::string& event) const {
  std::lock_guard lock(mu_);
  const Page* p = find(page);
  return p && p->listened.contains(event);
}

// Caller holds mu_.
void PageEvents::wake_if_due(const std::string& label, Page& p) {
  // A burst of events causes a single wake, and none while a batch is in flight, since batch_done
  // checks again. wake_ runs with mu_ held, so it should hand the work on rather than call back in
  // here.
  if (p.wake_pending || p.in_flight || p.queue.empty()) return;
  p.wake_pending = true;
  wake_(label);
}

// Caller holds mu_. A warning once per overflow.
void PageEvents::note_pushed(const Page& p, bool pushed, const std::string& label) const {
  if (!pushed && p.queue.dropped() == 1)
    std::cerr << "[corvel-shell] WARN the page of window " << label << " is behind; dropping events until it catches up"
              << std::endl;
}

std::expected<void, std::string> PageEvents::emit(std::string_view target, std::string_view event, std::string text,
                                                  std::string_view replaces) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string(kInvalidEventName));
  std::lock_guard lock(mu_);
  const std::string name(event);
  for (auto& [label, p] : pages_) {
    // An empty target means every page. A label that matches nothing, or a page that does not
    // listen, is still a success.
    if (!target.empty() && label != target) continue;
    if (!p.listened.contains(name)) continue;
    note_pushed(p, p.queue.push_text(name, text, replaces), label);
    wake_if_due(label, p);
  }
  return {};
}

std::expected<void, std::string> PageEvents::emit_bytes(std::string_view event, std::string_view head,
                                                        std::span<const std::uint8_t> bytes, std::string_view tail,
                                                        std::string_view skip_tail) {
  if (!is_valid_event_name(event)) return std::unexpected(std::string(kInvalidEventName));
  std::lock_guard lock(mu_);
  const std::string name(event);
  for (auto& [label, p] : pages_) {
    if (!p.listened.contains(name)) continue;
    note_pushed(p, p.queue.push_bytes(name, head, bytes, tail, skip_tail), label);
    wake_if_due(label, p);
  }
  return {};
}

// Caller holds mu_.
std::size_t PageEvents::total_bytes() const {
  // The sum spans all pages, so one page that is behind holds back the producers of every page.
  std::size_t total = 0;
  for (const auto& [label, p] : pages_) total += p.queue.bytes();
  return total;
}

bool PageEvents::has_room() const {
  std::lock_guard lock(mu_);
  return closing_ || total_bytes() <= limits_.wait_above;
}

void PageEvents::wait_for_room() {
  // A wait on the loop thread could block the very work that empties the queues.
  if (std::this_thread::get_id() == loop_thread_) return;
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return closing_ || total_bytes() <= limits_.wait_above; });
}

void PageEvents::close() {
  {
    std::lock_guard lock(mu_);
    // Nothing here resets this, so from now on has_room is true and wait_for_room does not block.
    closing_ = true;
  }
  room_cv_.notify_all();
}

std::optional<std::string> PageEvents::next_batch(const std::string& page) {
  // Without the bridge object the && stops before the arguments are evaluated, so the __bytes
  // calls inside them do not throw either.
  std::string script = "window.__CORVEL__&&window.__CORVEL__.__dispatch([";
  {
    std::lock_guard lock(mu_);
    Page* p = find(page);
    if (!p) return std::nullopt;
    // Cleared ahead of the early return: left set on an empty queue, it would suppress every later
    // wake.
    p->wake_pending = false;
    if (p->queue.empty() || p->in_flight) return std::nullopt;
    if (std::size_t dropped = p->queue.take_dropped())
      std::cerr << "[corvel-shell] WARN dropped " << dropped << " events for window " << page << std::endl;
    bool first = true;
    p->queue.take(limits_.batch, [&](PendingEvent& e) {
      if (!first) script += ',';
      first = false;
      append_entry(script, e);
    });
    // Set under the same lock as the take, so a second call gets nothing until batch_done and
    // batches cannot overlap.
    p->in_flight = true;
  }
  room_cv_.notify_all();
  // The trailing 0 makes the script's value a plain number, whatever __dispatch returns.
  script += "]);0";
  return script;
}

// Must follow each batch that next_batch returned, or the page receives no further events.
void PageEvents::batch_done(const std::string& page) {
  std::lock_guard lock(mu_);
  if (Page* p = find(page)) {
    p->in_flight = false;
    wake_if_due(page, *p);
  }
}

}  // namespace corvel::shell
