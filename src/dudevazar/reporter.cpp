#include "dudevazar/reporter.hpp"

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/float_text.hpp>

#include "dudevazar/fixed_text.hpp"
#include "logging/log.hpp"
#include "timeutil/rfc3339.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Momentary power and hourly energy outside 0..100 (kW, kWh) cannot be a household's: a counter reset,
// a wrong unit or a broken reading.
constexpr double kMaxPlausible = 100;
// How long an hour whose energy the database could not give is tried again: as long as the outbox
// keeps a report the company could not take.
constexpr hours kCatchUp{24 * 7};

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::string meanPowerQuery(int64_t after, int64_t before, int64_t id) {
  return fmt::format(
      R"(SELECT mean(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND time > {}s AND time < {}s AND "dev_id" = '{}')",
      after, before, id);
}

std::string lastPowerQuery(int64_t after, int64_t id) {
  return fmt::format(
      R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND time > {}s AND "dev_id" = '{}')",
      after, id);
}

// An energy counter's difference in kWh: "Wh" is divided by 1000, any other unit is kWh already.
double inKwh(double e, const std::string& unit) { return unit == "Wh" ? e / 1000 : e; }

// A weighted mean over the days of the window that have history: today weighs n, the oldest day 1. A
// day without history is left out of the divisor too, so that it does not pull the mean towards 0.
struct weightedDays {
  double sum = 0;
  double weights = 0;
  int64_t used = 0;
  void Add(double e, int64_t weight) {
    sum += e * static_cast<double>(weight);
    weights += static_cast<double>(weight);
    ++used;
  }
  double Mean() const { return sum / weights; }
};

// Says how many days a baseline rests on when some had no history.
void logDaysUsed(int64_t id, const weightedDays& days, int64_t n) {
  if (days.used < n) spdlog::info("Baseline of device ID: {} uses {} of {} days", id, days.used, n);
}

// An error as the history lines print it: "<nil>" for none.
std::string errorText(const vrelkit::Error& err) { return err ? err.Text() : "<nil>"; }

void logError(std::string_view msg, const vrelkit::Error& err) {
  logging::LogWith(spdlog::level::err, msg, {{"error", err.Text()}});
}

std::string hourText(std::chrono::system_clock::time_point from) {
  return timeutil::FormatRfc3339(from, timeutil::Oslo(), timeutil::Fraction::None);
}

// What the database could not give is not sent: a 0 would be a figure, and a wrong one; and a load
// taken out of use for an outage would leave the household's forecasts and sessions.
vrelkit::Error unanswered(const SensorKind& kind) {
  auto err = vrelkit::Error::Format("{} not sent: the database did not answer", kind.Name);
  spdlog::error(err.Text());
  return err;
}

}  // namespace

reporter::reporter(std::shared_ptr<config> settings, std::shared_ptr<tsdb::Client> client,
                   std::shared_ptr<weltoClient> company, const timeutil::Clock& c, timeutil::Zone localZone,
                   DeviceLock lock, Outbox* kept)
    : cfg(std::move(settings)),
      influx(std::move(client)),
      welto(std::move(company)),
      clock(c),
      local(std::move(localZone)),
      deviceLock(std::move(lock)),
      outbox(kept) {
  if (!deviceLock) {
    deviceLock = [mu = std::make_shared<std::mutex>()](const std::function<void()>& fn) {
      std::lock_guard g(*mu);
      fn();
    };
  }
}

// --- device records -------------------------------------------------------------------------------

std::vector<reporter::deviceCopy> reporter::copyDevices(const FlexDevices& devices) const {
  std::vector<deviceCopy> out;
  out.reserve(devices.size());
  deviceLock([&] {
    for (const auto& d : devices) {
      if (d) out.push_back({d, *d});
    }
  });
  return out;
}

std::optional<HanMeter> reporter::copyMeter(const std::shared_ptr<HanMeter>& meter) const {
  std::optional<HanMeter> out;
  if (meter) deviceLock([&] { out = *meter; });
  return out;
}

void reporter::disable(deviceCopy& device) const {
  device.fields.Enabled = false;
  deviceLock([&] { device.record->Enabled = false; });
}

// --- sending --------------------------------------------------------------------------------------

vrelkit::Error reporter::send(const SensorKind& kind, double value, time_point at, const timeutil::Zone& zone) {
  // The company's JSON has no form for NaN or infinities; the encoder would refuse the message anyway.
  if (!std::isfinite(value)) {
    return vrelkit::Error::Format("{} is not a finite number ({}): not sent", kind.Name, vrelkit::FormatGeneral(value));
  }
  if (!welto) return vrelkit::Error("no flexibility-service client");
  WeltoSensorMessage msg;
  msg.Unit = kind.Unit;
  msg.Type = kind.Type;
  msg.SensorID = kind.SensorId;
  msg.DeviceID = cfg->GetWeltoDeviceID();
  msg.Value = value;
  msg.Timestamp = at;
  msg.TimestampZone = zone;
  msg.ClassName = kSensorValueClass;
  if (outbox) return outbox->Send(kind, msg);
  return welto->SendSensorMessage(msg);
}

vrelkit::Error reporter::reportSwitchState(double state) {
  spdlog::debug("Reporting switch state to Welto.");
  if (auto err = send(kSwitchState, state, clock.Now(), local)) {
    logError(fmt::format("Failed to report switch state to Welto: {}", fixedText(state, 2)), err);
    return err;
  }
  spdlog::info("Switch state is reported successfuly: {}", fixedText(state, 2));
  return {};
}

// --- momentary power ------------------------------------------------------------------------------

reporter::time_point reporter::getCurrentMinute() const { return std::chrono::floor<minutes>(clock.Now()); }

void reporter::makeMomentaryReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices) {
  spdlog::debug("Making momentary reports to Welto.");
  reportMomentaryPower(meter);
  reportDevicesMomentaryPower(devices);
}

void reporter::reportMomentaryPower(const std::shared_ptr<HanMeter>& meterRecord) {
  spdlog::debug("Reporting momentary power consumption of HAN.");
  const auto meter = copyMeter(meterRecord);
  if (!meter) return;
  const time_point t = getCurrentMinute();
  const int64_t u = unixSeconds(t);
  const tsdb::Result mean = influx->Query(meanPowerQuery(u - 60, u, meter->DeviceID));
  if (!mean.Present()) {
    (void)unanswered(kHanPower);
    return;
  }
  auto [p, err] = mean.GetSingleData();
  if (err) {
    const tsdb::Result lastResult =
        influx->Query(lastPowerQuery(unixSeconds(t - cfg->GetReportingThreshold()), meter->DeviceID));
    if (!lastResult.Present()) {
      (void)unanswered(kHanPower);
      return;
    }
    auto last = lastResult.GetSingleData();
    p = last.value;
    if (last.err) {
      logError(fmt::format("Error when retrieving last known momentary power consumpton of HAN for device ID: {}. "
                           "Reporting zero instead.",
                           meter->DeviceID),
               last.err);
      p = 0;
    }
  }
  if (meter->PowerUnit == "W") p /= 1000;
  if (p > kMaxPlausible || p < 0) {
    spdlog::error(
        "Calculated momentary power consumption for device ID {} is {} kW and exceeds defined thresholds. Reporting "
        "zero instead.",
        meter->DeviceID, fixedText(p, 4));
    p = 0;
  }
  if (auto sendErr = send(kHanPower, p, t, timeutil::Oslo())) {
    logError("Error while reporting momentary power consumption of HAN to Welto.", sendErr);
    return;
  }
  spdlog::info("Momentary power consumption of HAN reported successfuly: {} kW", fixedText(p, 4));
}

void reporter::reportDevicesMomentaryPower(const FlexDevices& devices) {
  spdlog::debug("Reporting momentary power consumption of flexible devices.");
  const time_point t = getCurrentMinute();
  double sum = 0;
  for (const auto& d : copyDevices(devices)) {
    if (!d.fields.Flexible) continue;
    const auto p = getDeviceMomentaryPower(d.fields, t);
    if (!p) {
      (void)unanswered(kDevicesPower);  // one load unknown: the sum is unknown
      return;
    }
    sum += *p;
  }
  if (auto err = send(kDevicesPower, sum, t, timeutil::Oslo())) {
    logError("Error while reporting momentary power consumption of flexible devices to Welto.", err);
    return;
  }
  spdlog::info("Momentary power consumption of flexible devices reported successfuly: {} kW", fixedText(sum, 4));
}

std::optional<double> reporter::getDeviceMomentaryPower(const FlexDevice& device, time_point minute) {
  // No one-minute mean for devices: the last reading stands for the present power. A power sensor's
  // readings are in a series of their own.
  const tsdb::Result r = influx->Query(device.GetLastPowerAfterQuery(unixSeconds(minute - cfg->GetReportingThreshold())));
  if (!r.Present()) return std::nullopt;
  auto [value, err] = r.GetSingleData();
  if (err) {
    logError(fmt::format("Error when retrieving last known momentary power consumpton for device ID: {}. Reporting "
                         "zero instead.",
                         device.DeviceID),
             err);
    return 0;
  }
  // Readings are in the device's learnt unit; one not known (yet) is taken to be W.
  const double p = device.Unit == "kW" ? value : value / 1000;
  if (p > kMaxPlausible || p < 0) {
    spdlog::error(
        "Calculated momentary power consumption for device ID {} is {} kW and exceeds defined thresholds. Reporting "
        "zero instead.",
        device.DeviceID, fixedText(p, 4));
    return 0;
  }
  return p;
}

// --- hourly energy --------------------------------------------------------------------------------

std::pair<reporter::time_point, reporter::time_point> reporter::getPreviousHourRange(time_point now) {
  // Oslo's offsets are whole hours, so the UTC hour starts where Oslo's does.
  const time_point to = std::chrono::floor<hours>(now);
  return {to - hours(1), to};
}

std::optional<double> reporter::getDeviceHourlyEnergy(int64_t id, const EnergyQuery& query, time_point from,
                                                      time_point to, const std::string& unit) {
  const std::string failure = fmt::format("Error when calculating hourly energy consumption for device ID {}.", id);
  const tsdb::Result first = influx->Query(query(unixSeconds(from)));
  if (!first.Present()) return std::nullopt;
  auto start = first.GetSingleData();
  if (start.err) {
    logError(failure, start.err);
    return 0;
  }
  const tsdb::Result second = influx->Query(query(unixSeconds(to)));
  if (!second.Present()) return std::nullopt;
  auto end = second.GetSingleData();
  if (end.err) {
    logError(failure, end.err);
    return 0;
  }
  const double e = inKwh(end.value - start.value, unit);
  if (e > kMaxPlausible || e < 0) {
    // Also what a counter reset (a new meter, a wrap) gives for its hour.
    spdlog::error(
        "Calculated hourly energy consumption for device ID {} is {} kWh and exceeds defined thresholds. Reporting "
        "zero instead.",
        id, fixedText(e, 4));
    return 0;
  }
  return e;
}

void reporter::makeHourlyReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices) {
  makeHourlyReports(meter, devices, clock.Now());
}

void reporter::makeHourlyReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices, time_point now) {
  spdlog::debug("Making hourly reports to Welto.");
  for (const auto& d : copyDevices(devices)) {
    if ((d.fields.Flexible || d.fields.Enabled) && !d.fields.HasEnergyCounter()) {
      spdlog::info("Device ID {} ({}) has no energy counter: left out of the hourly energy and the forecasts",
                   d.fields.DeviceID, d.fields.Alias);
    }
  }
  reportEnergy(meter, now);
  reportDevicesEnergy(devices, now);
  // The forecasts log their own failures; an extreme value is dropped without a word.
  (void)reportBaseline(meter, now);
  (void)reportDevicesBaseline(devices, now);
  (void)reportTomorrowsFlexibility(devices, now);
}

std::vector<reporter::time_point> reporter::takeHours(const SensorKind& kind, std::set<time_point>& missed,
                                                     time_point latest) {
  std::lock_guard lock(missedMu);
  std::vector<time_point> due;
  // Hours after `latest` (a set made for an earlier hour) stay for the sets that reach them.
  for (auto it = missed.begin(); it != missed.end() && *it < latest; it = missed.erase(it)) {
    if (*it < latest - kCatchUp) {
      spdlog::warn("{} of the hour from {} is not sent: the hour is more than {} days past", kind.Name,
                   hourText(*it), kCatchUp.count() / 24);
      continue;
    }
    due.push_back(*it);
  }
  missed.erase(latest);
  due.push_back(latest);
  return due;
}

void reporter::reportHourlyEnergy(const SensorKind& kind, std::set<time_point>& missed, time_point latest,
                                  const std::function<std::optional<double>(time_point)>& energyOf,
                                  std::string_view failure, std::string_view success) {
  bool answering = true;
  for (const time_point from : takeHours(kind, missed, latest)) {
    const bool late = from != latest;
    // Once the database has not answered in this set the other hours are not asked: a database that
    // accepts and stalls costs each question the client's whole time-out, and a week of hours would
    // hold the set for hours.
    std::optional<double> e;
    if (answering) e = energyOf(from);
    if (!e) {
      answering = false;
      {
        std::lock_guard lock(missedMu);
        missed.insert(from);
      }
      // Said once per hour; an hour tried again and still unknown is not news.
      spdlog::log(late ? spdlog::level::debug : spdlog::level::err,
                  "{} of the hour from {} not sent: the database did not answer; it follows once the database answers",
                  kind.Name, hourText(from));
      continue;
    }
    if (auto err = send(kind, *e, from, timeutil::Oslo())) {
      logError(failure, err);
      continue;
    }
    spdlog::info("{}: {} kWh", success, fixedText(*e, 4));
    if (late) spdlog::info("{} of the hour from {} sent late, the database answers again", kind.Name, hourText(from));
  }
}

void reporter::reportEnergy(const std::shared_ptr<HanMeter>& meterRecord, time_point now) {
  spdlog::debug("Reporting hourly energy consumption of HAN.");
  const auto meter = copyMeter(meterRecord);
  if (!meter) return;
  reportHourlyEnergy(
      kHanEnergy, missedMeterHours, getPreviousHourRange(now).first,
      [&](time_point from) {
        return getDeviceHourlyEnergy(
            meter->DeviceID, [&](int64_t s) { return meter->GetLastEnergyBeforeQuery(s); }, from, from + hours(1),
            meter->EnergyUnit);
      },
      "Error while reporting hourly energy consumption of HAN to Welto.",
      "Hourly energy consumption of HAN reported successfuly");
}

void reporter::reportDevicesEnergy(const FlexDevices& devices, time_point now) {
  spdlog::debug("Reporting hourly energy consumption of flexible devices.");
  const auto copies = copyDevices(devices);
  reportHourlyEnergy(
      kDevicesEnergy, missedDeviceHours, getPreviousHourRange(now).first,
      [&](time_point from) -> std::optional<double> {
        double sum = 0;
        for (const auto& d : copies) {
          // A power sensor has no counter to count from; each device passes the range test on its own.
          if (!d.fields.Flexible || !d.fields.HasEnergyCounter()) continue;
          const auto e = getDeviceHourlyEnergy(
              d.fields.DeviceID, [&](int64_t s) { return d.fields.GetLastEnergyBeforeQuery(s); }, from,
              from + hours(1), d.fields.EnergyUnit);
          if (!e) return std::nullopt;  // one load unknown: the sum is unknown
          sum += *e;
        }
        return sum;
      },
      "Error while reporting hourly energy consumption of flexible devices to Welto.",
      "Hourly energy consumption of flexible devices reported successfuly");
}

// --- forecasts ------------------------------------------------------------------------------------

reporter::localHour reporter::toLocalHour(time_point now) const {
  const auto wall = local.ToLocal(now);
  const auto day = date::floor<date::days>(wall);
  return {day, std::chrono::floor<hours>(wall - day)};
}

reporter::time_point reporter::osloWallClock(const localHour& at, int64_t daysAhead, hours extra) {
  // Calendar arithmetic on the wall clock: a day is a date step, not 24 hours, across a clock change.
  return timeutil::Oslo().FromLocal(at.day + date::days(daysAhead) + at.hour + extra);
}

reporter::time_point reporter::historyEnd(time_point now, int64_t daysBack) const {
  // Today's hour ends at the instant the current hour began. Its wall-clock time would name two
  // instants on the autumn night, and the later one lies in the future.
  const time_point hourStart = std::chrono::floor<hours>(now);
  if (daysBack == 0) return hourStart;
  return osloWallClock(toLocalHour(hourStart), -daysBack);
}

reporter::dayEnergy reporter::energyOfHourEndingAt(const EnergyQuery& query, time_point end) {
  dayEnergy day;
  const tsdb::Result first = influx->Query(query(unixSeconds(end - hours(1))));
  // Not asked twice when it did not answer: each question to a stalled database costs its time-out.
  const tsdb::Result second = first.Present() ? influx->Query(query(unixSeconds(end))) : tsdb::Result();
  day.first = first.GetSingleData();
  day.second = second.GetSingleData();
  day.answered = first.Present() && second.Present();
  return day;
}

void reporter::logFailedBaselineDay(int64_t id, const dayEnergy& day) {
  spdlog::error("Error when calculating baseline energy of device ID: {}", id);
  spdlog::error(errorText(day.first.err));
  spdlog::error(errorText(day.second.err));
  spdlog::error(vrelkit::FormatGeneral(day.first.value));
  spdlog::error(vrelkit::FormatGeneral(day.second.value));
}

vrelkit::Result<int64_t> reporter::forecastWindow(const SensorKind& kind) const {
  const int64_t n = cfg->GetNDays();
  if (n < 1) {
    // No day to weigh: the mean would be 0/0, and every device would look as if all its days failed.
    auto err = vrelkit::Error::Format("{} not sent: the window is {} days", kind.Name, n);
    spdlog::error(err.Text());
    return {0, err};
  }
  return {n, {}};
}

vrelkit::Error reporter::sendForecast(const SensorKind& kind, double value, const localHour& now) {
  // Tomorrow, one hour after the current one: the hour the company plans next.
  const time_point at = osloWallClock(now, 1, hours(1));
  if (auto err = send(kind, value, at, timeutil::Oslo())) {
    spdlog::error("Message could NOT be sent");
    spdlog::error(err.Text());
    return err;
  }
  return {};
}

vrelkit::Error reporter::reportBaseline(const std::shared_ptr<HanMeter>& meterRecord, time_point nowTime) {
  spdlog::debug("Reporting tomorrows HAN baseline energy amount for this time");
  const auto meter = copyMeter(meterRecord);
  if (!meter) return vrelkit::Error("no HAN meter");
  const auto [n, windowErr] = forecastWindow(kHanBaseline);
  if (windowErr) return windowErr;
  weightedDays days;
  for (int64_t i = 0; i < n; ++i) {
    const dayEnergy day = energyOfHourEndingAt([&](int64_t s) { return meter->GetLastEnergyBeforeQuery(s); },
                                               historyEnd(nowTime, i));
    if (!day.answered) return unanswered(kHanBaseline);
    if (day.Failed()) {
      logFailedBaselineDay(meter->DeviceID, day);
      continue;
    }
    days.Add(inKwh(day.Value(), meter->EnergyUnit), n - i);
  }
  if (days.used == 0) {
    // Without a single day the household's baseline is not known; 0 would be a figure, and a wrong one.
    auto err = vrelkit::Error::Format("{} not sent: no day of the {} has history", kHanBaseline.Name, n);
    spdlog::error(err.Text());
    return err;
  }
  logDaysUsed(meter->DeviceID, days, n);
  const double baseline = days.Mean();
  if (baseline > kMaxPlausible || baseline < 0) return vrelkit::Error("extreme value detected not sending message");
  if (auto err = sendForecast(kHanBaseline, baseline, toLocalHour(nowTime))) return err;
  spdlog::info("Baseline reported successfuly : {} kWh", fixedText(baseline, 2));
  return {};
}

vrelkit::Error reporter::reportDevicesBaseline(const FlexDevices& devices, time_point nowTime) {
  spdlog::debug("Reporting tomorrows Asset baseline energy amount for this time");
  const auto [n, windowErr] = forecastWindow(kDevicesBaseline);
  if (windowErr) return windowErr;
  // The devices with history on every day are summed day by day and weighed together; a device with
  // gaps adds its own weighted mean over the days it has.
  std::vector<double> fullDays(static_cast<size_t>(n), 0);
  double gappy = 0;
  for (auto& d : copyDevices(devices)) {
    // A power sensor has no counter: it is left out, and stays in use.
    if (!d.fields.Enabled || !d.fields.HasEnergyCounter()) continue;
    std::vector<double> energies(static_cast<size_t>(n), 0);
    weightedDays days;
    for (int64_t i = 0; i < n; ++i) {
      const dayEnergy day = energyOfHourEndingAt([&](int64_t s) { return d.fields.GetLastEnergyBeforeQuery(s); },
                                                 historyEnd(nowTime, i));
      if (!day.answered) return unanswered(kDevicesBaseline);
      if (day.Failed()) {
        logFailedBaselineDay(d.fields.DeviceID, day);
        continue;
      }
      energies[static_cast<size_t>(i)] = inKwh(day.Value(), d.fields.EnergyUnit);
      days.Add(energies[static_cast<size_t>(i)], n - i);
    }
    if (days.used == 0) {
      // No history at all would pull every later forecast down: the device leaves the forecasts (and
      // the sessions) until the user selects it again.
      spdlog::warn("Disabling this device to make sure no errors are created again.");
      spdlog::info("Disabling: {}", d.fields.Alias);
      disable(d);
      continue;
    }
    if (days.used < n) {
      logDaysUsed(d.fields.DeviceID, days, n);
      gappy += days.Mean();
      continue;
    }
    for (size_t i = 0; i < fullDays.size(); ++i) fullDays[i] += energies[i];
  }
  weightedDays full;
  for (int64_t i = 0; i < n; ++i) full.Add(fullDays[static_cast<size_t>(i)], n - i);
  const double baseline = full.Mean() + gappy;
  if (baseline > kMaxPlausible || baseline < 0) return vrelkit::Error("Extreme value detected not sending message");
  if (auto err = sendForecast(kDevicesBaseline, baseline, toLocalHour(nowTime))) return err;
  spdlog::info("Baseline reported successfuly : {} kWh", fixedText(baseline, 2));
  return {};
}

vrelkit::Error reporter::reportTomorrowsFlexibility(const FlexDevices& devices, time_point nowTime) {
  spdlog::debug("reporting tomorrows flexible energy amount");
  const auto [n, windowErr] = forecastWindow(kTomorrowsFlexibility);
  if (windowErr) return windowErr;
  double sum = 0;
  // Outside the available hours nothing can be offered: 0 is sent without a query.
  if (cfg->IsAvailable(nowTime, local)) {
    for (auto& d : copyDevices(devices)) {
      if (!d.fields.Enabled || !d.fields.HasEnergyCounter()) continue;
      double total = 0;
      int64_t failed = 0;
      for (int64_t j = 0; j < n; ++j) {
        const dayEnergy day = energyOfHourEndingAt([&](int64_t s) { return d.fields.GetLastEnergyBeforeQuery(s); },
                                                   historyEnd(nowTime, j));
        if (!day.answered) return unanswered(kTomorrowsFlexibility);
        if (day.Failed()) {
          spdlog::error("Error when calculating flexible energy of device ID: {}", d.fields.PowerDeviceID);
          spdlog::error(errorText(day.first.err));
          spdlog::error(errorText(day.second.err));
          ++failed;
          continue;
        }
        total += inKwh(day.Value(), d.fields.EnergyUnit);
      }
      if (failed == n) {
        spdlog::info("Disabling: {}", d.fields.Alias);
        disable(d);
        spdlog::warn("All days data had errors prevented from division by zero");
        continue;
      }
      sum += total / static_cast<double>(n - failed);  // the mean over the days that have history
    }
  }
  sum *= cfg->GetTrustPercent();
  spdlog::debug("Calculated Flex Amount {}", fixedText(sum, 5));
  if (sum > kMaxPlausible || sum < 0) return vrelkit::Error("Extreme value detected not sending message");
  if (auto err = sendForecast(kTomorrowsFlexibility, sum, toLocalHour(nowTime))) return err;
  spdlog::info("Flexiblity reported successfuly : {} kWh", fixedText(sum, 5));
  return {};
}

}  // namespace quelvar::dudevazar
