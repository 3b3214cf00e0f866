// The current time, injectable, and the waits on it.
//
// Code that stamps or schedules by the wall clock takes a `const Clock&` (default `SystemClock()`), so
// tests can pin the time to a daylight-saving change or an hour boundary, and move it to wake a wait:
//
//   class Reporter { public: explicit Reporter(const timeutil::Clock& clock = timeutil::SystemClock()); ... };
//   auto now = clock_.Now();
//   if (!clock_.WaitFor(std::chrono::seconds(10), stop)) return;   // stopped
//
// It is the bus library's clock (vrelkit/clock.hpp), so the app and the library wait the same way.
// Tests use quelvar::testing::FakeClock (tests/fixtures/fake_clock.hpp).
//
// Thread-safety: every operation may be called from any thread; implementations must allow that.
#pragma once

#include <chrono>

#include <vrelkit/clock.hpp>

namespace quelvar::timeutil {

using Clock = vrelkit::Clock;

// The machine's real-time clock.
inline const Clock& SystemClock() { return vrelkit::SystemClock(); }

}  // namespace quelvar::timeutil
