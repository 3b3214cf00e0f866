// The reports against a real database: readings and counters are written at chosen times, the clock
// is pinned, and the exact bytes handed to the company client are checked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/fixed_text.hpp"
#include "engine_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/welto_fake.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::RecordingWelto;
using quelvar::testing::UtcTime;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using time_point = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// The instant of a wall-clock time in Oslo.
time_point OsloTime(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return timeutil::Oslo().FromLocal(date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) +
                                    std::chrono::minutes(mi) + std::chrono::seconds(s));
}

int64_t Unix(time_point t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

std::string Msg(std::string_view unit, std::string_view type, int sensor, std::string_view value,
                std::string_view timestamp) {
  return fmt::format(R"({{"Unit":"{}","Type":"{}","SensorId":{},"DeviceId":"hh-1","Value":{},"TimeStamp":"{}",)"
                     R"("ClassName":"SensorValue"}})",
                     unit, type, sensor, value, timestamp);
}
std::string Power(int sensor, std::string_view value, std::string_view ts) { return Msg("kW", "Power", sensor, value, ts); }
std::string Energy(int sensor, std::string_view value, std::string_view ts) {
  return Msg("kWh", "HourlyPower", sensor, value, ts);
}

class ReportsTest : public quelvar::testing::InfluxTest {
 protected:
  void SetUp() override {
    Influx().ResetHistorian();
    Options options;
    options.clock = &clock;
    options.welto = welto;
    options.localZone = &timeutil::Oslo();
    engine = testing::MakeEngine(Influx().QueryUrl(), options);
    engine->SetCredentials("hh-1", "sig");
  }

  reporter& Reports() { return engine->Reporter(); }

  void Write(std::string_view series, int64_t dev, double value, time_point t) {
    Influx().WritePoints("historian", "gen_raw",
                         fmt::format("{},dir=import,dev_id={} value={} {}", series, dev, value, Unix(t)));
  }
  void PowerAt(int64_t dev, double watts, time_point t) { Write("electricity_meter_power", dev, watts, t); }
  void SensorPowerAt(int64_t dev, double watts, time_point t) { Write("sensor_power.evt.sensor.report", dev, watts, t); }
  // A counter that grows by `perHour` in every hour from `from` to `to`: a reading 1 s before each hour.
  void SteadyCounter(int64_t dev, double perHour, time_point from, time_point to) {
    std::string lines;
    double total = 1000;
    for (time_point t = from; t <= to; t += 1h) {
      lines += fmt::format("electricity_meter_energy,dir=import,dev_id={} value={} {}\n", dev, total += perHour,
                           Unix(t - 1s));
    }
    Influx().WritePoints("historian", "gen_raw", lines);
  }
  void CounterAt(int64_t dev, double total, time_point t) { Write("electricity_meter_energy", dev, total, t); }
  // Counter readings that make the hour ending at `end` consume `e` (the reading before it stays lower).
  void HourEnergy(int64_t dev, double e, time_point end, double base = 1000) {
    CounterAt(dev, base, end - 61min);
    CounterAt(dev, base + e, end - 1min);
  }

  static std::shared_ptr<HanMeter> Meter(int64_t id, std::string powerUnit = "kW", std::string energyUnit = "kWh") {
    auto m = std::make_shared<HanMeter>();
    m->DeviceID = id;
    m->PowerUnit = std::move(powerUnit);
    m->EnergyUnit = std::move(energyUnit);
    return m;
  }
  static std::shared_ptr<FlexDevice> Device(int64_t id, bool flexible = true, bool enabled = true) {
    auto d = std::make_shared<FlexDevice>();
    d->SensorService = "meter_elec";
    d->DeviceID = id;
    d->PowerDeviceID = id + 1000;  // the metering device differs from the switch
    d->Alias = fmt::format("dev{}", id);
    d->Flexible = flexible;
    d->Enabled = enabled;
    return d;
  }
  // A load measured by a power sensor: its readings are in the sensor's series, and it has no counter.
  static std::shared_ptr<FlexDevice> Sensor(int64_t id) {
    auto d = Device(id);
    d->SensorService = "sensor_power";
    d->Unit = "W";
    return d;
  }
  void SetRecords(std::shared_ptr<HanMeter> meter, FlexDeviceList devices) {
    engine->WithDeviceData([&](DeviceData& d) {
      d.MainHanMeter = meter;
      d.Flexdevices = devices;
    });
  }

  // The JSON of every message sent so far.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& m : welto->Sent()) out.push_back(m.json);
    return out;
  }
  std::string Last() const {
    auto s = welto->Sent();
    return s.empty() ? "" : s.back().json;
  }

  LogCapture log;
  FakeClock clock{UtcTime(2021, 9, 1, 12, 5, 30)};  // 14:05:30 in Oslo
  std::shared_ptr<RecordingWelto> welto = std::make_shared<RecordingWelto>();
  std::shared_ptr<DudeVazar> engine;
};

TEST_F(ReportsTest, MainMeterMomentaryPower) {
  const time_point minute = OsloTime(2021, 9, 1, 14, 5);
  const std::string ts = "2021-09-01T14:05:00+02:00";
  struct Case {
    std::string name;
    std::string unit;
    std::vector<std::pair<time_point, double>> readings;
    std::string value;
    std::string line;  // an error line expected once, if any
  } cases[] = {
      // The bounds of the minute are exclusive: the readings on them are not in the mean.
      {"mean in W", "W", {{minute - 60s, 99999}, {minute - 58s, 3000}, {minute - 30s, 4000}, {minute - 2s, 3500},
                          {minute, 99999}}, "3.5", ""},
      {"mean in kW", "kW", {{minute - 40s, 3}, {minute - 20s, 4}}, "3.5", ""},
      {"empty unit is kW", "", {{minute - 40s, 5}}, "5.0000", ""},
      {"fraction", "kW", {{minute - 40s, 0.25}}, "0.25", ""},
      {"last reading 20 min ago", "W", {{minute - 20min, 2000}, {minute - 30min, 9000}}, "2.0000", ""},
      {"nothing in 75 min", "W", {{minute - 76min, 2000}},
       "0.0000", "Error when retrieving last known momentary power consumpton of HAN for device ID: {}. Reporting zero instead."},
      {"150 kW", "kW", {{minute - 10s, 150}}, "0.0000",
       "Calculated momentary power consumption for device ID {} is 150.0000 kW and exceeds defined thresholds. Reporting zero instead."},
      {"exactly 100 kW", "W", {{minute - 10s, 100000}}, "100.0000", ""},
      {"exactly 0", "kW", {{minute - 10s, 0}}, "0.0000", ""},
      {"below 0", "kW", {{minute - 10s, -0.5}}, "0.0000",
       "Calculated momentary power consumption for device ID {} is -0.5000 kW and exceeds defined thresholds. Reporting zero instead."},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    for (const auto& [t, v] : c.readings) PowerAt(id, v, t);
    LogCapture caseLog;
    Reports().reportMomentaryPower(Meter(id, c.unit));
    EXPECT_EQ(Last(), Power(90, c.value, ts));
    if (!c.line.empty()) {
      EXPECT_EQ(caseLog->Count(err, fmt::format(fmt::runtime(c.line), id)), 1);
    }
    EXPECT_EQ(caseLog->Count(info, fmt::format("Momentary power consumption of HAN reported successfuly: {} kW",
                                           fixedText(std::stod(c.value), 4))),
              1);
  }
  EXPECT_EQ(welto->Sent().size(), std::size(cases));
}

TEST_F(ReportsTest, DevicesMomentaryPower) {
  const time_point minute = OsloTime(2021, 9, 1, 14, 5);
  auto a = Device(1), b = Device(2, true, false), c = Device(3, false), d = Device(4), e = Device(5), f = Device(6);
  PowerAt(a->PowerDeviceID, 1200, minute - 5min);
  PowerAt(b->PowerDeviceID, 800, minute - 30s);     // not enabled, still flexible: counted
  PowerAt(c->PowerDeviceID, 2000, minute - 30s);    // not flexible: left out
  PowerAt(e->PowerDeviceID, 150000, minute - 30s);  // implausible: 0
  PowerAt(f->PowerDeviceID, 700, minute - 80min);   // too old: 0
  PowerAt(f->DeviceID, 700, minute - 30s);          // the switch's own id is not the meter
  Reports().reportDevicesMomentaryPower({a, b, c, d, e, f});
  Reports().reportDevicesMomentaryPower({c});
  EXPECT_EQ(Sent(), (std::vector<std::string>{Power(80, "2.0000", "2021-09-01T14:05:00+02:00"),
                                              Power(80, "0.0000", "2021-09-01T14:05:00+02:00")}));
  for (int id : {4, 6}) {
    EXPECT_EQ(log->Count(err, fmt::format("Error when retrieving last known momentary power consumpton for device "
                                          "ID: {}. Reporting zero instead.",
                                          id)),
              1);
  }
  EXPECT_EQ(log->Count(err, "Calculated momentary power consumption for device ID 5 is 150.0000 kW and exceeds "
                            "defined thresholds. Reporting zero instead."),
            1);
  EXPECT_EQ(log->Count(info, "Momentary power consumption of flexible devices reported successfuly: 2.0000 kW"), 1);
}

TEST_F(ReportsTest, MomentarySetThroughTheEngineWithAndWithoutMainMeter) {
  clock.Set(UtcTime(2021, 1, 15, 9, 0, 59, 999ms));  // winter: +01:00
  PowerAt(7, 1500, UtcTime(2021, 1, 15, 8, 59, 30));
  auto dev = Device(1);
  PowerAt(dev->PowerDeviceID, 500, UtcTime(2021, 1, 15, 8, 50));
  SetRecords(Meter(7, "W"), {dev});
  engine->MakeMomentaryReports();
  SetRecords(nullptr, {dev});
  engine->MakeMomentaryReports();
  const std::string ts = "2021-01-15T10:00:00+01:00";
  EXPECT_EQ(Sent(), (std::vector<std::string>{Power(90, "1.5", ts), Power(80, "0.5", ts), Power(80, "0.5", ts)}));
}

TEST_F(ReportsTest, HourlyEnergyOfMainMeter) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  const time_point h13 = OsloTime(2021, 9, 1, 13), h14 = OsloTime(2021, 9, 1, 14);
  struct Case {
    std::string unit;
    double before13, before14;
    std::string value;
    std::string line;
  } cases[] = {
      {"Wh", 12345000, 12347500, "2.5", ""},
      {"kWh", 12345, 12347.5, "2.5", ""},
      {"", 10, 15, "5.0000", ""},
      {"kWh", 50, 150, "100.0000", ""},
      {"kWh", 50, 150.5, "0.0000",
       "Calculated hourly energy consumption for device ID {} is 100.5000 kWh and exceeds defined thresholds. Reporting zero instead."},
      {"kWh", 900, 3, "0.0000",  // counter replaced
       "Calculated hourly energy consumption for device ID {} is -897.0000 kWh and exceeds defined thresholds. Reporting zero instead."},
  };
  int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + " " + c.value);
    ++id;
    // Both bounds are exclusive: a reading stamped on the hour belongs to the hour that starts there.
    CounterAt(id, c.before13 - 1, h13 - 30min);
    CounterAt(id, c.before13, h13 - 1s);
    CounterAt(id, (c.before13 + c.before14) / 2, h13);
    CounterAt(id, c.before14, h14 - 1s);
    CounterAt(id, c.before14 + 1000, h14);
    Reports().reportEnergy(Meter(id, "kW", c.unit));
    EXPECT_EQ(Last(), Energy(860, c.value, "2021-09-01T13:00:00+02:00"));
    if (!c.line.empty()) {
      EXPECT_EQ(log->Count(err, fmt::format(fmt::runtime(c.line), id)), 1);
    }
  }
  // Without a reading before 13:00 the hour is 0, with the error line; the second query is not needed.
  Reports().reportEnergy(Meter(99));
  EXPECT_EQ(Last(), Energy(860, "0.0000", "2021-09-01T13:00:00+02:00"));
  EXPECT_EQ(log->Count(err, "Error when calculating hourly energy consumption for device ID 99."), 1);
}

TEST_F(ReportsTest, HourlyEnergyOfFlexibleDevices) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  const time_point h13 = OsloTime(2021, 9, 1, 13), h14 = OsloTime(2021, 9, 1, 14);
  auto a = Device(1), b = Device(2), c = Device(3, false), d = Device(4), e = Device(5, true, false);
  CounterAt(a->PowerDeviceID, 10, h13 - 10min);
  CounterAt(a->PowerDeviceID, 10.75, h14 - 10min);
  CounterAt(b->PowerDeviceID, 3, h13 + 10min);  // nothing before 13:00: contributes 0
  CounterAt(c->PowerDeviceID, 1, h13 - 10min);  // not flexible
  CounterAt(c->PowerDeviceID, 6, h14 - 10min);
  CounterAt(d->PowerDeviceID, 9, h13 - 10min);  // going down: 0
  CounterAt(d->PowerDeviceID, 2, h14 - 10min);
  CounterAt(e->PowerDeviceID, 1, h13 - 10min);  // flexible though not enabled: counted
  CounterAt(e->PowerDeviceID, 1.5, h14 - 10min);
  Reports().reportDevicesEnergy({a, b, c, d, e});
  Reports().reportDevicesEnergy({});
  EXPECT_EQ(Sent(), (std::vector<std::string>{Energy(800, "1.25", "2021-09-01T13:00:00+02:00"),
                                              Energy(800, "0.0000", "2021-09-01T13:00:00+02:00")}));
  EXPECT_EQ(log->Count(err, "Error when calculating hourly energy consumption for device ID 2."), 1);
  EXPECT_EQ(log->Count(err, "Calculated hourly energy consumption for device ID 4 is -7.0000 kWh and exceeds defined "
                            "thresholds. Reporting zero instead."),
            1);
  EXPECT_EQ(log->Count(info, "Hourly energy consumption of flexible devices reported successfuly: 1.2500 kWh"), 1);
}

// Each device's readings in its own unit and series: power in "W" or "kW" (unknown: W), counters in
// "Wh" or kWh, a power sensor's power from its series and no counter at all. Per device, the minute's
// power, the hour's energy and the two device forecasts (n = 1).
TEST_F(ReportsTest, DevicesInTheirOwnUnitsAndSeries) {
  const time_point h13 = OsloTime(2021, 9, 1, 13), h14 = OsloTime(2021, 9, 1, 14);
  engine->SetNDays(1);
  struct Case {
    std::string name;
    std::string service, unit, energyUnit;
    double power;                // written to the series of `service`
    double before13, before14;   // counter readings; none for a power sensor
    std::vector<std::string> want;  // SensorId 80, 800, 206, 991
  } cases[] = {
      {"W plug", "meter_elec", "W", "kWh", 1200, 10, 12.5, {"1.2", "2.5", "2.5", "2.5"}},
      {"kW plug", "meter_elec", "kW", "kWh", 2, 10, 12.5, {"2.0000", "2.5", "2.5", "2.5"}},
      {"unit not learnt yet: W", "meter_elec", "", "", 800, 10, 12.5, {"0.8", "2.5", "2.5", "2.5"}},
      {"counter in Wh", "meter_elec", "W", "Wh", 1200, 12345000, 12347500, {"1.2", "2.5", "2.5", "2.5"}},
      {"power sensor", "sensor_power", "W", "", 640, 0, 0, {"0.64", "0.0000", "0.0000", "0.0000"}},
  };
  int64_t id = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Device(++id);
    d->SensorService = c.service;
    d->Unit = c.unit;
    d->EnergyUnit = c.energyUnit;
    if (c.service == "sensor_power") {
      SensorPowerAt(d->PowerDeviceID, c.power, h14 + 4min);
    } else {
      PowerAt(d->PowerDeviceID, c.power, h14 + 4min);
      CounterAt(d->PowerDeviceID, c.before13, h13 - 10min);
      CounterAt(d->PowerDeviceID, c.before14, h14 - 10min);
    }
    const size_t before = welto->Sent().size();
    clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
    Reports().reportDevicesEnergy({d});
    EXPECT_FALSE(Reports().reportDevicesBaseline({d}));
    EXPECT_FALSE(Reports().reportTomorrowsFlexibility({d}));
    clock.Set(OsloTime(2021, 9, 1, 14, 5, 30));
    Reports().reportDevicesMomentaryPower({d});
    const auto sent = Sent();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{Energy(800, c.want[1], "2021-09-01T13:00:00+02:00"),
                                        Energy(206, c.want[2], "2021-09-02T15:00:00+02:00"),
                                        Energy(991, c.want[3], "2021-09-02T15:00:00+02:00"),
                                        Power(80, c.want[0], "2021-09-01T14:05:00+02:00")}));
    EXPECT_TRUE(d->Enabled);
  }
  EXPECT_EQ(log.Count("Reporting zero instead"), 0);
  EXPECT_EQ(log.Count("Error when calculating"), 0);
  EXPECT_EQ(log.Count("Disabling"), 0);
}

// A panel heater measured by a power sensor, beside a metered plug, through two hourly sets and the
// minutes between: its power is counted every minute, it is left out of the energy and the forecasts
// with one line an hour, and it stays in use.
TEST_F(ReportsTest, APowerSensorLoadStaysInUseHourAfterHour) {
  const time_point h14 = OsloTime(2021, 9, 1, 14);
  SteadyCounter(7, 2, h14 - date::days(6), h14 + 1h);
  SteadyCounter(1001, 0.5, h14 - date::days(6), h14 + 1h);
  auto plug = Device(1), heater = Sensor(2);
  heater->Alias = "Panel heater";
  SetRecords(Meter(7, "W"), {plug, heater});
  for (auto t : {h14 + 10min, h14 + 40min}) {
    PowerAt(7, 3000, t);
    PowerAt(plug->PowerDeviceID, 500, t);
    SensorPowerAt(heater->PowerDeviceID, 1500, t);
  }

  for (auto now : {h14 + 5s, h14 + 30min, h14 + 1h + 5s, h14 + 1h + 30min}) {
    clock.Set(now);
    if (now == std::chrono::floor<std::chrono::hours>(now) + 5s) {
      engine->MakeHourlyReports();
    } else {
      engine->MakeMomentaryReports();
    }
  }
  const std::string t13 = "2021-09-01T13:00:00+02:00", t14 = "2021-09-01T14:00:00+02:00";
  const std::string t1430 = "2021-09-01T14:30:00+02:00", t1530 = "2021-09-01T15:30:00+02:00";
  const std::string tomorrow15 = "2021-09-02T15:00:00+02:00", tomorrow16 = "2021-09-02T16:00:00+02:00";
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        Energy(860, "2.0000", t13), Energy(800, "0.5", t13), Energy(992, "2.0000", tomorrow15),
                        Energy(206, "0.5", tomorrow15), Energy(991, "0.5", tomorrow15),
                        Power(90, "3.0000", t1430), Power(80, "2.0000", t1430),
                        Energy(860, "2.0000", t14), Energy(800, "0.5", t14), Energy(992, "2.0000", tomorrow16),
                        Energy(206, "0.5", tomorrow16), Energy(991, "0.5", tomorrow16),
                        Power(90, "3.0000", t1530), Power(80, "2.0000", t1530)}));
  EXPECT_TRUE(heater->Enabled);
  EXPECT_EQ(log->Count(info, "Device ID 2 (Panel heater) has no energy counter: left out of the hourly energy and "
                             "the forecasts"),
            2);
  EXPECT_EQ(log.Count("Disabling"), 0);
  EXPECT_EQ(log.Count("device ID: 2"), 0);
}

// The night the clocks go back: the hour before the first 02:00 ended at that instant, not at the
// later 02:00 an hour ahead, and the earlier days are the same wall-clock hour.
TEST_F(ReportsTest, BaselinesOnTheAutumnNight) {
  engine->SetNDays(5);
  auto dev = Device(1);
  SetRecords(Meter(7), {dev});
  const time_point first0200 = UtcTime(2021, 10, 31, 0), second0200 = UtcTime(2021, 10, 31, 1);
  // History only up to each run: nothing is known of the hour still to come.
  SteadyCounter(7, 1, first0200 - date::days(6), first0200);
  SteadyCounter(dev->PowerDeviceID, 0.5, first0200 - date::days(6), first0200);
  clock.Set(first0200 + 5s);
  EXPECT_FALSE(Reports().reportBaseline(Meter(7)));
  EXPECT_FALSE(Reports().reportDevicesBaseline({dev}));
  // The hour from the first 02:00 to the second, then the second run.
  CounterAt(7, 1146, second0200 - 1s);
  CounterAt(dev->PowerDeviceID, 1073, second0200 - 1s);
  clock.Set(second0200 + 5s);
  EXPECT_FALSE(Reports().reportBaseline(Meter(7)));
  EXPECT_FALSE(Reports().reportDevicesBaseline({dev}));
  const std::string tomorrow = "2021-11-01T03:00:00+01:00";
  EXPECT_EQ(Sent(), (std::vector<std::string>{Energy(992, "1.0000", tomorrow), Energy(206, "0.5", tomorrow),
                                              Energy(992, "1.0000", tomorrow), Energy(206, "0.5", tomorrow)}));
}

TEST_F(ReportsTest, HourlyEnergyOnClockChangeNights) {
  // Counter readings every UTC hour, growing by 1, 2, 3 ...: each reported hour has its own value.
  struct Case {
    time_point now;
    std::string value, ts;
  } cases[] = {
      // Spring: 02:00 is skipped.
      {UtcTime(2021, 3, 28, 1, 0, 5), "2.0000", "2021-03-28T01:00:00+01:00"},
      {UtcTime(2021, 3, 28, 2, 0, 5), "3.0000", "2021-03-28T03:00:00+02:00"},
      // Autumn: 02:00 comes twice, with its own offset each time.
      {UtcTime(2021, 10, 31, 1, 0, 5), "2.0000", "2021-10-31T02:00:00+02:00"},
      {UtcTime(2021, 10, 31, 2, 0, 5), "3.0000", "2021-10-31T02:00:00+01:00"},
  };
  for (auto day : {UtcTime(2021, 3, 27, 23), UtcTime(2021, 10, 30, 23)}) {
    double total = 100;
    for (int h = 0; h < 5; ++h) CounterAt(7, total += h, day + std::chrono::hours(h) - 1s);
  }
  for (const auto& c : cases) {
    clock.Set(c.now);
    Reports().reportEnergy(Meter(7));
    EXPECT_EQ(Last(), Energy(860, c.value, c.ts));
  }
}

TEST_F(ReportsTest, MainMeterBaseline) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  struct Case {
    std::string name;
    time_point now;
    int64_t n;
    std::string unit;
    std::vector<std::optional<double>> energies;  // the hour before `now`, today first; nothing: no reading
    std::string value;                            // empty: nothing sent
    std::string ts;
    std::string error;
  } cases[] = {
      {"worked example", OsloTime(2021, 9, 1, 14, 0, 5), 5, "kWh", {2, 1, 1, 3, 1}, "1.6", "2021-09-02T15:00:00+02:00", ""},
      {"in Wh", OsloTime(2021, 9, 1, 14, 0, 5), 5, "Wh", {2000, 1000, 1000, 3000, 1000}, "1.6",
       "2021-09-02T15:00:00+02:00", ""},
      {"one day", OsloTime(2021, 9, 1, 14, 0, 5), 1, "kWh", {2.5, 7}, "2.5", "2021-09-02T15:00:00+02:00", ""},
      // A meter with three days of history: the days without leave the divisor too, 1.5*12/12 (not /15).
      {"three of five days", OsloTime(2021, 9, 1, 14, 0, 5), 5, "kWh", {1.5, 1.5, 1.5}, "1.5",
       "2021-09-02T15:00:00+02:00", ""},
      {"one of five days", OsloTime(2021, 9, 1, 14, 0, 5), 5, "kWh", {2}, "2.0000", "2021-09-02T15:00:00+02:00", ""},
      {"no day", OsloTime(2021, 9, 1, 14, 0, 5), 5, "kWh", {}, "", "", "HAN baseline not sent: no day of the 5 has history"},
      // Days are calendar days of the wall clock: 14:00 in Oslo each day, across the autumn change.
      {"across the clock change", OsloTime(2021, 11, 1, 14, 0, 5), 5, "kWh", {2, 1, 1, 3, 1}, "1.6",
       "2021-11-02T15:00:00+01:00", ""},
      {"run at 23:00", OsloTime(2021, 9, 1, 23, 0, 5), 1, "kWh", {4}, "4.0000", "2021-09-03T00:00:00+02:00", ""},
      {"extreme", OsloTime(2021, 9, 1, 14, 0, 5), 1, "kWh", {100.5}, "", "",
       "extreme value detected not sending message"},
      {"exactly 100", OsloTime(2021, 9, 1, 14, 0, 5), 1, "kWh", {100}, "100.0000", "2021-09-02T15:00:00+02:00", ""},
  };
  int64_t id = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    clock.Set(c.now);
    const auto wall = timeutil::Oslo().ToLocal(c.now);
    const auto day = date::floor<date::days>(wall);
    const auto hour = std::chrono::floor<std::chrono::hours>(wall - day);
    for (size_t i = 0; i < c.energies.size(); ++i) {
      const time_point end = timeutil::Oslo().FromLocal(day - date::days(i) + hour);
      if (c.energies[i]) HourEnergy(id, *c.energies[i], end, 5000.0 * static_cast<double>(i + 1));
    }
    engine->SetNDays(c.n);
    const size_t before = welto->Sent().size();
    const auto sent = Reports().reportBaseline(Meter(id, "kW", c.unit));
    EXPECT_EQ(sent.Text(), c.error);
    if (c.value.empty()) {
      EXPECT_EQ(welto->Sent().size(), before);
    } else {
      EXPECT_EQ(Last(), Energy(992, c.value, c.ts));
    }
  }
  EXPECT_EQ(log->Count(info, "Baseline reported successfuly : 1.60 kWh"), 3);
  EXPECT_EQ(log->Count(info, "Baseline of device ID: 34 uses 3 of 5 days"), 1);
  EXPECT_EQ(log->Count(info, "Baseline of device ID: 35 uses 1 of 5 days"), 1);
  EXPECT_EQ(log->Count(err, "HAN baseline not sent: no day of the 5 has history"), 1);
  // The failed day: its own line, the two query errors, the two values.
  const auto lines = log->Lines();
  auto at = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.text == "Error when calculating baseline energy of device ID: 34";
  });
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 5);
  EXPECT_EQ((std::vector<std::string>{at[1].text, at[2].text, at[3].text, at[4].text}),
            (std::vector<std::string>{"query result is empty", "query result is empty", "0", "0"}));
}

TEST_F(ReportsTest, DevicesBaselineRestsOnTheDaysWithHistory) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  engine->SetNDays(5);
  auto day = [](int i) { return OsloTime(2021, 9, 1, 14) - date::days(i); };  // no clock change near
  auto a = Device(1), b = Device(2), c = Device(3), off = Device(4, true, false), plain = Device(5, false);
  auto heater = Sensor(6);
  for (int i = 0; i < 5; ++i) HourEnergy(a->PowerDeviceID, 1, day(i));
  for (int i = 0; i < 3; ++i) HourEnergy(c->PowerDeviceID, 2, day(i));  // b has nothing; c three days
  for (int i = 0; i < 5; ++i) HourEnergy(off->PowerDeviceID, 50, day(i));
  for (int i = 0; i < 5; ++i) HourEnergy(plain->PowerDeviceID, 0.5, day(i));  // not flexible, still enabled
  const FlexDeviceList all{a, b, c, off, plain, heater};
  SetRecords(Meter(7), all);

  EXPECT_FALSE(Reports().reportDevicesBaseline(all));
  // Each device's own weighted mean over its days with history: a 1, c 2 (three days), plain 0.5. The
  // heater has no counter to count from.
  EXPECT_EQ(Last(), Energy(206, "3.5", "2021-09-02T15:00:00+02:00"));
  std::vector<bool> enabled;
  for (const auto& d : all) enabled.push_back(d->Enabled);
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, false, true, true}));
  EXPECT_EQ(log->Count(err, "Error when calculating baseline energy of device ID: 2"), 5);
  EXPECT_EQ(log->Count(err, "Error when calculating baseline energy of device ID: 3"), 2);
  EXPECT_EQ(log.Count("device ID: 6"), 0);
  EXPECT_EQ(log->Count(warn, "Disabling this device to make sure no errors are created again."), 1);
  EXPECT_EQ(log->Count(info, "Disabling: dev2"), 1);
  EXPECT_EQ(log->Count(info, "Baseline of device ID: 3 uses 3 of 5 days"), 1);
  EXPECT_EQ(log->Count(info, "Baseline reported successfuly : 3.50 kWh"), 1);

  // The forecast then sees a, c and plain: means 1, 2 and 0.5.
  EXPECT_FALSE(Reports().reportTomorrowsFlexibility(all));
  EXPECT_EQ(Last(), Energy(991, "3.5", "2021-09-02T15:00:00+02:00"));
  EXPECT_TRUE(heater->Enabled);
  EXPECT_EQ(log->Count(info, "Flexiblity reported successfuly : 3.50000 kWh"), 1);
}

TEST_F(ReportsTest, TomorrowsFlexibility) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  engine->SetNDays(5);
  auto day = [](int i) { return OsloTime(2021, 9, 1, 14) - date::days(i); };  // no clock change near
  struct Case {
    std::string name;
    std::vector<std::optional<double>> energies;  // of one device, today first
    double trust;
    std::vector<std::string> available;
    std::string value;
    bool stillEnabled;
    std::string unit = "kWh";
  } cases[] = {
      {"mean of five days", {3, 2, 4, 3, 3}, 0.5, {"14"}, "1.5", true},
      {"three of five days", {1, 2, 3, std::nullopt, std::nullopt}, 1, {"14"}, "2.0000", true},
      {"no day", {}, 1, {"14"}, "0.0000", false},
      {"hour not available", {}, 1, {"13", "15"}, "0.0000", true},
      {"extreme", {101, 101, 101, 101, 101}, 1, {"14"}, "", true},
      {"counter in Wh", {3000, 2000, 4000, 3000, 3000}, 0.5, {"14"}, "1.5", true, "Wh"},
  };
  int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Device(++id);
    d->EnergyUnit = c.unit;
    for (size_t i = 0; i < c.energies.size(); ++i) {
      if (c.energies[i]) HourEnergy(d->PowerDeviceID, *c.energies[i], day(static_cast<int>(i)));
    }
    engine->SetTrustPercent(c.trust);
    engine->SetAvailability(c.available);
    const size_t before = welto->Sent().size();
    const auto sent = Reports().reportTomorrowsFlexibility({d});
    if (c.value.empty()) {
      EXPECT_EQ(sent.Text(), "Extreme value detected not sending message");
      EXPECT_EQ(welto->Sent().size(), before);
    } else {
      EXPECT_FALSE(sent);
      EXPECT_EQ(Last(), Energy(991, c.value, "2021-09-02T15:00:00+02:00"));
    }
    EXPECT_EQ(d->Enabled, c.stillEnabled);
  }
  EXPECT_EQ(log->Count(err, fmt::format("Error when calculating flexible energy of device ID: {}", 1042)), 2);
  EXPECT_EQ(log->Count(err, fmt::format("Error when calculating flexible energy of device ID: {}", 1043)), 5);
  EXPECT_EQ(log->Count(err, fmt::format("Error when calculating flexible energy of device ID: {}", 1044)), 0);
  EXPECT_EQ(log->Count(info, "Disabling: dev43"), 1);
  EXPECT_EQ(log->Count(warn, "All days data had errors prevented from division by zero"), 1);
  EXPECT_EQ(log->Count(debug, "Calculated Flex Amount 101.00000"), 1);
}

TEST_F(ReportsTest, ForecastTimestamps) {
  // Tomorrow, one hour after the current local hour; without devices 0 is offered.
  engine->SetNDays(1);
  struct Case {
    time_point now;
    std::string ts;
  } cases[] = {
      {OsloTime(2021, 9, 1, 14, 0, 5), "2021-09-02T15:00:00+02:00"},
      {OsloTime(2021, 9, 1, 14, 59, 59), "2021-09-02T15:00:00+02:00"},
      {OsloTime(2021, 12, 31, 23, 0, 5), "2022-01-02T00:00:00+01:00"},
      {OsloTime(2021, 3, 27, 1, 30), "2021-03-28T03:00:00+02:00"},   // 02:00 does not exist that night
      {OsloTime(2021, 3, 28, 3, 0, 5), "2021-03-29T04:00:00+02:00"},
      {OsloTime(2021, 10, 30, 1, 30), "2021-10-31T02:00:00+01:00"},  // 02:00 twice: the later one
      {UtcTime(2021, 10, 31, 0, 30), "2021-11-01T03:00:00+01:00"},  // 02:30 summer time
      {UtcTime(2021, 10, 31, 1, 30), "2021-11-01T03:00:00+01:00"},  // 02:30 winter time
  };
  for (const auto& c : cases) {
    clock.Set(c.now);
    EXPECT_FALSE(Reports().reportTomorrowsFlexibility({}));
    EXPECT_EQ(Last(), Energy(991, "0.0000", c.ts));
  }
}

TEST_F(ReportsTest, HourlySetThroughTheEngine) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  engine->SetNDays(1);
  auto dev = Device(1);
  HourEnergy(7, 2, OsloTime(2021, 9, 1, 14));
  HourEnergy(dev->PowerDeviceID, 0.5, OsloTime(2021, 9, 1, 14));
  const std::string hour = "2021-09-01T13:00:00+02:00", tomorrow = "2021-09-02T15:00:00+02:00";

  SetRecords(Meter(7), {dev});
  engine->MakeHourlyReports();
  EXPECT_EQ(Sent(), (std::vector<std::string>{Energy(860, "2.0000", hour), Energy(800, "0.5", hour),
                                              Energy(992, "2.0000", tomorrow), Energy(206, "0.5", tomorrow),
                                              Energy(991, "0.5", tomorrow)}));

  // Without a main meter its reports send nothing.
  SetRecords(nullptr, {dev});
  engine->MakeHourlyReports();
  const auto all = Sent();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()),
            (std::vector<std::string>{Energy(800, "0.5", hour), Energy(206, "0.5", tomorrow),
                                      Energy(991, "0.5", tomorrow)}));
}

TEST_F(ReportsTest, WindowOfZeroDaysSendsNoForecast) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  auto dev = Device(1);  // no history at all
  for (int64_t n : {0, -2}) {
    engine->SetNDays(n);
    SetRecords(Meter(7), {dev});
    engine->MakeHourlyReports();
    for (const char* name : {"HAN baseline", "Flexible devices' baseline", "Tomorrow's flexibility"}) {
      EXPECT_EQ(log->Count(err, fmt::format("{} not sent: the window is {} days", name, n)), 1);
    }
  }
  // Only the two energy reports of each run; the device stays in use.
  EXPECT_EQ(Sent().size(), 4u);
  EXPECT_TRUE(dev->Enabled);
  EXPECT_EQ(log->Count(info, "Disabling: dev1"), 0);
}

TEST_F(ReportsTest, NonFiniteValuesAreNotSent) {
  // A reading that is not a number reads as NaN, which no range test catches.
  clock.Set(UtcTime(2030, 6, 1, 12, 0, 30));
  Influx().WritePoints("historian", "gen_raw",
                       fmt::format("electricity_meter_power,dir=import,dev_id=7 value=\"n/a\" {}",
                                   Unix(UtcTime(2030, 6, 1, 11, 59, 40))));
  Reports().reportMomentaryPower(Meter(7));
  EXPECT_EQ(log->Count(err, "Error while reporting momentary power consumption of HAN to Welto."), 1);

  engine->SetTrustPercent(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(Reports().reportTomorrowsFlexibility({}).Text(), "Tomorrow's flexibility is not a finite number (NaN): not sent");
  EXPECT_EQ(log->Count(err, "Message could NOT be sent"), 1);
  EXPECT_EQ(log->Count(err, "Tomorrow's flexibility is not a finite number (NaN): not sent"), 1);

  EXPECT_EQ(Reports().reportSwitchState(std::numeric_limits<double>::infinity()).Text(),
            "Switch state is not a finite number (+Inf): not sent");
  EXPECT_EQ(log->Count(err, "Failed to report switch state to Welto: +Inf"), 1);
  EXPECT_TRUE(welto->Sent().empty());
}

TEST_F(ReportsTest, FailedSendsAreLogged) {
  clock.Set(OsloTime(2021, 9, 1, 14, 0, 5));
  engine->SetNDays(1);
  welto->FailWith(vrelkit::Error("401 Unauthorized"));
  HourEnergy(7, 2, OsloTime(2021, 9, 1, 14));
  SetRecords(Meter(7), {});
  engine->MakeMomentaryReports();
  engine->MakeHourlyReports();
  for (const char* line :
       {"Error while reporting momentary power consumption of HAN to Welto.",
        "Error while reporting momentary power consumption of flexible devices to Welto.",
        "Error while reporting hourly energy consumption of HAN to Welto.",
        "Error while reporting hourly energy consumption of flexible devices to Welto."}) {
    EXPECT_EQ(log->Count(err, line), 1) << line;
  }
  EXPECT_EQ(log->Count(err, "Message could NOT be sent"), 3);
  EXPECT_EQ(log->Count(err, "401 Unauthorized"), 3);
  EXPECT_EQ(welto->Sent().size(), 7u);  // tried once each, not retried
}

// The database as the reports see it, which a test can take away: every query then gets no result at
// all, as the client gives when the database cannot be reached.
class SwitchableDatabase final : public tsdb::Client {
 public:
  explicit SwitchableDatabase(std::string url) : real_(tsdb::NewClient(std::move(url))) {}
  tsdb::Result GetMeasurementList() override { return down ? tsdb::Result() : real_->GetMeasurementList(); }
  tsdb::Result Query(std::string_view q) override {
    if (!down) return real_->Query(q);
    ++unanswered;
    return {};
  }
  std::atomic<bool> down{false};
  std::atomic<int> unanswered{0};  // the queries asked while down

 private:
  std::unique_ptr<tsdb::Client> real_;
};

// The database away at the sets of 14:00 and 15:00 and a minute's set: no power or hour's energy is made
// up, no forecast goes out and no load is taken out of use; at 16:00 the two missed hours follow in their order, each with its
// own time stamp, before the hour just ended.
TEST_F(ReportsTest, HoursTheDatabaseCouldNotGiveFollowOnceItAnswers) {
  const time_point h14 = OsloTime(2021, 9, 1, 14);
  SteadyCounter(7, 2, h14 - date::days(2), h14 + 3h);
  SteadyCounter(1001, 0.5, h14 - date::days(2), h14 + 3h);
  auto db = std::make_shared<SwitchableDatabase>(Influx().QueryUrl());
  auto settings = std::make_shared<config>();
  settings->SetCredentials("hh-1", "sig");
  settings->SetNDays(1);
  reporter reports(settings, db, welto, clock, timeutil::Oslo());
  const auto meter = Meter(7);
  auto load = Device(1);

  db->down = true;
  for (auto now : {h14 + 5s, h14 + 1h + 5s}) {
    clock.Set(now);
    reports.makeHourlyReports(meter, {load});
  }
  reports.makeMomentaryReports(meter, {load});
  EXPECT_TRUE(welto->Sent().empty());
  for (const char* name : {"HAN momentary power", "Flexible devices' momentary power"}) {
    EXPECT_EQ(log->Count(err, fmt::format("{} not sent: the database did not answer", name)), 1) << name;
  }
  EXPECT_TRUE(load->Enabled);
  EXPECT_EQ(log.Count("Disabling"), 0);
  for (const char* hour : {"2021-09-01T13:00:00+02:00", "2021-09-01T14:00:00+02:00"}) {
    for (const char* name : {"HAN hourly energy", "Flexible devices' hourly energy"}) {
      EXPECT_EQ(log->Count(err, fmt::format("{} of the hour from {} not sent: the database did not answer; it "
                                            "follows once the database answers",
                                            name, hour)),
                1)
          << name << " " << hour;
    }
  }
  for (const char* name : {"HAN baseline", "Flexible devices' baseline", "Tomorrow's flexibility"}) {
    EXPECT_EQ(log->Count(err, fmt::format("{} not sent: the database did not answer", name)), 2) << name;
  }

  db->down = false;
  clock.Set(h14 + 2h + 5s);
  reports.makeHourlyReports(meter, {load});
  const std::string t13 = "2021-09-01T13:00:00+02:00", t14 = "2021-09-01T14:00:00+02:00",
                    t15 = "2021-09-01T15:00:00+02:00", tomorrow17 = "2021-09-02T17:00:00+02:00";
  EXPECT_EQ(Sent(), (std::vector<std::string>{Energy(860, "2.0000", t13), Energy(860, "2.0000", t14),
                                              Energy(860, "2.0000", t15), Energy(800, "0.5", t13),
                                              Energy(800, "0.5", t14), Energy(800, "0.5", t15),
                                              Energy(992, "2.0000", tomorrow17), Energy(206, "0.5", tomorrow17),
                                              Energy(991, "0.5", tomorrow17)}));
  EXPECT_EQ(log->Count(info, "HAN hourly energy of the hour from 2021-09-01T13:00:00+02:00 sent late, the database "
                             "answers again"),
            1);
  // Sent once: the next set has only its own hour.
  clock.Set(h14 + 3h + 5s);
  reports.makeHourlyReports(meter, {load});
  EXPECT_EQ(Sent().size(), 14u);
}

// A database that stalls costs every question the client's time-out, so while it does not answer an
// hourly report asks it once, however many hours wait. Once it answers, an hour
// missed more than 7 days before is dropped with a warning, and the hours after that of a set made for
// an earlier hour stay for the set that reaches them.
TEST_F(ReportsTest, MissedHoursAskTheDatabaseBoundedly) {
  const time_point h14 = OsloTime(2021, 9, 1, 14);
  SteadyCounter(7, 2, h14 - date::days(2), h14 + date::days(7) + 2h);
  auto db = std::make_shared<SwitchableDatabase>(Influx().QueryUrl());
  auto settings = std::make_shared<config>();
  settings->SetCredentials("hh-1", "sig");
  settings->SetNDays(1);
  reporter reports(settings, db, welto, clock, timeutil::Oslo());
  const auto meter = Meter(7);

  db->down = true;
  for (int i = 0; i < 5; ++i) {  // the hours from 13:00 to 17:00 missed
    const int before = db->unanswered;
    clock.Set(h14 + i * 1h + 5s);
    reports.reportEnergy(meter);
    EXPECT_EQ(db->unanswered - before, 1) << i;
  }

  db->down = false;
  clock.Set(h14 - 2h + 5s);
  reports.reportEnergy(meter);
  clock.Set(h14 + date::days(7) + 1h + 5s);
  reports.reportEnergy(meter);
  const auto hour = [](int day, int h) { return fmt::format("2021-09-{:02}T{}:00:00+02:00", day, h); };
  EXPECT_EQ(Sent(), (std::vector<std::string>{Energy(860, "2.0000", hour(1, 11)), Energy(860, "2.0000", hour(1, 14)),
                                              Energy(860, "2.0000", hour(1, 15)), Energy(860, "2.0000", hour(1, 16)),
                                              Energy(860, "2.0000", hour(1, 17)), Energy(860, "2.0000", hour(8, 14))}));
  EXPECT_EQ(log->Count(warn, "HAN hourly energy of the hour from 2021-09-01T13:00:00+02:00 is not sent: the hour is "
                             "more than 7 days past"),
            1);
}

}  // namespace
}  // namespace quelvar::dudevazar
