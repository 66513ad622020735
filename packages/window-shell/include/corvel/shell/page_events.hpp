#pragma once

// Native-to-page events for every page of the application, without any GTK type: what a
// backend needs is a way to be woken for a page and a way to evaluate one script in it.
//
// Emitters on any thread append to the queue of each page that listens to the name; when a
// page has something queued and no batch under way, the backend's wake function is called
// and the backend, on its loop, asks `next_batch` for the script that delivers everything
// queued (up to the batch cap) and evaluates it. The next batch leaves only after the
// backend has reported the previous one run (`batch_done`), so a page that falls behind sees
// ever larger batches instead of an ever longer line of evaluations. Producers that may wait
// are held while the queues together are over the waiting mark.
//
// Thread-safe. The thread that makes the hub is the loop's: it never waits for room.

#include <corvel/shell/event_queue.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace corvel::shell {

struct PageEventLimits {
  std::size_t queued = kMaxQueuedBytes;  // per page: beyond it events are dropped
  std::size_t wait_above = kWaitAbove;   // all pages: producers that may wait are held
  std::size_t batch = kMaxBatchBytes;    // script bytes one delivery takes, about
};

class PageEvents {
 public:
  // Called with the hub's lock held, from whichever thread queued the event: it must only
  // arrange for `next_batch(page)` to run on the loop soon (an idle source, a posted task).
  using WakeFn = std::function<void(const std::string& page)>;

  explicit PageEvents(WakeFn wake, PageEventLimits limits = {});
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  void add_page(const std::string& page);
  // Its queue goes with it, and with that what held producers waited for.
  void remove_page(const std::string& page);
  // A newly committed document: no listeners, nothing of the old document's delivered.
  void page_committed(const std::string& page);

  // The page's `listen`/`unlisten` calls, counted: a name stays listened while any listener
  // of it remains.
  void listen(const std::string& page, const std::string& event);
  void unlisten(const std::string& page, const std::string& event);
  bool listens(const std::string& page, const std::string& event) const;

  // Queues a serialised payload for every page that listens (only `target` when given).
  // With a `replaces` key an undelivered event of the same name and key is dropped in
  // favour of this one. Fails only for an invalid event name; a page without room drops
  // the event with one warning per overflow.
  std::expected<void, std::string> emit(std::string_view target, std::string_view event, std::string text,
                                        std::string_view replaces = {});
  // Queues a byte stream's chunk for every listening page, joined to the stream's newest
  // undelivered event where it can be (EventQueue::push_bytes).
  std::expected<void, std::string> emit_bytes(std::string_view event, std::string_view head,
                                              std::span<const std::uint8_t> bytes, std::string_view tail,
                                              std::string_view skip_tail);

  bool has_room() const;
  // Holds the caller while the queues are over the waiting mark, unless it is the loop's
  // thread (which is what drains them) or the hub is closing.
  void wait_for_room();
  // The application is going: no producer waits any more.
  void close();

  // The script that delivers the page's next batch, or nothing when it has nothing queued
  // or its previous batch has not been reported run. Marks the batch under way.
  std::optional<std::string> next_batch(const std::string& page);
  // The page has run (or dropped, reloading) the batch under way.
  void batch_done(const std::string& page);

 private:
  struct Page {
    explicit Page(std::size_t limit) : queue(limit) {}
    EventQueue queue;
    bool wake_pending = false;
    bool in_flight = false;
    std::unordered_map<std::string, int> listened;
  };
  Page* find(const std::string& page);
  const Page* find(const std::string& page) const;
  void wake_if_due(const std::string& label, Page& p);
  std::size_t total_bytes() const;
  void note_pushed(const Page& p, bool pushed, const std::string& label) const;

  WakeFn wake_;
  PageEventLimits limits_;
  std::thread::id loop_thread_ = std::this_thread::get_id();
  mutable std::mutex mu_;
  std::condition_variable room_cv_;  // a queue shrank or went, or closing
  std::map<std::string, Page, std::less<>> pages_;
  bool closing_ = false;
};

}  // namespace corvel::shell
