// The current time, injectable.
//
// Code that stamps or schedules by the wall clock takes a `const Clock&` (default `SystemClock()`), so
// tests can pin the time to a daylight-saving change or an hour boundary:
//
//   class Reporter { public: explicit Reporter(const timeutil::Clock& clock = timeutil::SystemClock()); ... };
//   auto now = clock_.Now();
//
// Tests use quelvar::testing::FakeClock (tests/fixtures/fake_clock.hpp).
//
// Thread-safety: `Now` may be called from any thread; implementations must allow that.
#pragma once

#include <chrono>

namespace quelvar::timeutil {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The machine's real-time clock.
const Clock& SystemClock();

}  // namespace quelvar::timeutil
