// The report workers: four periodic tasks that the entry point starts and stops with the app's state.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"
#include "timeutil/rfc3339.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {
namespace {

// A duration as hours, minutes and seconds: "5m0s", "1h0m0s", "5s", "1.5s"; below a second "500ms".
std::string durationText(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", d.count());
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const auto ms = d - h - m;
  std::string s = fmt::format("{}", ms.count() / 1000);
  if (ms.count() % 1000 != 0) {
    std::string frac = fmt::format("{:03}", ms.count() % 1000);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (h.count() > 0) return fmt::format("{}h{}m{}s", h.count(), m.count(), s);
  if (m.count() > 0) return fmt::format("{}m{}s", m.count(), s);
  return s + "s";
}

// A clock set forward by more than a day was wrong (a hub that started without the time): the hours it
// jumped over were never lived through by this process, and their sets would be made up.
constexpr auto kMaxHourlyCatchUp = std::chrono::hours(24);

// The start of an hour in the hub's local time, for the log.
std::string hourText(std::chrono::system_clock::time_point t) {
  return timeutil::FormatRfc3339(t, timeutil::Local(), timeutil::Fraction::None);
}

// The first step of a periodic task: its start line.
vrelkit::PeriodicTask::First startLine(std::string line) {
  return [line = std::move(line)](std::stop_token) {
    spdlog::info(line);
    return true;
  };
}

}  // namespace

WorkerSchedule WorkerSchedule::FromEnvironment() {
  WorkerSchedule s;
  const char* v = std::getenv("QUELVAR_TEST_HOUR_S");
  int64_t seconds = 0;
  if (v != nullptr && ParseWholeNumber(v, seconds) == std::errc() && seconds >= 1 && seconds <= 3600) {
    s.hourly = std::chrono::seconds(seconds);
    s.hourlyAtOnce = true;
  }
  return s;
}

void DudeVazar::StartReportWorker() {
  spdlog::debug("Starting report worker...");
  std::lock_guard lock(workerLock);
  if (!workers.empty()) return;  // running: the stop of these comes first
  // Beats at each tick and between the company calls of an order, each bounded by the company
  // client's 30 s; a poll that hangs would leave a session without its power-on.
  orderBeat = vrelkit::Heartbeats::Global().Register("order poll", 2 * workerSchedule.orders + std::chrono::minutes(1));
  if (outbox) outbox->Start();
  workers.push_back(reportHourly());
  workers.push_back(checkWeltoOrders());
  workers.push_back(reportMomentary());
  workers.push_back(checkDevicesPeriodically());
}

void DudeVazar::StopReportWorker() {
  spdlog::debug("stopping report worker...");
  std::lock_guard lock(workerLock);
  // All stop together, so the stop takes as long as the longest current work, not the sum.
  for (auto& w : workers) w->RequestStop();
  if (outbox) outbox->Stop();  // its sending ends while the workers end theirs
  for (auto& w : workers) w->Join();
  workers.clear();
  orderBeat = {};
  spdlog::debug("log worker has been stopped.");
}

DeviceSnapshot DudeVazar::snapshot() const {
  return WithDeviceData([](const DeviceData& d) {
    DeviceSnapshot s;
    if (d.MainHanMeter) s.meter = std::make_shared<const HanMeter>(*d.MainHanMeter);
    if (d.Flexdevices) {
      s.devices.reserve(d.Flexdevices->size());
      for (const auto& f : *d.Flexdevices) {
        if (f) s.devices.push_back(std::make_shared<FlexDevice>(*f));
      }
    }
    return s;
  });
}

void DudeVazar::hourlyTick(std::stop_token stop) {
  using std::chrono::hours;
  const auto now = clock->Now();
  const auto make = [&](std::chrono::system_clock::time_point at) {
    if (workerTasks.hourly) return workerTasks.hourly(snapshot(), at);
    MakeHourlyReports(at);  // takes the records under the device-data lock itself
  };
  // A shortened test hour makes its set at every tick.
  if (workerSchedule.hourly != hours(1)) return make(now);
  const std::chrono::system_clock::time_point hour = std::chrono::floor<hours>(now);
  const auto steady = clock->Steady();
  if (lastHourly) {
    if (hour <= lastHourly->hour) {
      spdlog::warn("The clock was set back: the hourly reports of the hour from {} were made already, not again",
                   hourText(hour));
      return;
    }
    // Where the wall clock would be had nobody set it since the last set: the hours between that and
    // where it is were jumped over, and nothing else made their sets.
    const std::chrono::system_clock::time_point expected = std::chrono::floor<hours>(
        lastHourly->wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - lastHourly->steady));
    const auto firstSkipped = std::max(expected, lastHourly->hour + hours(1));
    if (hour - firstSkipped > kMaxHourlyCatchUp) {
      spdlog::warn("The clock was set forward by {} hours: the hourly reports of the hours it jumped over are not made",
                   std::chrono::duration_cast<hours>(hour - firstSkipped).count());
    } else {
      for (auto h = firstSkipped; h < hour && !stop.stop_requested(); h += hours(1)) {
        spdlog::warn("The clock was set forward: making the hourly reports of the hour from {} it jumped over",
                     hourText(h));
        make(h);
      }
    }
  }
  lastHourly = HourlyMark{hour, now, steady};
  make(now);
}

std::unique_ptr<vrelkit::PeriodicTask> DudeVazar::reportHourly() {
  auto work = [this](std::stop_token stop) { hourlyTick(stop); };
  auto first = [this, work](std::stop_token stop) {
    spdlog::info("Started Hourly reporting cycle");
    if (!workerSchedule.hourlyAtOnce && !waitForFullHour(stop)) return false;
    work(stop);
    return true;  // the hourly timer starts only now
  };
  return std::make_unique<vrelkit::PeriodicTask>("reportHourly", *clock, workerSchedule.hourly, work, first);
}

bool DudeVazar::waitForFullHour(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    spdlog::debug("Initially waiting for next hour's beginning");
    if (minuteOfHour(clock->Now()) == 0) return true;
    // The step keeps the line's rhythm; a stop ends it at once.
    if (!clock->WaitFor(workerSchedule.hourWaitStep, stop)) return false;
  }
}

std::unique_ptr<vrelkit::PeriodicTask> DudeVazar::checkWeltoOrders() {
  auto work = [this](std::stop_token stop) {
    orderBeat();
    if (auto err = runWeltoOrders(stop)) spdlog::error(err.Text());
    orderBeat();
  };
  return std::make_unique<vrelkit::PeriodicTask>("checkWeltoOrders", *clock, workerSchedule.orders, work,
                                                 startLine("Started 5 seconds queue checking cycle"));
}

vrelkit::Error DudeVazar::runWeltoOrders(std::stop_token stop) {
  if (workerTasks.orders) return workerTasks.orders();
  return RunWeltoOrders(stop);
}

std::unique_ptr<vrelkit::PeriodicTask> DudeVazar::reportMomentary() {
  auto work = [this](std::stop_token) {
    if (workerTasks.momentary) return workerTasks.momentary(snapshot());
    MakeMomentaryReports();  // takes the records under the device-data lock itself
  };
  return std::make_unique<vrelkit::PeriodicTask>("reportMomentary", *clock, workerSchedule.momentary, work,
                                                 startLine("Started 1 minute queue momentary han reporting cycle"));
}

std::unique_ptr<vrelkit::PeriodicTask> DudeVazar::checkDevicesPeriodically() {
  const std::chrono::milliseconds period = workerSchedule.deviceCheck.value_or(cfg->GetCheckInterval());
  auto work = [this](std::stop_token) {
    const DeviceSnapshot s = snapshot();
    if (workerTasks.deviceCheck) return workerTasks.deviceCheck(s);
    requester->CheckDevices(s.meter.get(), s.devices);
  };
  return std::make_unique<vrelkit::PeriodicTask>("checkDevicesPeriodically", *clock, period, work,
                                                 startLine(fmt::format("Started checking devices every {}",
                                                                       durationText(period))));
}

}  // namespace quelvar::dudevazar
