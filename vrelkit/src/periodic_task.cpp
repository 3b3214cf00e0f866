/*
 * Runs work at a fixed period on its own thread until a stop is requested or the optional first
 * step returns false. Exceptions are logged and the loop is re-entered, with phase_ keeping
 * finished steps from repeating. Ticks missed during slow work collapse into one immediate run.
 */
#include "vrelkit/periodic_task.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace vrelkit {

PeriodicTask::PeriodicTask(std::string name, const Clock& clock, std::chrono::steady_clock::duration period,
                           Work work, First first)
    : name_(std::move(name)),
      clock_(clock),
      period_(period > std::chrono::steady_clock::duration::zero() ? period : std::chrono::steady_clock::duration(1)),
      work_(std::move(work)),
      first_(std::move(first)),
      thread_([this](std::stop_token stop) {
        for (;;) {
          try {
            run(stop);
            return;
          } catch (const std::exception& e) {
            spdlog::error("{} CRASHED with error :{}", name_, e.what());
          } catch (...) {
            spdlog::error("{} CRASHED with error :unknown exception", name_);
          }
          // Only a throw from work_ leaves working_ set, so its overrun is settled here as after a
          // normal return.
          if (working_) settle();
        }
      }) {}

PeriodicTask::~PeriodicTask() {
  RequestStop();
  Join();
}

void PeriodicTask::run(std::stop_token stop) {
  if (phase_ == Phase::First) {
    phase_ = Phase::StartTimer;  // a failing first step is not repeated
    if (first_ && !first_(stop)) return;
  }
  if (phase_ == Phase::StartTimer) {
    next_ = clock_.Steady() + period_;
    phase_ = Phase::Ticking;
  }
  for (;;) {
    if (pending_) {
      if (stop.stop_requested()) return;
    } else {
      if (!clock_.WaitUntil(next_, stop)) return;
      // Stepping from the due time, not from now, keeps late wake-ups from shifting later ticks.
      next_ += period_;
    }
    pending_ = false;
    working_ = true;
    work_(stop);
    settle();
  }
}

void PeriodicTask::settle() {
  working_ = false;
  const auto now = clock_.Steady();
  if (now < next_) return;
  // The tick at next_ came during the work and is kept; those after it up to now are dropped.
  pending_ = true;
  // With period 10, next_ 20 and now 47, this adds 30: one run follows at once, the next waits for
  // 50.
  next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace vrelkit
