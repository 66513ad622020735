#include <corvel/base/channel.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace corvel::core;
using namespace std::chrono_literals;

TEST(BoundedChannel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), TrySendError::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_FALSE(tx.try_send(3));
  rx.close();
  EXPECT_EQ(tx.try_send(4), TrySendError::Closed);
  EXPECT_FALSE(tx.send(5));
}

TEST(BoundedChannel, SendWaitsForRoomAndRecvEndsAfterLastSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_FALSE(tx.try_send(0));
  std::atomic<bool> sent{false};
  std::thread t([&, tx2 = tx]() mutable {
    tx2.send(1);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);  // the stimulus: time in which a send that did not wait would end
  EXPECT_FALSE(sent.load());          // no room yet
  EXPECT_EQ(rx.recv(), 0);
  t.join();
  EXPECT_TRUE(sent.load());
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);             // queued items first
  EXPECT_EQ(rx.recv(), std::nullopt);  // then the end
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10ms, out), RecvStatus::Closed);
}

TEST(BoundedChannel, RetractKeepsTheOrderOfTheRestAndMakesRoomForAWaitingSender) {
  auto [tx, rx] = bounded_channel<int>(4);
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(tx.try_send(i));
  std::thread t([tx2 = tx]() mutable { tx2.send(5); });
  EXPECT_EQ(tx.retract_if([](int v) { return v % 2 == 0; }), 2u);
  t.join();  // woken by the room the retract made
  EXPECT_EQ(tx.retract_if([](int v) { return v > 100; }), 0u);
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 3, 5}));
}

// With a weight, the bytes queued bound the channel as well as the count; an item heavier
// than the bound goes in once the ones before it weigh less; taking and retracting free room.
TEST(BoundedChannel, ByteBoundHoldsBackSendersUntilTheQueuedBytesFall) {
  auto [tx, rx] = bounded_channel<std::string>(
      8, 10, +[](const std::string& s) { return s.size(); });
  EXPECT_FALSE(tx.try_send("aaaa"));
  EXPECT_FALSE(tx.try_send("bbbbb"));
  EXPECT_FALSE(rx.full());
  EXPECT_FALSE(tx.try_send(std::string(100, 'c')));  // 9 bytes before it: under the bound
  EXPECT_TRUE(rx.full());
  EXPECT_EQ(tx.try_send("d"), TrySendError::Full);  // three items of eight, but 109 bytes
  EXPECT_EQ(rx.recv(), "aaaa");
  EXPECT_EQ(tx.try_send("d"), TrySendError::Full);  // 105 bytes still
  EXPECT_EQ(tx.retract_if([](const std::string& s) { return s.size() == 100; }), 1u);
  EXPECT_FALSE(rx.full());  // 5 bytes
  EXPECT_FALSE(tx.try_send("dd"));
  EXPECT_EQ(rx.recv(), "bbbbb");
  EXPECT_EQ(rx.recv(), "dd");
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(tx.try_send(""));  // the count still bounds it
  EXPECT_EQ(tx.try_send(""), TrySendError::Full);
}

TEST(BoundedChannel, ReceiverGoneWakesBlockedSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_FALSE(tx.try_send(0));
  std::thread t([&] { EXPECT_FALSE(tx.send(1)); });
  std::this_thread::sleep_for(20ms);  // the stimulus: time for the send to block; nothing marks that it has
  rx.close();
  t.join();
}

TEST(BoundedChannel, ConcurrentProducersKeepPerProducerOrder) {
  constexpr int kProducers = 4, kItems = 20000;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx2 = tx]() mutable {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx2.send({p, i}));
    });
  tx.reset();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]);
    ++next[item->first];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kItems);
}

TEST(UnboundedChannel, NeverFullAndDrainsAfterSendersGo) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(tx.try_send(i));
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), out), RecvStatus::Item);
  EXPECT_EQ(out, 0);
  tx.reset();
  int n = 1;
  while (auto v = rx.recv()) EXPECT_EQ(*v, n++);
  EXPECT_EQ(n, 10000);
}

TEST(Broadcast, EveryReceiverSeesEveryItemAndLagIsReported) {
  Broadcast<int> bus(4);
  EXPECT_EQ(bus.send(-1), 0u);  // nobody listening: discarded
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bus.send(i), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<int>(a.recv()), i);
  for (int i = 3; i < 10; ++i) bus.send(i);
  // a read 3 items earlier and b none: the ring holds only the last four (6..9).
  auto lag_a = a.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag_a));
  EXPECT_EQ(std::get<Lagged>(lag_a).missed, 3u);
  auto lag_b = b.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag_b));
  EXPECT_EQ(std::get<Lagged>(lag_b).missed, 6u);
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(std::get<int>(a.recv()), i);
    EXPECT_EQ(std::get<int>(b.recv()), i);
  }
  EXPECT_FALSE(a.recv_until(std::chrono::steady_clock::now() + 5ms));
  bus.close();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(a.recv()));
}

// A slow but live receiver holds a waiting sender and loses nothing; a stuck one holds it
// once for the wait, then lags while the others go on at full speed.
TEST(Broadcast, WaitingSendHoldsForSlowReceiversAndExcusesStuckOnes) {
  Broadcast<int> bus(8);
  auto slow = bus.subscribe();
  std::vector<int> got;
  std::thread reader([&] {
    for (;;) {
      auto r = slow.recv();
      if (std::holds_alternative<std::monostate>(r)) return;
      ASSERT_TRUE(std::holds_alternative<int>(r)) << "the slow receiver lagged";
      got.push_back(std::get<int>(r));
      if (got.size() % 50 == 0) std::this_thread::sleep_for(2ms);  // the stimulus: a slow receiver
    }
  });
  for (int i = 0; i < 2000; ++i) bus.send_waiting(i, 10s);
  bus.close();
  reader.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);

  Broadcast<int> bus2(4);
  auto stuck = bus2.subscribe();
  auto live = bus2.subscribe();
  auto t0 = std::chrono::steady_clock::now();
  int seen = 0;
  for (int i = 0; i < 100; ++i) {
    bus2.send_waiting(i, 100ms);
    EXPECT_EQ(std::get<int>(live.recv()), i);
    ++seen;
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(seen, 100);
  EXPECT_GE(waited, 100ms);  // the one wait for the stuck receiver
  EXPECT_LT(waited, 5s) << "a stuck receiver must not hold every send";
  auto lag = stuck.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
  EXPECT_EQ(std::get<Lagged>(lag).missed, 96u);
}

TEST(Broadcast, ConcurrentSendersAndReceivers) {
  constexpr int kItems = 20000;
  Broadcast<int> bus(4096);
  std::vector<BroadcastReceiver<int>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(bus.subscribe());
  std::vector<std::thread> readers;
  std::atomic<std::uint64_t> accounted{0};
  for (auto& rx : rxs)
    readers.emplace_back([&rx, &accounted] {
      for (;;) {
        auto r = rx.recv();
        if (std::holds_alternative<std::monostate>(r)) return;
        if (auto* l = std::get_if<Lagged>(&r))
          accounted += l->missed;
        else
          accounted += 1;
      }
    });
  std::thread s1([&] {
    for (int i = 0; i < kItems; ++i) bus.send(i);
  });
  std::thread s2([&] {
    for (int i = 0; i < kItems; ++i) bus.send(i);
  });
  s1.join();
  s2.join();
  bus.close();
  for (auto& t : readers) t.join();
  // Every item is either received or counted as missed, by every receiver.
  EXPECT_EQ(accounted.load(), 3u * 2 * kItems);
}

// The ring holds only what some receiver has yet to take, bounded by bytes as well as by
// count, each item counted once however many receivers share it.
TEST(Broadcast, HoldsOnlyUntakenItemsWithinItsByteBound) {
  using Item = std::string;
  Broadcast<Item> bus(100, 1000, [](const Item& s) { return s.size(); });
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  for (int i = 0; i < 3; ++i) bus.send(Item(300, char('a' + i)));
  EXPECT_EQ(bus.held(), (std::pair<std::size_t, std::size_t>{3, 900}));  // shared, counted once
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<Item>(a.recv())[0], char('a' + i));
  EXPECT_EQ(bus.held().first, 3u) << "b has not taken them yet";
  EXPECT_EQ(std::get<Item>(b.recv())[0], 'a');
  EXPECT_EQ(bus.held(), (std::pair<std::size_t, std::size_t>{2, 600}));

  // Two more items would make 1200 bytes: the oldest go, and b, still behind, lags.
  bus.send(Item(300, 'd'));
  bus.send(Item(300, 'e'));
  EXPECT_LE(bus.held().second, 1000u);
  auto lag = b.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
  EXPECT_EQ(std::get<Lagged>(lag).missed, 1u);
  EXPECT_EQ(std::get<Item>(b.recv())[0], 'c');

  // A receiver that goes away lets go of what it had not taken.
  { auto gone = std::move(a); }
  for (char want : {'d', 'e'}) EXPECT_EQ(std::get<Item>(b.recv())[0], want);
  EXPECT_EQ(bus.held(), (std::pair<std::size_t, std::size_t>{0, 0}));

  // One item larger than the bound still goes through, alone.
  bus.send(Item(5000, 'f'));
  EXPECT_EQ(bus.held().first, 1u);
  EXPECT_EQ(std::get<Item>(b.recv()).size(), 5000u);
}

// A waiting send holds for a receiver that would lose bytes, not only one a whole ring of
// items behind; the send hook runs once per item, in order, under the ring's lock.
TEST(Broadcast, ByteBoundHoldsWaitingSendersForSlowReceivers) {
  Broadcast<int> bus(1000, 4, [](const int&) { return std::size_t{1}; });
  auto slow = bus.subscribe();
  int hooked = 0;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) bus.send_waiting(i, 10s, [&] { EXPECT_EQ(hooked++, i); });
  });
  for (int taken = 0; taken < 200; ++taken) {
    auto r = slow.recv();
    ASSERT_TRUE(std::holds_alternative<int>(r)) << "a slow but live receiver lagged";
    EXPECT_EQ(std::get<int>(r), taken);
    if (taken % 20 == 0) std::this_thread::sleep_for(2ms);  // the stimulus: a slow receiver
  }
  sender.join();
  EXPECT_LE(bus.held().second, 4u);
}

// An item larger than the byte bound waits for the receiver to take everything before it. A
// receiver that takes items in bursts, with pauses each shorter than the wait but together
// longer, is slow, not stuck: it loses nothing.
TEST(Broadcast, AnItemOverTheByteBoundWaitsForAReceiverThatKeepsTaking) {
  Broadcast<int> bus(1000, 10, [](const int& v) { return std::size_t(v < 0 ? 100 : 1); });
  auto bursty = bus.subscribe();
  for (int i = 0; i < 10; ++i) bus.send(i);
  std::thread sender([&] { bus.send_waiting(-1, 100ms); });
  std::vector<int> got;
  for (int i = 0; i < 11; ++i) {
    if (i < 10) std::this_thread::sleep_for(40ms);  // the stimulus: 400 ms to take what 100 ms allows
    auto r = bursty.recv();
    ASSERT_TRUE(std::holds_alternative<int>(r)) << "a receiver that kept taking items lagged";
    got.push_back(std::get<int>(r));
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1}));
}

// Items handed over without waking the receiver: a receiver asleep over them is woken by
// `wake`, by the item that fills the channel, and before the sender waits for room, so a
// sender that never calls `wake` still cannot stall against a sleeping receiver.
TEST(BoundedChannel, DeferredSendsReachASleepingReceiver) {
  auto [tx, rx] = bounded_channel<int>(4);
  std::atomic<int> received{0};
  std::thread reader([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv()) {
      EXPECT_EQ(*v, received.load());
      ++received;
    }
  });
  auto wait_for = [&](int n) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         received.load() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    return received.load() >= n;
  };
  ASSERT_TRUE(tx.send_deferred(0));
  tx.wake();
  ASSERT_TRUE(wait_for(1));
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(tx.send_deferred(i));  // never woken by hand
  ASSERT_TRUE(wait_for(1000 - 3)) << "only what has not filled the channel may still wait";
  tx.reset();
  reader.join();
  EXPECT_EQ(received.load(), 1001);
}

// The same for the broadcast: a receiver asleep over deferred items is woken before a
// waiting sender holds for it, so it keeps up instead of lagging.
TEST(Broadcast, DeferredSendsNeitherLoseNorLagASleepingReceiver) {
  Broadcast<int> bus(8);
  auto rx = bus.subscribe();
  std::vector<int> got;
  std::thread reader([&] {
    for (;;) {
      auto r = rx.recv();
      if (std::holds_alternative<std::monostate>(r)) return;
      ASSERT_TRUE(std::holds_alternative<int>(r)) << "the receiver lagged";
      got.push_back(std::get<int>(r));
    }
  });
  for (int i = 0; i < 2000; ++i) bus.send_waiting_deferred(i, 10s);
  bus.wake_receivers();
  bus.close();
  reader.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
}

// A receiver on probation is never waited for, even once caught up, until its probation
// ends; the ring reports each item as it leaves, and a lagging receiver's hook learns where
// it was and where it goes on, under the ring's lock.
TEST(Broadcast, ProbationAndTheHooksBesideTheRing) {
  std::vector<std::uint64_t> dropped;
  Broadcast<int> bus(2, 0, {}, [&](const int&, std::uint64_t seq) { dropped.push_back(seq); });
  auto rx = bus.subscribe({}, /*probation=*/true);
  std::pair<std::uint64_t, std::uint64_t> lag{};
  rx.on_lag([&](std::uint64_t from, std::uint64_t to) { lag = {from, to}; });
  for (int i = 0; i < 5; ++i) bus.send_waiting(i, 10s);  // would wait 10 s for a receiver not on probation
  EXPECT_EQ(dropped, (std::vector<std::uint64_t>{0, 1, 2}));
  auto r = rx.recv();
  ASSERT_TRUE(std::holds_alternative<Lagged>(r));
  EXPECT_EQ(std::get<Lagged>(r).missed, 3u);
  EXPECT_EQ(lag, (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  EXPECT_EQ(std::get<int>(rx.recv()), 3);
  EXPECT_EQ(std::get<int>(rx.recv()), 4);
  EXPECT_EQ(dropped, (std::vector<std::uint64_t>{0, 1, 2, 3, 4})) << "taken by every receiver: let go";
  EXPECT_TRUE(rx.excused()) << "caught up, but still on probation";

  rx.end_probation();
  EXPECT_FALSE(rx.excused());
  bus.send(5);
  bus.send(6);
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the stimulus: a receiver a little late
    EXPECT_EQ(std::get<int>(rx.recv()), 5);
  });
  bus.send_waiting(7, 10s);  // waits for the receiver instead of letting it lag
  reader.join();
  EXPECT_EQ(std::get<int>(rx.recv()), 6);
  EXPECT_EQ(std::get<int>(rx.recv()), 7);
}

// Runs handed over at once, longer than the channel holds, against a receiver that takes one
// item at a time and sleeps between runs: every item arrives once, in order, whatever the
// capacity and byte bound, and a sender left waiting for room is always woken again (a
// receiver wakes it only once the queue is down to half, so a missed wake-up would hang).
TEST(BoundedChannel, RunsLongerThanTheChannelArriveWholeAndInOrder) {
  struct Case {
    std::size_t capacity, max_bytes, run;
  };
  for (const Case c : {Case{1, 0, 5}, Case{2, 0, 7}, Case{4, 0, 3}, Case{32, 0, 8}, Case{32, 40, 9}, Case{3, 1, 4}}) {
    auto [tx, rx] = bounded_channel<std::vector<char>>(c.capacity, c.max_bytes,
                                                       [](const std::vector<char>& v) { return v.size(); });
    constexpr int kItems = 2000;
    std::thread reader([&, rx = std::move(rx)]() mutable {
      int next = 0;
      while (auto v = rx.recv()) {
        ASSERT_EQ(v->size(), static_cast<std::size_t>(next % 7 + 1)) << "capacity " << c.capacity;
        ASSERT_EQ((*v)[0], static_cast<char>(next % 100));
        if (++next % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      EXPECT_EQ(next, kItems) << "capacity " << c.capacity;
    });
    std::vector<std::vector<char>> run;
    for (int i = 0; i < kItems;) {
      run.clear();
      for (std::size_t k = 0; k < c.run && i < kItems; ++k, ++i)
        run.emplace_back(static_cast<std::size_t>(i % 7 + 1), static_cast<char>(i % 100));
      std::size_t from = 0;
      // A missed wake-up would leave the sender asleep to its deadline.
      ASSERT_EQ(tx.send_all_until(run, from, std::chrono::steady_clock::now() + 10s),
                Sender<std::vector<char>>::SendStatus::Sent);
      ASSERT_EQ(from, run.size());
    }
    tx.reset();
    reader.join();
  }
}

// A receiver that takes what is ready in one go gets it in order, within its bounds, and a lag
// report ends the run it is in; a sender waiting for it goes on once it has taken a run.
TEST(Broadcast, TakeReadyTakesRunsInOrderWithinItsBounds) {
  Broadcast<std::string> b(8, 0, [](const std::string& s) { return s.size(); });
  auto rx = b.subscribe();
  using Result = BroadcastReceiver<std::string>::Result;
  std::vector<Result> got;
  EXPECT_EQ(rx.take_ready(got, 10, 100), 0u);
  for (int i = 0; i < 6; ++i) b.send(std::string(static_cast<std::size_t>(i + 1), 'a'));
  EXPECT_EQ(rx.take_ready(got, 2, 100), 2u);   // by count
  EXPECT_EQ(rx.take_ready(got, 10, 5), 2u);    // by bytes: 3 + 4 reach 5
  EXPECT_EQ(rx.take_ready(got, 10, 100), 2u);  // the rest
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::get<std::string>(got[static_cast<std::size_t>(i)]).size(), i + 1u);
  got.clear();
  for (int i = 0; i < 12; ++i) b.send(std::to_string(i));  // four more than the ring holds
  EXPECT_EQ(rx.take_ready(got, 100, 1000), 1u);
  ASSERT_TRUE(std::holds_alternative<Lagged>(got[0]));
  EXPECT_EQ(std::get<Lagged>(got[0]).missed, 4u);
  EXPECT_EQ(rx.take_ready(got, 100, 1000), 8u);
  EXPECT_EQ(std::get<std::string>(got[1]), "4");
  EXPECT_EQ(std::get<std::string>(got[8]), "11");

  // A sender waiting for room is let go by the run taken.
  for (int i = 0; i < 8; ++i) b.send(std::to_string(i));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    b.send_waiting(std::string("x"), std::chrono::seconds(30));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  got.clear();
  EXPECT_EQ(rx.take_ready(got, 100, 1000), 8u);
  sender.join();
  EXPECT_TRUE(sent.load());
  b.close();
}
