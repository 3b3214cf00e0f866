// The periodic task on a test clock: its schedule when the work outlasts the period, its carrying on
// after a failure, and stops that end its waits at once (on clocks that never move by themselves).
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "vrelkit/clock.hpp"
#include "vrelkit/periodic_task.hpp"

namespace vrelkit {
namespace {

using namespace std::chrono_literals;
using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;

const auto kStart = quelvar::testing::UtcTime(2024, 5, 1, 12);

// Seconds since kStart at which the work began, as the work sees the clock.
class Runs {
 public:
  void Record(const FakeClock& clock) {
    std::lock_guard lock(mu_);
    starts_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - kStart).count());
  }
  std::vector<long> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<long> starts_;
};

TEST(PeriodicTaskTest, WorkLongerThanThePeriodKeepsOnePendingTickAndThePhase) {
  FakeClock clock(kStart);
  Runs runs;
  std::atomic<int> running{0}, most{0};
  PeriodicTask task("poll", clock, 5s, [&](std::stop_token) {
    most = std::max(most.load(), ++running);
    runs.Record(clock);
    // The first run takes 12 s: the ticks at 10 and 15 come meanwhile.
    if (runs.Starts().size() == 1) clock.Advance(12s);
    --running;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));  // ran at 5, at once again at 17, now waits for 20
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(runs.Starts(), (std::vector<long>{5, 17, 20, 25}));
  EXPECT_EQ(most, 1);
}

TEST(PeriodicTaskTest, FirstStepRunsBeforeTheTimerAndFalseEndsTheTask) {
  FakeClock clock(kStart);
  Runs runs;
  {
    PeriodicTask task("hourly", clock, 1h, [&](std::stop_token) { runs.Record(clock); },
                      [&](std::stop_token) {
                        clock.Advance(10s);  // the first step takes a while; the timer starts after it
                        return true;
                      });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1h);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_EQ(runs.Starts(), (std::vector<long>{3610}));

  std::atomic<bool> worked{false};
  PeriodicTask ended("hourly", clock, 1s, [&](std::stop_token) { worked = true; }, [](std::stop_token) { return false; });
  ended.Join();  // returns: the task ended by itself
  EXPECT_FALSE(worked);
}

TEST(PeriodicTaskTest, AFailureIsLoggedAndTheScheduleGoesOn) {
  LogCapture log;
  FakeClock clock(kStart);
  Runs runs;
  PeriodicTask task(
      "checkWeltoOrders", clock, 5s,
      [&](std::stop_token) {
        runs.Record(clock);
        throw std::runtime_error("boom");
      },
      [](std::stop_token) -> bool { throw std::runtime_error("first"); });
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5s);
  }
  ASSERT_TRUE(log.WaitFor("checkWeltoOrders CRASHED with error :boom", 3));
  EXPECT_EQ(log->Count(spdlog::level::err, "checkWeltoOrders CRASHED with error :first"), 1);
  EXPECT_EQ(runs.Starts(), (std::vector<long>{5, 10, 15}));
}

TEST(PeriodicTaskTest, AStopEndsTheWaitAtOnce) {
  // Neither clock reaches the deadline while the test runs: only the stop can end these waits.
  FakeClock fake(kStart);
  PeriodicTask onFake("fake", fake, 1h, [](std::stop_token) {});
  PeriodicTask onMachine("machine", SystemClock(), 24h, [](std::stop_token) {});
  ASSERT_TRUE(fake.WaitForSleepers(1));
  onFake.RequestStop();
  onMachine.RequestStop();
  onFake.Join();
  onMachine.Join();

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepFor(24h, stopped.get_token()));  // a stop before the pause
  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(SleepFor(24h, later.get_token()));
  EXPECT_TRUE(SleepFor(1ms, std::stop_token()));
}

}  // namespace
}  // namespace vrelkit
