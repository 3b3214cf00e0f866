/*
 * Reads the system's wall clock through one shared object, built on the first call and returned by
 * reference.
 */
#include "timeutil/clock.hpp"

namespace quelvar::timeutil {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quelvar::timeutil
