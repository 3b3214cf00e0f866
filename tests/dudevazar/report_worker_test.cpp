// The report workers on a test clock: the hourly alignment, the order poll that outlasts its period,
// stop and start in every order, fresh device records at every tick, and a database that goes silent
// during a device check. The tasks' work is watched through the engine's task seam; the device check
// also runs the real requester.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/welto_http.hpp"
#include "engine_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/http_stub.hpp"
#include "fixtures/log_capture.hpp"
#include "welto_standin.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;
using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::UtcTime;

// When each task's work ran, by the test clock, and how many runs of one task overlapped at most.
class Ticks {
 public:
  explicit Ticks(const FakeClock& clock) : clock_(clock) {}
  void Begin(const std::string& task) {
    std::lock_guard lock(mu_);
    runs_[task].push_back(clock_.Now());
    most_[task] = std::max(most_[task], ++running_[task]);
  }
  void End(const std::string& task) {
    std::lock_guard lock(mu_);
    --running_[task];
  }
  std::vector<std::chrono::system_clock::time_point> Runs(const std::string& task) {
    std::lock_guard lock(mu_);
    return runs_[task];
  }
  void Clear() {
    std::lock_guard lock(mu_);
    runs_.clear();
    most_.clear();
  }
  int MostAtOnce(const std::string& task) {
    std::lock_guard lock(mu_);
    return most_[task];
  }

 private:
  const FakeClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::chrono::system_clock::time_point>> runs_;
  std::map<std::string, int> running_, most_;
};

class ReportWorkerTest : public ::testing::Test {
 protected:
  // An engine whose workers record their runs; `orders` runs inside the order poll when given.
  std::shared_ptr<DudeVazar> engine(std::chrono::system_clock::time_point start,
                                    std::function<void()> orders = {}, bool realDeviceCheck = false,
                                    std::string influxUrl = testing::kDeadDatabase) {
    clock_.Set(start);
    Options options;
    options.clock = &clock_;
    options.influx.timeout = 3s;
    options.workerTasks.hourly = [this](const DeviceSnapshot&, std::chrono::system_clock::time_point at) {
      record("hourly");
      std::lock_guard lock(mu_);
      hourlySets_.push_back(at);
    };
    options.workerTasks.momentary = [this](const DeviceSnapshot&) { record("momentary"); };
    options.workerTasks.orders = [this, orders]() -> vrelkit::Error {
      ticks_.Begin("orders");
      if (orders) orders();
      ticks_.End("orders");
      return vrelkit::Error("queue unreachable");
    };
    if (!realDeviceCheck) {
      options.workerTasks.deviceCheck = [this](const DeviceSnapshot& s) {
        record("devices");
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      };
    }
    return testing::MakeEngine(influxUrl, options);
  }

  void record(const std::string& task) {
    ticks_.Begin(task);
    ticks_.End(task);
  }

  // All four tasks did what the time allowed and wait for their next tick.
  void settle(int tasks = 4) { ASSERT_TRUE(clock_.WaitForSleepers(tasks)); }

  FakeClock clock_;
  Ticks ticks_{clock_};
  std::mutex mu_;
  std::vector<DeviceSnapshot> seen_;
  std::vector<std::chrono::system_clock::time_point> hourlySets_;  // the time each hourly set was made as
};

TEST_F(ReportWorkerTest, HourlyReportsStartAtTheFirstFullHourThenEveryHour) {
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point first;
    int waitLines;
  } cases[] = {
      {"start at 10:59:55", UtcTime(2024, 5, 1, 10, 59, 55), UtcTime(2024, 5, 1, 11, 0, 5), 2},
      {"start at 11:00:30", UtcTime(2024, 5, 1, 11, 0, 30), UtcTime(2024, 5, 1, 11, 0, 30), 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto e = engine(c.start);
    e->StartReportWorker();
    for (int i = 0; i < 2; i++) {  // ten seconds in the steps of the order poll
      settle();
      clock_.Advance(5s);
    }
    settle();
    EXPECT_EQ(ticks_.Runs("hourly"), (std::vector{c.first})) << c.name;
    EXPECT_EQ(log->Count(spdlog::level::debug, "Initially waiting for next hour's beginning"), c.waitLines) << c.name;
    EXPECT_EQ(log->Count(spdlog::level::info, "Started Hourly reporting cycle"), 1) << c.name;

    clock_.Set(c.first + 1h - 1s);
    settle();
    EXPECT_EQ(ticks_.Runs("hourly").size(), 1u) << c.name;
    clock_.Advance(1s);
    settle();
    EXPECT_EQ(ticks_.Runs("hourly"), (std::vector{c.first, c.first + 1h})) << c.name;
    e->StopReportWorker();
    ticks_.Clear();
  }
}

// The wall clock set an hour forward or back, during the wait for the first full hour and between two
// sets: every hour of the wall clock gets exactly one set, neither skipped nor doubled. (The ticks follow
// the monotonic clock, which a step does not move.)
TEST_F(ReportWorkerTest, ASteppedWallClockNeitherSkipsNorDoublesAnHourlySet) {
  LogCapture log;
  auto e = engine(UtcTime(2024, 5, 1, 10, 30));
  const auto sets = [&] {
    std::lock_guard lock(mu_);
    return hourlySets_;
  };
  e->StartReportWorker();
  settle();
  clock_.Step(1h);  // 11:30 in the wait for the first full hour
  clock_.Advance(30min);
  settle();
  EXPECT_EQ(sets(), (std::vector{UtcTime(2024, 5, 1, 12)}));

  clock_.Advance(20min);
  clock_.Step(-1h);  // 11:20: the next tick falls in the hour from 12:00 again
  clock_.Advance(40min);
  settle();
  EXPECT_EQ(sets().size(), 1u);
  EXPECT_EQ(log.Count("The clock was set back: the hourly reports of the hour from "), 1);
  clock_.Advance(1h);
  settle();
  EXPECT_EQ(sets(), (std::vector{UtcTime(2024, 5, 1, 12), UtcTime(2024, 5, 1, 13)}));

  clock_.Advance(20min);
  clock_.Step(1h);  // 14:20: the tick comes at 15:00, and the set of the hour from 14:00 is made first
  clock_.Advance(40min);
  settle();
  EXPECT_EQ(sets(), (std::vector{UtcTime(2024, 5, 1, 12), UtcTime(2024, 5, 1, 13), UtcTime(2024, 5, 1, 14),
                                 UtcTime(2024, 5, 1, 15)}));
  EXPECT_EQ(log.Count("The clock was set forward: making the hourly reports of the hour from "), 1);

  // A clock that was days behind is put right: the days it jumps over were never lived through here.
  clock_.Step(72h);
  clock_.Advance(1h);
  settle();
  EXPECT_EQ(sets().size(), 5u);
  EXPECT_EQ(sets().back(), UtcTime(2024, 5, 4, 16));
  EXPECT_EQ(log.Count("The clock was set forward by 72 hours: the hourly reports of the hours it jumped over are not made"),
            1);
  e->StopReportWorker();

  // A stop and a start within the hour make no second set of it.
  clock_.Advance(30s);
  e->StartReportWorker();
  settle();
  EXPECT_EQ(sets().size(), 5u);
  e->StopReportWorker();
}

TEST_F(ReportWorkerTest, APollLongerThanItsPeriodIsFollowedByOnePendingPollThenTheRegularTicks) {
  const auto start = UtcTime(2024, 5, 1, 12, 20);
  std::atomic<int> polls{0};
  LogCapture log;
  auto e = engine(start, [&] {
    if (++polls == 1) clock_.Advance(12s);  // the first poll takes 12 s
  });
  e->StartReportWorker();
  settle();
  clock_.Advance(5s);
  settle();
  clock_.Advance(3s);
  settle();
  EXPECT_EQ(ticks_.Runs("orders"), (std::vector{start + 5s, start + 17s, start + 20s}));
  EXPECT_EQ(ticks_.MostAtOnce("orders"), 1);
  // Its error is logged and the loop goes on.
  EXPECT_EQ(log->Count(spdlog::level::err, "queue unreachable"), 3);
  EXPECT_EQ(log->Count(spdlog::level::info, "Started 5 seconds queue checking cycle"), 1);
  e->StopReportWorker();
}

TEST_F(ReportWorkerTest, StopAndStartInAnyOrder) {
  LogCapture log;
  const auto start = UtcTime(2024, 5, 1, 10, 30);
  auto e = engine(start);

  e->StopReportWorker();  // without a start
  EXPECT_EQ(log->Count(spdlog::level::debug, "stopping report worker..."), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "log worker has been stopped."), 1);

  e->StartReportWorker();
  settle();
  // The hourly task waits for 11:00 and the clock never moves: only the stop can end the waits.
  e->StopReportWorker();
  EXPECT_TRUE(ticks_.Runs("hourly").empty());
  EXPECT_EQ(log->Count(spdlog::level::debug, "log worker has been stopped."), 2);
  e->StopReportWorker();  // a second stop

  // Started again 3 s later: fresh timers, so the first poll is 5 s after this start.
  clock_.Advance(3s);
  e->StartReportWorker();
  e->StartReportWorker();  // a second start while they run only logs
  settle();
  clock_.Advance(2s);
  settle();
  EXPECT_TRUE(ticks_.Runs("orders").empty());
  clock_.Advance(3s);
  settle();
  EXPECT_EQ(ticks_.Runs("orders"), (std::vector{start + 8s}));
  clock_.Advance(55s);
  settle();
  EXPECT_EQ(ticks_.Runs("momentary"), (std::vector{start + 63s}));
  for (const char* line : {"Started Hourly reporting cycle", "Started 5 seconds queue checking cycle",
                           "Started 1 minute queue momentary han reporting cycle",
                           "Started checking devices every 5m0s"}) {
    EXPECT_EQ(log->Count(spdlog::level::info, line), 2) << line;
  }
  EXPECT_EQ(log->Count(spdlog::level::debug, "Starting report worker..."), 3);
  e->StopReportWorker();
}

TEST_F(ReportWorkerTest, EveryTickSeesTheDeviceRecordsOfThatMoment) {
  auto e = engine(UtcTime(2024, 5, 1, 10, 30));
  auto meterNamed = [](int64_t id) {
    auto m = std::make_shared<HanMeter>();
    m->DeviceID = id;
    return m;
  };
  e->WithDeviceData([&](DeviceData& d) {
    d.MainHanMeter = meterNamed(18);
    d.Flexdevices = FlexDeviceList{std::make_shared<FlexDevice>()};
    d.Flexdevices->at(0)->DeviceID = 5;
  });
  e->StartReportWorker();
  settle();
  clock_.Advance(5min);
  settle();
  // Discovery replaces the records between two ticks.
  e->WithDeviceData([&](DeviceData& d) {
    d.MainHanMeter = meterNamed(19);
    d.Flexdevices.reset();
  });
  clock_.Advance(5min);
  settle();
  e->StopReportWorker();
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].meter->DeviceID, 18);
  ASSERT_EQ(seen_[0].devices.size(), 1u);
  EXPECT_EQ(seen_[0].devices[0]->DeviceID, 5);
  EXPECT_EQ(seen_[1].meter->DeviceID, 19);
  EXPECT_TRUE(seen_[1].devices.empty());
  // Copies: the engine's records are not the worker's.
  e->WithDeviceData([&](const DeviceData& d) { EXPECT_NE(d.MainHanMeter.get(), seen_[1].meter.get()); });
}

TEST_F(ReportWorkerTest, ASilentDatabaseHoldsOnlyTheDeviceCheckAndOnlyUntilItsDeadline) {
  LogCapture log;
  quelvar::testing::HttpStub silent;
  silent.SetSilent();
  const auto start = UtcTime(2024, 5, 1, 12, 10);
  auto e = engine(start, {}, true, silent.Url("/query"));
  e->WithDeviceData([&](DeviceData& d) {
    d.MainHanMeter = std::make_shared<HanMeter>();
    d.MainHanMeter->DeviceID = 18;
    d.MainHanMeter->Address = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0";
  });
  e->StartReportWorker();
  settle();
  clock_.Advance(5min);
  ASSERT_TRUE(log.WaitFor("[state requester] checking readings for deviceID: 18"));
  settle(3);  // the device check waits for the database
  const auto polls = ticks_.Runs("orders").size();
  clock_.Advance(5s);
  settle(3);
  EXPECT_EQ(ticks_.Runs("orders").size(), polls + 1);  // the poll was not held up
  EXPECT_EQ(log.Count("Error creating InfluxDB Client: "), 0);  // while the device check still waits
  // The device check ends by the database deadline: the reading counts as missing and is asked for.
  ASSERT_TRUE(log.WaitFor("Error creating InfluxDB Client: "));
  ASSERT_TRUE(log.WaitFor("[state requester] requesting measurements for deviceID: 18"));
  settle();
  // ... and the next one comes on time.
  clock_.Advance(5min);
  ASSERT_TRUE(log.WaitFor("[state requester] checking readings for deviceID: 18", 2));
  e->StopReportWorker();
}

TEST_F(ReportWorkerTest, AStalledCompanyHoldsOnlyTheOrderPollAndOnlyUntilItsDeadline) {
  LogCapture log;
  standin::WeltoStandin company;
  ASSERT_EQ(company.Start(), "");
  company.Stall(standin::WeltoEndpoint::kDeviceBound);
  clock_.Set(UtcTime(2024, 5, 1, 12, 20));
  Options options;
  options.clock = &clock_;
  options.settings = std::make_shared<config>();
  options.settings->SetCredentials("hh-1", "key");
  WeltoClientOptions wo;
  wo.url = company.Url();
  wo.caFile = company.CaFile().string();
  wo.timeout = 5s;
  options.welto = NewWeltoHTTPClient(options.settings, wo);
  auto e = testing::MakeEngine(testing::kDeadDatabase, options);
  e->WithDeviceData([](DeviceData& d) {
    d.MainHanMeter = std::make_shared<HanMeter>();
    d.MainHanMeter->DeviceID = 18;
  });
  e->StartReportWorker();
  settle();
  clock_.Advance(5s);
  ASSERT_TRUE(company.WaitForRequests(1, 20s));  // the poll, held by the company
  settle(3);
  clock_.Advance(55s);
  // The minute reports reach the company while the poll still waits for it.
  ASSERT_TRUE(company.WaitForRequests(2, 20s));
  EXPECT_FALSE(company.Events().empty());
  EXPECT_EQ(company.Requests().at(0).status, 0);
  // The poll ends by the company client's deadline, and the next one is made on time.
  settle();
  company.Stall(standin::WeltoEndpoint::kDeviceBound, false);
  const auto before = company.Requests().size();
  clock_.Advance(5s);
  ASSERT_TRUE(company.WaitForRequests(before + 1, 20s));
  e->StopReportWorker();
  const auto requests = company.Requests();
  EXPECT_EQ(requests.back().requestLine,
            "GET /devices/hh-1/messages/deviceBound?api-version=2020-03-13 HTTP/1.1");
}

}  // namespace
}  // namespace quelvar::dudevazar
