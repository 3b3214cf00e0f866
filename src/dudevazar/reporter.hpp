// The report engine: builds the sensor messages for the flexibility company from the time-series
// database and sends them through the company client. One is made by the engine and reached with
// `DudeVazar::Reporter()`; the report workers call its two sets, or the engine's shorthands that take
// the records under the device-data lock first:
//
//   engine->MakeMomentaryReports();     // every minute: main meter's and flexible devices' power
//   engine->MakeHourlyReports();        // at each full hour: past hour's energy, then the forecasts
//   engine->Reporter().reportSwitchState(anyEnabledDeviceOn ? 0 : 1);
//
// Each report reads the fields it needs from the device records under the engine's device-data lock
// (a copy), then queries and sends without it. The forecasts rest on the days of the window that have
// history, and take a flexible device out of use (`Enabled` false) only when none of its days has; that
// write takes the lock too. A device measured by a power sensor has no energy counter: it is left out
// of the hourly energy and the forecasts, and stays in use.
//
// A value that is not a finite number is never sent: the send fails with an error naming the report,
// which the report logs as any other failed send. Without a main meter the main meter's reports send
// nothing. A window of fewer than one day sends no forecast and disables nothing; a main meter without
// a day of history sends no baseline.
//
// A database that does not answer (down, unreachable, its reply unreadable) makes no figure: a
// minute's power is not sent (the next minute's follows as usual); the hourly energy of that hour is
// not sent and is tried again by every later hourly set, oldest first, before its own hour, for up to
// 7 days (once the database fails to answer within a set, the set's remaining hours wait for the next
// set unasked); a forecast is not sent; no device is taken out of use.
//
// Between reports it keeps only those hours (in memory: a restart forgets them); settings come from
// the shared record at each report, the time from the engine's clock.
//
// Thread-safety: every operation may be called from any thread, also concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>
#include <vrelkit/error.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/devices.hpp"
#include "dudevazar/outbox.hpp"
#include "dudevazar/sensor_catalogue.hpp"
#include "dudevazar/welto.hpp"
#include "timeutil/clock.hpp"
#include "timeutil/zones.hpp"
#include "tsdb/client.hpp"

namespace quelvar::dudevazar {

class reporter {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using FlexDevices = std::vector<std::shared_ptr<FlexDevice>>;
  // Runs the function with the lock that guards the device records held.
  using DeviceLock = std::function<void(const std::function<void()>&)>;
  // The query of a meter's last energy reading before a Unix second.
  using EnergyQuery = std::function<std::string(int64_t)>;

  // `welto` may be null: every send then fails with "no flexibility-service client". `local` is the
  // hub's zone, whose date and hour pick the forecasts' hours and whose offset stamps the switch
  // state. Without `deviceLock` the reporter guards the records with a lock of its own. With an
  // `outbox` (which must outlive the reporter) every message goes through it, and what the company
  // could not take is sent later; without one a failed message is only logged.
  reporter(std::shared_ptr<config> cfg, std::shared_ptr<tsdb::Client> influx, std::shared_ptr<weltoClient> welto,
           const timeutil::Clock& clock = timeutil::SystemClock(), timeutil::Zone local = timeutil::Local(),
           DeviceLock deviceLock = {}, Outbox* outbox = nullptr);
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;

  // The minute set: the main meter's momentary power (SensorId 90), then the flexible devices' sum
  // (SensorId 80). A null meter sends only the second.
  void makeMomentaryReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices);
  // The hourly set, each whatever the previous gave: the past hour's energy of the main meter (860) and
  // of the flexible devices (800), the main meter's baseline (992), the devices' baseline (206) and
  // tomorrow's flexibility (991).
  void makeHourlyReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices);
  // The same set as it is made at `now`: the energy of the hour before `now`'s hour, the forecasts for
  // the hour after it tomorrow. Only the hour of `now` counts; the report workers make a set that a
  // step of the wall clock skipped this way.
  void makeHourlyReports(const std::shared_ptr<HanMeter>& meter, const FlexDevices& devices, time_point now);

  // Sends the household's switch state (1: no enabled flexible device is on, 0: one is), stamped with
  // the moment of sending in local time. Logs the outcome and returns the send's error.
  vrelkit::Error reportSwitchState(double state);

  // The parts of the two sets; those of the hourly set at the current time, or as made at `now`.
  void reportMomentaryPower(const std::shared_ptr<HanMeter>& meter);
  void reportDevicesMomentaryPower(const FlexDevices& devices);
  void reportEnergy(const std::shared_ptr<HanMeter>& meter) { reportEnergy(meter, clock.Now()); }
  void reportEnergy(const std::shared_ptr<HanMeter>& meter, time_point now);
  void reportDevicesEnergy(const FlexDevices& devices) { reportDevicesEnergy(devices, clock.Now()); }
  void reportDevicesEnergy(const FlexDevices& devices, time_point now);
  // The forecasts give the extreme-value error, the window error, "no HAN meter", the main meter's
  // missing history, or the send's error.
  vrelkit::Error reportBaseline(const std::shared_ptr<HanMeter>& meter) { return reportBaseline(meter, clock.Now()); }
  vrelkit::Error reportBaseline(const std::shared_ptr<HanMeter>& meter, time_point now);
  vrelkit::Error reportDevicesBaseline(const FlexDevices& devices) { return reportDevicesBaseline(devices, clock.Now()); }
  vrelkit::Error reportDevicesBaseline(const FlexDevices& devices, time_point now);
  vrelkit::Error reportTomorrowsFlexibility(const FlexDevices& devices) {
    return reportTomorrowsFlexibility(devices, clock.Now());
  }
  vrelkit::Error reportTomorrowsFlexibility(const FlexDevices& devices, time_point now);

  // The current time truncated to the minute.
  time_point getCurrentMinute() const;
  // The hour that has just ended: from its start to the start of the current hour (of `now`'s).
  std::pair<time_point, time_point> getPreviousHourRange() const { return getPreviousHourRange(clock.Now()); }
  static std::pair<time_point, time_point> getPreviousHourRange(time_point now);
  // The energy in kWh between the last counter readings before `from` and before `to` (unit "Wh" is
  // divided by 1000); 0 when a reading is missing or the result is below 0 or above 100 kWh; nothing
  // when the database did not answer. `id` names the device in log lines.
  std::optional<double> getDeviceHourlyEnergy(int64_t id, const EnergyQuery& query, time_point from, time_point to,
                                              const std::string& unit);
  // The last power reading of the device's meter or power sensor within the reporting threshold before
  // `minute`, in kW (readings are in the device's unit, "kW" or else W); 0 when there is none or it is
  // below 0 or above 100 kW; nothing when the database did not answer.
  std::optional<double> getDeviceMomentaryPower(const FlexDevice& device, time_point minute);

 private:
  // A flexible device's fields as read under the lock, with the record they came from.
  struct deviceCopy {
    std::shared_ptr<FlexDevice> record;
    FlexDevice fields;
  };
  // The counter readings around one hour of the forecasts' history.
  struct dayEnergy {
    vrelkit::Result<double> first, second;
    bool answered = true;  // false: the database did not answer, nothing is known of the day
    bool Failed() const { return first.err || second.err; }
    double Value() const { return second.value - first.value; }
  };

  std::vector<deviceCopy> copyDevices(const FlexDevices& devices) const;
  std::optional<HanMeter> copyMeter(const std::shared_ptr<HanMeter>& meter) const;
  // Takes the device out of use, in its record (under the lock) and in the copy.
  void disable(deviceCopy& device) const;
  // The local date and hour of day of `now`.
  struct localHour {
    date::local_days day;
    std::chrono::hours hour;
  };
  localHour toLocalHour(time_point now) const;
  // The instant of the wall-clock hour `at.hour` on the date `daysAhead` days from `at.day`, in
  // Europe/Oslo (negative: days back).
  static time_point osloWallClock(const localHour& at, int64_t daysAhead, std::chrono::hours extra = {});
  // The end of the hour of history `daysBack` days before `now`'s: the start of the current hour for
  // today, the same wall-clock hour on each earlier calendar day.
  time_point historyEnd(time_point now, int64_t daysBack) const;
  dayEnergy energyOfHourEndingAt(const EnergyQuery& query, time_point end);
  // The lines of a day of a baseline without history: which device, the two errors, the two values.
  static void logFailedBaselineDay(int64_t id, const dayEnergy& day);
  // The forecasts' window, or an error (logged) when it holds no day.
  vrelkit::Result<int64_t> forecastWindow(const SensorKind& kind) const;
  vrelkit::Error sendForecast(const SensorKind& kind, double value, const localHour& now);
  vrelkit::Error send(const SensorKind& kind, double value, time_point at, const timeutil::Zone& zone);
  // The hours whose energy is due now, oldest first: those of `missed` before `latest` and within the
  // catch-up (taken out of it; older ones are dropped with a warning), then `latest`.
  std::vector<time_point> takeHours(const SensorKind& kind, std::set<time_point>& missed, time_point latest);
  // Sends the energy of the due hours (see takeHours), each as `energyOf` gives it, and logs each
  // outcome. An hour the database did not answer for goes back into `missed`, and so does every later
  // one of the set, unasked.
  void reportHourlyEnergy(const SensorKind& kind, std::set<time_point>& missed, time_point latest,
                          const std::function<std::optional<double>(time_point)>& energyOf, std::string_view failure,
                          std::string_view success);

  std::shared_ptr<config> cfg;
  std::shared_ptr<tsdb::Client> influx;
  std::shared_ptr<weltoClient> welto;
  const timeutil::Clock& clock;
  timeutil::Zone local;
  DeviceLock deviceLock;
  Outbox* outbox;
  std::mutex missedMu;  // guards the two sets below
  // The starts of the hours whose energy the database could not give, of the main meter and of the loads.
  std::set<time_point> missedMeterHours, missedDeviceHours;
};

}  // namespace quelvar::dudevazar
