// Time as the long-lived threads of this system see it, and the one interruptible pause they share.
//
// A `Clock` gives the wall time (`Now`, for time stamps and for "which minute of the hour is it"), a
// monotonic time (`Steady`, for schedules, so that a wall clock set back by an hour does not hold a
// schedule for an hour), and a wait on that monotonic time which a stop request ends at once.
// Code that waits takes a `const Clock&` (default `SystemClock()`), so tests can hand it a clock that
// stands still until they move it (quelvar::testing::FakeClock), and a move wakes the waiters.
//
//   // A pause that a stop ends at once; false when it was stopped.
//   if (!vrelkit::SleepFor(std::chrono::seconds(5), stop)) return;
//   // The same on an injected clock.
//   if (!clock.WaitUntil(clock.Steady() + period, stop)) return;
//
// Thread-safety: every operation may be called from any thread; implementations must allow that.
#pragma once

#include <chrono>
#include <stop_token>

namespace vrelkit {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // A time that never goes back; only differences between its readings mean anything.
  virtual std::chrono::steady_clock::time_point Steady() const { return std::chrono::steady_clock::now(); }
  // Returns when Steady() has reached `deadline` (true) or when `stop` is requested (false, at once).
  virtual bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const;

  bool WaitFor(std::chrono::steady_clock::duration d, std::stop_token stop) const {
    return WaitUntil(Steady() + d, stop);
  }
};

// The machine's clocks.
const Clock& SystemClock();

// Pauses for `d` on the machine's monotonic clock; false, at once, when `stop` is requested (also when
// it was requested before the call).
bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop);

}  // namespace vrelkit
