#include "vrelkit/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace vrelkit {
namespace {

class MachineClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

bool Clock::WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const {
  // Nothing notifies this variable: it is woken only by the stop request (through the token's
  // callback) or by the deadline.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const bool stopped = cv.wait_until(lock, stop, deadline, [&] { return stop.stop_requested(); });
  return !stopped;
}

const Clock& SystemClock() {
  static const MachineClock clock;
  return clock;
}

bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  return SystemClock().WaitUntil(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace vrelkit
