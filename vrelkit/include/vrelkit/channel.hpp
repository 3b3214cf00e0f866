// Channel<T>: a bounded, closable queue between threads.
//
// The threads of this system hand work to each other through channels, as tasks would. A channel has a
// fixed capacity; a capacity of 0 makes it a hand-over point: a send completes only when a receiver is
// waiting to take the value. After Close(), sends fail and receivers drain what is left, then get
// nothing.
//
//   vrelkit::Channel<int> ch(5);
//   std::jthread consumer([&] { while (auto v = ch.Receive()) use(*v); });
//   ch.Send(1);
//   ch.Close();
//
// One thread can wait for room in several channels at once: TrySendOrWatch leaves a `Signal` with a
// full channel, which raises it as soon as the channel may have room again.
//
// Thread-safety: every operation may be called from any thread. Receive operations that take a
// std::stop_token also return (with nothing) when a stop is requested.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace vrelkit {

// A wake-up flag: any thread raises it, one thread waits for it. A raise before the wait is not lost.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  // Returns when raised since the last wait, at `deadline` (none when it is time_point::max()), or on
  // a stop request; lowers the flag. True when it was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, stop, [&] { return raised_; });
    } else {
      cv_.wait_until(lock, stop, deadline, [&] { return raised_; });
    }
    return std::exchange(raised_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room (or a receiver waiting, for capacity 0). False when the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    ++sendersWaiting_;
    notFull_.wait(lock, [&] { return closed_ || hasRoom(); });
    --sendersWaiting_;
    return pushLocked(std::move(value));
  }

  // Like Send, but gives up after `timeout`. False on time-out or when closed.
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++sendersWaiting_;
    const bool room = notFull_.wait_for(lock, timeout, [&] { return closed_ || hasRoom(); });
    --sendersWaiting_;
    return room && pushLocked(std::move(value));
  }

  // Never blocks. False when the channel is full (no waiting receiver, for capacity 0) or closed.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (!hasRoom()) return false;
    return pushLocked(std::move(value));
  }

  // Never blocks. On success `value` is moved into the channel. When there is no room, `watcher` is
  // raised once, as soon as a value is taken, a receiver starts waiting or the channel is closed.
  bool TrySendOrWatch(T& value, const std::shared_ptr<Signal>& watcher) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (hasRoom()) return pushLocked(std::move(value));
    if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) watchers_.push_back(watcher);
    return false;
  }

  // Blocks until a value arrives. Nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::stop_token none;
    return Receive(none);
  }

  // Blocks until a value arrives, the channel is closed and drained, or a stop is requested.
  std::optional<T> Receive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    beginWait();
    notEmpty_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    return endWaitLocked();
  }

  // Waits at most `timeout`. Nothing on time-out, when closed and drained, or on a stop request.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    beginWait();
    notEmpty_.wait_for(lock, stop, timeout, [&] { return closed_ || !queue_.empty(); });
    return endWaitLocked();
  }

  // Never blocks.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked();
  }

  // Wakes every waiter. Values already queued can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      raiseWatchersLocked();
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // A value may be queued beyond the capacity only for a receiver that is already waiting for it;
  // that is what makes capacity 0 a hand-over.
  bool hasRoom() const { return queue_.size() < capacity_ + waiting_; }

  // Waking only a thread that waits spares the condition variable's own lock and a system call on
  // every value while the other side is busy.
  bool pushLocked(T value) {
    if (closed_) return false;
    queue_.push_back(std::move(value));
    if (waiting_ > 0) notEmpty_.notify_one();
    return true;
  }

  std::optional<T> popLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    if (sendersWaiting_ > 0) notFull_.notify_one();
    raiseWatchersLocked();
    return v;
  }

  void beginWait() {
    ++waiting_;
    if (sendersWaiting_ > 0) notFull_.notify_one();  // a hand-over sender may now proceed
    raiseWatchersLocked();
  }

  void raiseWatchersLocked() {
    if (watchers_.empty()) return;
    for (const auto& w : watchers_) w->Raise();
    watchers_.clear();
  }

  std::optional<T> endWaitLocked() {
    --waiting_;
    return popLocked();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> queue_;
  std::size_t waiting_ = 0;         // receivers inside a receive that may wait
  std::size_t sendersWaiting_ = 0;  // senders waiting for room
  bool closed_ = false;
  std::vector<std::shared_ptr<Signal>> watchers_;  // raised once, at the next chance of room
};

}  // namespace vrelkit
