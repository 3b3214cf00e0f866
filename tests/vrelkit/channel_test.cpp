/*
 * Checks the channel that passes values between threads, both buffered and with capacity 0, where
 * a send succeeds only by handing over to a waiting receiver. Sends report success as a bool and
 * receives return an optional that is empty on timeout, stop or a drained, closed channel. Short
 * timeouts are used where nothing should happen, and 30 s ones where something must, so a slow
 * machine does not fail the test.
 */
#include "vrelkit/channel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vrelkit::Channel;
using vrelkit::Signal;

TEST(Channel, BufferedKeepsOrderAndRefusesBeyondCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.SendFor(3, 20ms));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, UnbufferedSendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));          // nobody waits
  EXPECT_FALSE(ch.SendFor(1, 20ms));    // still nobody
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(), 7); });
  EXPECT_TRUE(ch.SendFor(7, 30s));      // handed over once the receiver waits
  // Waits until the receiver has checked its value; the hand-over must leave nothing stored.
  receiver.join();
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::jthread sender([&] { ch.Send(2); sent = true; });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  // The value 2 can arrive before the sender has set its flag, so the flag is read only after the
  // join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, ReceiveTimesOutAndHonoursStop) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(20ms), std::nullopt);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt); });
  // The stop may come before the waiter blocks or while it does; both must end in an empty result.
  stop.request_stop();
  waiter.join();
  // A timed-out receiver leaves no claim behind: an unbuffered channel refuses again.
  Channel<int> hand(0);
  EXPECT_EQ(hand.ReceiveFor(10ms), std::nullopt);
  EXPECT_FALSE(hand.TrySend(1));
}

TEST(Channel, CloseFailsSendersAndDrainsReceivers) {
  Channel<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  ch.Close();
  // Two of three places are taken, so this send fails because of the close and not for lack of
  // room.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.IsClosed());

  // The channel is declared before the thread, so the thread is joined before the channel is
  // destroyed.
  Channel<int> hand(0);
  std::jthread sender([&] { EXPECT_FALSE(hand.Send(1)); });  // blocks until the close, then fails
  hand.Close();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(0);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < 3; ++c)
      threads.emplace_back([&] {
        while (auto v = ch.Receive()) { sum += *v; ++count; }
      });
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p)
      producers.emplace_back([&] { for (int i = 1; i <= kPerProducer; ++i) ch.Send(i); });
    // The producers must finish before the close, or sends still blocked would fail and their
    // values be lost. The close then ends the consumers' loops; without it the join at the end of
    // the block would hang.
    producers.clear();  // join
    ch.Close();
  }
  EXPECT_EQ(count, 3 * kPerProducer);
  // Each producer sends 1 to 2000, which sums to 2001000, so three give 6003000. The count alone
  // would miss a value delivered twice in place of another.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

// One thread waits for room in several channels: a full channel raises the watcher once a value is
// taken, a receiver starts waiting (capacity 0), or it is closed.
TEST(Channel, TrySendOrWatchRaisesTheWatcherWhenRoomMayHaveCome) {
  auto watcher = std::make_shared<Signal>();
  // Computes the deadline at each call, so every wait gets its full 30 s.
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };
  Channel<int> buffered(1);
  int v = 1;
  ASSERT_TRUE(buffered.TrySendOrWatch(v, watcher));
  v = 2;
  EXPECT_FALSE(buffered.TrySendOrWatch(v, watcher));
  EXPECT_FALSE(buffered.TrySendOrWatch(v, watcher));  // watched once, raised once
  EXPECT_EQ(v, 2);                                    // a refused value stays with the sender
  EXPECT_FALSE(watcher->WaitUntil(std::chrono::steady_clock::now() + 10ms));
  std::jthread([&] { EXPECT_EQ(buffered.Receive(), 1); }).join();
  EXPECT_TRUE(watcher->WaitUntil(soon()));
  EXPECT_TRUE(buffered.TrySendOrWatch(v, watcher));
  EXPECT_EQ(buffered.Receive(), 2);

  Channel<int> hand(0);
  EXPECT_FALSE(hand.TrySendOrWatch(v, watcher));
  std::jthread receiver([&] { EXPECT_EQ(hand.Receive(), 3); });
  // Without this wait the next send could come before the receiver is waiting and be refused, and
  // the join would then never return.
  EXPECT_TRUE(watcher->WaitUntil(soon()));  // the receiver waits now
  v = 3;
  EXPECT_TRUE(hand.TrySendOrWatch(v, watcher));
  receiver.join();

  // The receiver has left, so this refusal registers the watcher again for the close to raise.
  EXPECT_FALSE(hand.TrySendOrWatch(v, watcher));
  hand.Close();
  EXPECT_TRUE(watcher->WaitUntil(soon()));
  // A raised watcher only means that trying again is worthwhile: after a close the send is still
  // refused.
  EXPECT_FALSE(hand.TrySendOrWatch(v, watcher));
}
