// PeriodicTask: one thread that runs a piece of work at a fixed period until it is stopped.
//
// The thread starts in the constructor. It first runs `first` (when given; a false answer ends the
// task: it was stopped), then starts its timer and runs `work` at every tick, one period after the
// previous tick, on the clock it was given (so a test clock drives it). Runs never overlap: the work
// runs on the task's own thread. Ticks that come while the work runs are not caught up: one of them
// is kept and delivered as soon as the work ends, the others are dropped, and the schedule keeps its
// phase (a work of 12 s at a period of 5 s started at 5 s: runs at 5, 17, then 20).
//
// A stop request ends any wait at once; work that runs is not interrupted (it may look at the token
// it is given). The destructor requests the stop and joins. A failure thrown by `first` or `work` is
// logged as "<name> CRASHED with error :<what>" and the task carries on with its schedule.
//
//   vrelkit::PeriodicTask poll("checkWeltoOrders", clock, std::chrono::seconds(5),
//                              [&](std::stop_token) { pollOnce(); },
//                              [](std::stop_token) { spdlog::info("Started"); return true; });
//   ...
//   poll.RequestStop();  // with the other tasks, so they all end together
//   poll.Join();
//
// Thread-safety: RequestStop and Join may be called from any one thread other than the task's own.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "vrelkit/clock.hpp"

namespace vrelkit {

class PeriodicTask {
 public:
  using Work = std::function<void(std::stop_token)>;
  using First = std::function<bool(std::stop_token)>;

  PeriodicTask(std::string name, const Clock& clock, std::chrono::steady_clock::duration period, Work work,
               First first = {});
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  enum class Phase { First, StartTimer, Ticking };

  // The schedule; returns when stopped. Its state lives in the members, so that after a failure the
  // thread carries on where it was.
  void run(std::stop_token stop);
  // After a run of the work: keeps one tick of those that came meanwhile, drops the rest.
  void settle();

  const std::string name_;
  const Clock& clock_;
  const std::chrono::steady_clock::duration period_;
  Work work_;
  First first_;
  // Touched only by the task's thread.
  Phase phase_ = Phase::First;
  std::chrono::steady_clock::time_point next_;  // the next tick
  bool pending_ = false;                         // a tick came while the work ran
  bool working_ = false;
  std::jthread thread_;  // last: starts once everything above is set
};

}  // namespace vrelkit
