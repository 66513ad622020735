#pragma once

// The three concurrency primitives the system is built on: a bounded channel with
// back-pressure, an unbounded queue, and a broadcast ring that reports lag. All are
// blocking (mutex + condition variable) and safe for any number of threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::core {

enum class TrySendError { Full, Closed };
enum class RecvStatus { Item, Timeout, Closed, Woken };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable can_recv;
  std::condition_variable can_send;
  std::deque<T> items;
  std::size_t capacity;  // 0 means unbounded
  // With a weight, the bytes the queued items hold bound it too (see bounded_channel).
  std::size_t max_bytes = 0;
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t bytes = 0;
  std::size_t senders = 0;
  std::size_t send_waiters = 0;  // senders asleep until there is room
  bool receiver_alive = true;
  bool woken = false;  // set by a Waker, cleared by the receive it interrupts

  explicit ChannelState(std::size_t cap, std::size_t max_b = 0, std::size_t (*w)(const T&) = nullptr)
      : capacity(cap), max_bytes(w ? max_b : 0), weigh(w) {}
  bool full() const { return capacity != 0 && (items.size() >= capacity || (max_bytes != 0 && bytes >= max_bytes)); }
  // Whether a receive should wake a sender waiting for room: only once the queue is down to
  // half its bounds, so a sender that waits is woken once for a run of items rather than for
  // every one taken (each wake-up costs more than the item), and finds room for that run.
  bool room_for_waiters() const {
    return send_waiters != 0 &&
           (capacity == 0 || (items.size() <= capacity / 2 && (max_bytes == 0 || bytes <= max_bytes / 2)));
  }
  // Waits on can_send until `ready`, counted among the waiting senders.
  template <typename Lock, typename Pred>
  void wait_for_room(Lock& lk, Pred ready) {
    ++send_waiters;
    can_send.wait(lk, ready);
    --send_waiters;
  }
  template <typename Lock, typename TimePoint, typename Pred>
  bool wait_for_room_until(Lock& lk, TimePoint deadline, Pred ready) {
    ++send_waiters;
    const bool ok = can_send.wait_until(lk, deadline, ready);
    --send_waiters;
    return ok;
  }

  // Caller holds mu for these three.
  void push(T&& item) {
    if (weigh) bytes += weigh(item);
    items.push_back(std::move(item));
  }
  T take_front() {
    T item = std::move(items.front());
    items.pop_front();
    if (weigh) bytes -= weigh(item);
    return item;
  }
  void clear() {
    items.clear();
    bytes = 0;
  }

  template <typename Pred>
  std::size_t retract_if(Pred& pred) {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu);
      n = std::erase_if(items, pred);
      if (n > 0 && weigh) {
        bytes = 0;
        for (const auto& item : items) bytes += weigh(item);
      }
    }
    if (n > 0) can_send.notify_all();
    return n;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// Takes back queued items that the receiver has not got yet, without counting as a sender:
// for a party beside the senders that learns those items are no longer wanted.
template <typename T>
class Retractor {
 public:
  Retractor() = default;
  explicit Retractor(std::weak_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  // The queued items `pred` matches go; the rest keep their order. Returns how many went;
  // senders waiting for room are woken.
  template <typename Pred>
  std::size_t retract_if(Pred pred) const {
    auto s = s_.lock();
    return s ? s->retract_if(pred) : 0;
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

// Interrupts the receiver's current (or next) wait without sending an item and without
// counting as a sender: lets another source share a receiver's sleep.
template <typename T>
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::weak_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void wake() const {
    auto s = s_.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      s->woken = true;
    }
    s->can_recv.notify_all();
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

// Sending half. Copyable: every copy counts as a sender; the receiver sees the end once
// all of them are gone and the queue is drained.
template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->senders;
    }
    s_->can_recv.notify_all();
    s_.reset();
  }

  // Never waits. Full only for a bounded channel.
  std::optional<TrySendError> try_send(T item) {
    std::unique_lock lk(s_->mu);
    if (!s_->receiver_alive) return TrySendError::Closed;
    if (s_->full()) return TrySendError::Full;
    s_->push(std::move(item));
    lk.unlock();
    s_->can_recv.notify_one();
    return std::nullopt;
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  bool send(T item) {
    std::unique_lock lk(s_->mu);
    s_->wait_for_room(lk, [&] { return !s_->receiver_alive || !s_->full(); });
    if (!s_->receiver_alive) return false;
    s_->push(std::move(item));
    lk.unlock();
    s_->can_recv.notify_one();
    return true;
  }

  // As send, but leaves a waiting receiver asleep: for a sender that hands over a run of
  // items and then calls `wake` once, instead of waking the receiver for every one. The
  // receiver is still woken before this waits for room, and when the item fills the channel.
  bool send_deferred(T item) {
    std::unique_lock lk(s_->mu);
    if (s_->receiver_alive && s_->full()) s_->can_recv.notify_one();
    s_->wait_for_room(lk, [&] { return !s_->receiver_alive || !s_->full(); });
    if (!s_->receiver_alive) return false;
    s_->push(std::move(item));
    const bool filled = s_->full();
    lk.unlock();
    if (filled) s_->can_recv.notify_one();
    return true;
  }

  // Wakes a receiver waiting for the items `send_deferred` left it.
  void wake() {
    { std::lock_guard lk(s_->mu); }
    s_->can_recv.notify_one();
  }

  // As Retractor::retract_if.
  template <typename Pred>
  std::size_t retract_if(Pred pred) {
    return s_->retract_if(pred);
  }
  Retractor<T> retractor() const { return Retractor<T>(s_); }

  enum class SendStatus { Sent, Timeout, Closed };

  // Waits for room until `deadline`; on Timeout the item is handed back in `item`.
  template <typename Clock, typename Dur>
  SendStatus send_until(T& item, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(s_->mu);
    if (!s_->wait_for_room_until(lk, deadline, [&] { return !s_->receiver_alive || !s_->full(); }))
      return SendStatus::Timeout;
    if (!s_->receiver_alive) return SendStatus::Closed;
    s_->push(std::move(item));
    lk.unlock();
    s_->can_recv.notify_one();
    return SendStatus::Sent;
  }

  // As send_until for a run of items, `items[from..]`: as many go in as there is room for each
  // time there is any, the receiver woken once for each such step rather than for every item.
  // `from` is moved past those sent; Sent once all are in, Timeout (the rest kept) at the
  // deadline.
  template <typename Clock, typename Dur>
  SendStatus send_all_until(std::vector<T>& items, std::size_t& from, std::chrono::time_point<Clock, Dur> deadline) {
    while (from < items.size()) {
      std::unique_lock lk(s_->mu);
      if (!s_->wait_for_room_until(lk, deadline, [&] { return !s_->receiver_alive || !s_->full(); }))
        return SendStatus::Timeout;
      if (!s_->receiver_alive) return SendStatus::Closed;
      while (from < items.size() && !s_->full()) s_->push(std::move(items[from++]));
      lk.unlock();
      s_->can_recv.notify_one();
    }
    return SendStatus::Sent;
  }

  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Receiving half. Move-only; dropping it makes every send fail with Closed.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next item; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lk(s_->mu);
    s_->can_recv.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop(lk);
  }

  // Waits until `deadline` at most. Woken only when a Waker interrupted the wait.
  template <typename Clock, typename Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lk(s_->mu);
    if (!s_->can_recv.wait_until(lk, deadline, [&] { return ready(); })) return RecvStatus::Timeout;
    return finish_wait(lk, out);
  }

  // Waits without a deadline for an item, the end, or a Waker.
  RecvStatus recv_or_wake(std::optional<T>& out) {
    std::unique_lock lk(s_->mu);
    s_->can_recv.wait(lk, [&] { return ready(); });
    return finish_wait(lk, out);
  }

  Waker<T> waker() const { return Waker<T>(s_); }

  // Never waits; nullopt when nothing is queued (check `is_finished` for the end).
  std::optional<T> try_recv() {
    std::unique_lock lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return pop(lk);
  }

  bool is_finished() const {
    std::lock_guard lk(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  // Whether a sender would wait for room now (by the count or by the bytes queued).
  bool full() const {
    std::lock_guard lk(s_->mu);
    return s_->full();
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      s_->clear();
    }
    s_->can_send.notify_all();
    s_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  bool ready() const { return !s_->items.empty() || s_->senders == 0 || s_->woken; }
  RecvStatus finish_wait(std::unique_lock<std::mutex>& lk, std::optional<T>& out) {
    bool woken = std::exchange(s_->woken, false);
    out = pop(lk);
    if (out) return RecvStatus::Item;
    return woken ? RecvStatus::Woken : RecvStatus::Closed;
  }

  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (s_->items.empty()) return std::nullopt;
    T item = s_->take_front();
    const bool wake_sender = s_->room_for_waiters();
    lk.unlock();
    if (wake_sender) s_->can_send.notify_one();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` items (capacity >= 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` items, and no more once the items it holds weigh
// `max_bytes` or more by `weigh`: for items whose size varies by orders of magnitude, where a
// count alone would let a few hundred large ones hold gigabytes. An item heavier than the
// bound still goes in, as soon as the items before it weigh less than the bound.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity, std::size_t max_bytes,
                                                  std::size_t (*weigh)(const T&)) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, max_bytes, weigh);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a bound: `try_send` never reports Full and `send` never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------
// Broadcast ring: every receiver sees every item sent after it subscribed, unless it falls
// behind by more than `capacity` items or, with a byte bound, by more than `max_bytes` of
// items (each item counted once, however many receivers share it); then its next receive
// reports how many it missed and continues with the oldest item still held. An item is
// released as soon as every receiver has taken it, so a ring whose receivers keep up holds
// nothing. `send` never waits; `send_waiting` first gives a receiver that would lose an item
// some time to catch up (flow control for slow but live receivers), and lets one that does
// not catch up lag until it has.

namespace detail {
struct BroadcastSlot {
  std::uint64_t pos = 0;  // sequence number of the receiver's next item
  bool excused = false;   // did not catch up in time: senders stop waiting for it
  // Excused from the start, and catching up does not end it: only `end_probation` does. For
  // a receiver whose reader is known to stall, so that senders never wait for it first.
  bool probation = false;
  bool waited_for = false;  // a sender has waited for it since it was last caught up
  std::uint64_t id = 0;     // tells a slot from a later one at the same address
  // Runs under the lock when this receiver is told it lagged, with its old and new position.
  std::function<void(std::uint64_t, std::uint64_t)> on_lag;
  // Runs under the lock with true when a sender first waits for this receiver, and with
  // false when it has caught up again after that.
  std::function<void(bool)> on_held;
};

template <typename T>
struct BroadcastEntry {
  T item;
  std::size_t bytes = 0;
  std::size_t remaining = 0;  // receivers that have not taken it yet
};

template <typename T>
struct BroadcastState {
  std::mutex mu;
  std::condition_variable cv;        // receivers wait for items
  std::condition_variable space_cv;  // waiting senders wait for slow receivers
  std::vector<std::optional<BroadcastEntry<T>>> ring;
  std::uint64_t oldest = 0;    // sequence number of the oldest item still held
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  std::size_t held_bytes = 0;
  std::size_t max_bytes = 0;  // 0: only the item count bounds the ring
  std::function<std::size_t(const T&)> weigh;
  // Runs under the lock for every item as it leaves the ring, in order, taken or not.
  std::function<void(const T&, std::uint64_t)> on_drop;
  std::list<BroadcastSlot> slots;  // one per receiver
  std::uint64_t next_slot_id = 1;
  std::size_t senders = 0;
  std::size_t space_waiters = 0;
  // For each waiting sender, the position every receiver that is waited for must reach
  // before its item can go in (as it last looked; it only grows).
  std::multiset<std::uint64_t> space_from;
  BroadcastState(std::size_t cap, std::size_t bytes, std::function<std::size_t(const T&)> w,
                 std::function<void(const T&, std::uint64_t)> d)
      : ring(cap == 0 ? 1 : cap), max_bytes(bytes), weigh(std::move(w)), on_drop(std::move(d)) {}

  // Caller holds mu for all of these.
  BroadcastEntry<T>& at(std::uint64_t seq) { return *ring[seq % ring.size()]; }
  std::size_t weight(const T& item) const { return weigh ? weigh(item) : 0; }

  // The oldest item that can stay once an item of `bytes` is added: everything before it
  // has to go. A single item above the byte bound still fits, alone.
  std::uint64_t keep_from(std::size_t bytes) {
    std::uint64_t from = oldest;
    std::size_t held = held_bytes;
    while (from < next_seq && (next_seq - from >= ring.size() || (max_bytes != 0 && held + bytes > max_bytes))) {
      held -= at(from).bytes;
      ++from;
    }
    return from;
  }
  bool holds_up(const BroadcastSlot& s, std::uint64_t from) const { return !s.excused && s.pos < from; }
  bool any_holds_up(std::uint64_t from) const {
    for (const auto& s : slots)
      if (holds_up(s, from)) return true;
    return false;
  }
  // The position of the receiver furthest behind (next_seq with none).
  std::uint64_t lowest_pos() const {
    std::uint64_t low = next_seq;
    for (const auto& s : slots) low = std::min(low, s.pos);
    return low;
  }
  void drop_front() {
    if (on_drop) on_drop(at(oldest).item, oldest);
    held_bytes -= at(oldest).bytes;
    ring[oldest % ring.size()].reset();
    ++oldest;
  }
  // Whether a receiver that has just moved on from `was` may have let a waiting sender go
  // on: it was holding one up, and no receiver that is waited for is now behind what the
  // least demanding one needs. Receivers ahead of every waiter, which take most items, do
  // not wake the waiting senders (dozens of them, all queued on this lock) for nothing.
  bool frees_a_waiter(std::uint64_t was) const {
    if (space_from.empty() || was >= *space_from.rbegin()) return false;
    const std::uint64_t need = *space_from.begin();
    for (const auto& s : slots)
      if (!s.excused && s.pos < need) return false;
    return true;
  }
  // Items every receiver has taken go at once; they are always the oldest ones, since a
  // receiver takes items in order and a later subscriber never counts for earlier items.
  void release_taken() {
    while (oldest < next_seq && at(oldest).remaining == 0) drop_front();
  }
};

struct NoHook {
  void operator()() const {}
};
}  // namespace detail

// What a send hook learns of the item it runs for: its sequence number, and (computed when
// asked) the position of the receiver furthest behind; both under the ring's lock.
template <typename T>
class BroadcastPut {
 public:
  BroadcastPut(const detail::BroadcastState<T>& s, std::uint64_t seq) : s_(s), seq_(seq) {}
  std::uint64_t seq() const { return seq_; }
  std::uint64_t lowest_pos() const { return s_.lowest_pos(); }
  // Whether any receiver will see the item (with none it is discarded).
  bool heard() const { return !s_.slots.empty(); }

 private:
  const detail::BroadcastState<T>& s_;
  std::uint64_t seq_;
};

template <typename T>
class BroadcastReceiver;

template <typename T>
class Broadcast {
 public:
  // `weigh` gives an item's size in bytes for `max_bytes` (0: no byte bound). `on_drop` runs
  // under the ring's lock for each item, with its sequence number, as it leaves the ring:
  // state kept beside the ring can then describe where the oldest item held stands.
  explicit Broadcast(std::size_t capacity, std::size_t max_bytes = 0, std::function<std::size_t(const T&)> weigh = {},
                     std::function<void(const T&, std::uint64_t)> on_drop = {})
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, std::move(weigh), std::move(on_drop))) {
    s_->senders = 1;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Returns the number of receivers that will see the item; with none it is discarded.
  // `on_put` runs under the ring's lock at the moment the item takes its place (also when
  // nobody listens), so state kept beside the ring stays in step with what receivers see.
  // The hook may take a BroadcastPut (the item's sequence number) or nothing.
  template <typename Hook = detail::NoHook>
  std::size_t send(T item, Hook&& on_put = {}) {
    std::unique_lock lk(s_->mu);
    run_put_hook(on_put);
    return put(lk, std::move(item));
  }

  // As send, but while a receiver would lose an item to this one, waits for it to catch up
  // for as long as it keeps taking items, never `max_wait` without one taken. A receiver
  // that takes none for that long is stuck: it is excused (it lags, as with `send`) until it
  // has caught up again, so it delays the senders once, not on every item, and every waiting
  // sender stops waiting for it at once. Each receiver is timed by its own progress: one
  // that keeps taking never lends its progress to one that is stuck. A slow receiver is never
  // excused: an item larger than the byte bound waits for every receiver to take everything
  // before it, which one that reads in bursts may take longer than `max_wait` to do.
  template <typename Rep, typename Period, typename Hook = detail::NoHook>
  std::size_t send_waiting(T item, std::chrono::duration<Rep, Period> max_wait, Hook&& on_put = {}) {
    return send_waiting_impl(std::move(item), max_wait, on_put, true);
  }

  // As send_waiting, but leaves waiting receivers asleep (they are woken before any wait for
  // them to catch up): for a sender that puts a run of items, then calls `wake_receivers`.
  template <typename Rep, typename Period, typename Hook = detail::NoHook>
  std::size_t send_waiting_deferred(T item, std::chrono::duration<Rep, Period> max_wait, Hook&& on_put = {}) {
    return send_waiting_impl(std::move(item), max_wait, on_put, false);
  }

  // `on_subscribe` runs under the ring's lock: what it reads of state kept by `on_put`
  // describes exactly the items sent before the new receiver's first one.
  // A receiver on probation (see BroadcastSlot) is excused from its first item on.
  template <typename Hook = detail::NoHook>
  BroadcastReceiver<T> subscribe(Hook&& on_subscribe = {}, bool probation = false);

  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->slots.size();
  }

  // Runs `fn` under the ring's lock, in step with the hooks, without sending anything.
  template <typename Fn>
  void with_lock(Fn&& fn) {
    std::lock_guard lk(s_->mu);
    fn();
  }

  // Items and bytes the ring holds right now.
  std::pair<std::size_t, std::size_t> held() const {
    std::lock_guard lk(s_->mu);
    return {static_cast<std::size_t>(s_->next_seq - s_->oldest), s_->held_bytes};
  }

  // Wakes every waiting receiver so it can look at its own cancel flag (see recv below).
  // Taking the lock first means a receiver between its check and its wait cannot miss this.
  void wake_receivers() {
    { std::lock_guard lk(s_->mu); }
    s_->cv.notify_all();
  }

  // Ends every receiver once it has drained what it can still see.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      if (s_->senders == 0) return;
      s_->senders = 0;
    }
    s_->cv.notify_all();
  }

 private:
  template <typename Hook>
  void run_put_hook(Hook& on_put) {
    if constexpr (std::is_invocable_v<Hook&, const BroadcastPut<T>&>)
      on_put(BroadcastPut<T>(*s_, s_->next_seq));
    else
      on_put();
  }

  template <typename Rep, typename Period, typename Hook>
  std::size_t send_waiting_impl(T item, std::chrono::duration<Rep, Period> max_wait, Hook& on_put, bool wake) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lk(s_->mu);
    const std::size_t bytes = s_->weight(item);
    if (s_->any_holds_up(s_->keep_from(bytes))) {
      // Receivers may be asleep over items put without waking them.
      s_->cv.notify_all();
      ++s_->space_waiters;
      // Each receiver that holds this item up, with where it stood and since when.
      struct Watch {
        std::uint64_t slot, pos;
        Clock::time_point since;
      };
      std::vector<Watch> watched;
      auto need = s_->space_from.end();
      for (;;) {
        const std::uint64_t from = s_->keep_from(bytes);
        if (need == s_->space_from.end() || *need != from) {
          if (need != s_->space_from.end()) s_->space_from.erase(need);
          need = s_->space_from.insert(from);
        }
        const auto now = Clock::now();
        auto wake_at = Clock::time_point::max();
        bool any = false, excused = false;
        for (auto& slot : s_->slots) {
          if (!s_->holds_up(slot, from)) continue;
          any = true;
          if (!std::exchange(slot.waited_for, true) && slot.on_held) slot.on_held(true);
          auto w = std::find_if(watched.begin(), watched.end(), [&](const Watch& x) { return x.slot == slot.id; });
          if (w == watched.end()) w = watched.insert(watched.end(), Watch{slot.id, slot.pos, now});
          if (w->pos != slot.pos) *w = Watch{slot.id, slot.pos, now};
          const auto stuck_at = w->since + max_wait;
          if (now >= stuck_at) {
            slot.excused = true;
            excused = true;
          } else {
            wake_at = std::min(wake_at, stuck_at);
          }
        }
        if (excused) s_->space_cv.notify_all();  // other senders waiting for it go on too
        if (!any) break;
        if (!excused) s_->space_cv.wait_until(lk, wake_at);
      }
      s_->space_from.erase(need);
      --s_->space_waiters;
    }
    run_put_hook(on_put);
    return put(lk, std::move(item), wake);
  }

  std::size_t put(std::unique_lock<std::mutex>& lk, T item, bool wake = true) {
    if (s_->slots.empty()) return 0;
    const std::size_t bytes = s_->weight(item);
    const std::uint64_t from = s_->keep_from(bytes);
    while (s_->oldest < from) s_->drop_front();
    const std::size_t n = s_->slots.size();
    s_->ring[s_->next_seq % s_->ring.size()] = detail::BroadcastEntry<T>{std::move(item), bytes, n};
    s_->held_bytes += bytes;
    ++s_->next_seq;
    lk.unlock();
    if (wake) s_->cv.notify_all();
    return n;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
};

struct Lagged {
  std::uint64_t missed;
};

template <typename T>
class BroadcastReceiver {
 public:
  // An item, a lag report, or nothing (closed).
  using Result = std::variant<std::monostate, T, Lagged>;

  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::list<detail::BroadcastSlot>::iterator slot)
      : s_(std::move(s)), slot_(slot) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), slot_(o.slot_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    detach();
    s_ = std::move(o.s_);
    slot_ = o.slot_;
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  Result recv() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return slot_->pos < s_->next_seq || s_->senders == 0; });
    return take();
  }

  // As recv, but also returns nothing once `cancel` is set and the sender has called
  // `wake_receivers`: lets another thread stop a receiver that is waiting.
  Result recv(const std::atomic<bool>& cancel) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return cancel.load() || slot_->pos < s_->next_seq || s_->senders == 0; });
    if (cancel.load()) return std::monostate{};
    return take();
  }

  // `fn` runs under the ring's lock whenever this receiver is told it lagged, with its old
  // position and the one it goes on from: what it does there is in step with the senders'
  // hooks and the ring's `on_drop`.
  void on_lag(std::function<void(std::uint64_t from, std::uint64_t to)> fn) {
    std::lock_guard lk(s_->mu);
    slot_->on_lag = std::move(fn);
  }

  // Whether senders stop waiting for this receiver.
  bool excused() const {
    std::lock_guard lk(s_->mu);
    return slot_->excused;
  }
  // See BroadcastSlot::on_held.
  void on_held(std::function<void(bool held)> fn) {
    std::lock_guard lk(s_->mu);
    slot_->on_held = std::move(fn);
  }

  bool on_probation() const {
    std::lock_guard lk(s_->mu);
    return slot_->probation;
  }
  // The reader is known to read again: once caught up, senders wait for it as for any other.
  void end_probation() {
    std::lock_guard lk(s_->mu);
    slot_->probation = false;
    if (slot_->pos == s_->next_seq) slot_->excused = false;
  }

  // Waits until `deadline`; an empty std::optional means timed out.
  template <typename Clock, typename Dur>
  std::optional<Result> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(lk, deadline, [&] { return slot_->pos < s_->next_seq || s_->senders == 0; }))
      return std::nullopt;
    return take();
  }

  // Never waits: appends what is ready to `out`, in order, under one hold of the lock, up to
  // `max_items` items and until they weigh `max_bytes` (one at least); a lag report ends the
  // run. A sender waiting for this receiver is woken once for the run, not for each item.
  // Returns how many results were appended (none when nothing is ready or at the end).
  std::size_t take_ready(std::vector<Result>& out, std::size_t max_items, std::size_t max_bytes) {
    std::unique_lock lk(s_->mu);
    const std::uint64_t first = slot_->pos;
    std::size_t n = 0, bytes = 0;
    while (n < max_items && bytes < max_bytes && slot_->pos < s_->next_seq) {
      if (slot_->pos >= s_->oldest) bytes += s_->at(slot_->pos).bytes;
      out.push_back(take(false));
      ++n;
      if (std::holds_alternative<Lagged>(out.back())) break;
    }
    if (n != 0 && s_->space_waiters && s_->frees_a_waiter(first)) s_->space_cv.notify_all();
    return n;
  }

 private:
  // Caller holds the lock. Without `notify`, the caller wakes waiting senders itself.
  Result take(bool notify = true) {
    auto& pos = slot_->pos;
    if (pos >= s_->next_seq) return std::monostate{};
    if (pos < s_->oldest) {
      std::uint64_t missed = s_->oldest - pos;
      const std::uint64_t from = pos;
      pos = s_->oldest;
      if (slot_->on_lag) slot_->on_lag(from, pos);
      if (notify && s_->space_waiters && s_->frees_a_waiter(from)) s_->space_cv.notify_all();
      return Lagged{missed};
    }
    auto& entry = s_->at(pos);
    // The last receiver takes the item itself instead of a copy.
    T item = --entry.remaining == 0 ? std::move(entry.item) : entry.item;
    const std::uint64_t was = pos++;
    s_->release_taken();
    if (pos == s_->next_seq) {
      if (std::exchange(slot_->waited_for, false) && slot_->on_held) slot_->on_held(false);
      if (!slot_->probation) slot_->excused = false;  // caught up: worth waiting for again
    }
    // A waiting sender also wakes at its own deadline to see who made progress meanwhile.
    if (notify && s_->space_waiters && s_->frees_a_waiter(was)) s_->space_cv.notify_all();
    return item;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      for (std::uint64_t seq = std::max(slot_->pos, s_->oldest); seq < s_->next_seq; ++seq) --s_->at(seq).remaining;
      s_->release_taken();
      s_->slots.erase(slot_);
    }
    s_->space_cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::list<detail::BroadcastSlot>::iterator slot_{};
};

template <typename T>
template <typename Hook>
BroadcastReceiver<T> Broadcast<T>::subscribe(Hook&& on_subscribe, bool probation) {
  std::lock_guard lk(s_->mu);
  on_subscribe();
  detail::BroadcastSlot slot;
  slot.pos = s_->next_seq;
  slot.excused = probation;
  slot.probation = probation;
  slot.id = s_->next_slot_id++;
  s_->slots.push_back(std::move(slot));
  return BroadcastReceiver<T>(s_, std::prev(s_->slots.end()));
}

}  // namespace corvel::core
