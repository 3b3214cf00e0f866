/*
 * Exercises the engine and its settings mostly in isolation: the transport is never connected and
 * the database address refuses connections, so what is checked is the state held in memory and the
 * text made from it. The settings and number tests call their code directly. The engine tests
 * build an engine with MakeEngine, change its records through WithDeviceData or a discovery run,
 * and read them back through PrettyPrint and the JSON form. The concurrency test runs those same
 * paths from several threads, and the last fixture queries a real database.
 */
#include "dudevazar/dudevazar.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vrelkit/rfc3339.hpp>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"
#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::UtcTime;
using testing::kDeadDatabase;
using testing::MakeEngine;
using namespace std::chrono_literals;

// Probes the settings from outside, once per hour at half past, in UTC so that no offset shifts
// the result. The hours come back ascending and without duplicates, whatever order they were set
// in, so the expected lists must be written that way.
std::vector<int> availableHours(const config& c) {
  std::vector<int> hours;
  for (int h = 0; h < 24; ++h) {
    if (c.IsAvailable(UtcTime(2021, 6, 1, h, 30), timeutil::Zone::Utc())) hours.push_back(h);
  }
  return hours;
}

// A config that was never given any hours is available all day. That differs from one given an
// empty list, which is never available.
TEST(ConfigTest, StartsWithTheInitialValues) {
  config c;
  EXPECT_EQ(availableHours(c).size(), 24u);
  EXPECT_EQ(c.GetNDays(), 5);
  EXPECT_EQ(c.GetTrustPercent(), 1.0);
  EXPECT_EQ(c.GetWeltoDeviceID(), "");
  EXPECT_EQ(c.GetSignature(), "");
  EXPECT_EQ(c.GetReportingThreshold(), 75min);
  EXPECT_EQ(c.GetCheckInterval(), 5min);
  EXPECT_EQ(c.GetCheckEnergyStartingMinute(), 55);

  c.SetCredentials("dev-1", "sig");
  c.SetNDays(3);
  c.SetTrustPercent(0.5);
  EXPECT_EQ(c.GetWeltoDeviceID(), "dev-1");
  EXPECT_EQ(c.GetSignature(), "sig");
  EXPECT_EQ(c.GetNDays(), 3);
  EXPECT_EQ(c.GetTrustPercent(), 0.5);
}

// Text that is not a number counts as hour 0, while a number outside 0 to 23 matches no hour, even
// one too large for 64 bits. So "x" opens midnight, but "24" opens nothing. "+5" and "05" both
// read as 5 and give a single hour.
TEST(ConfigTest, SetAvailabilityReplacesTheHours) {
  struct Case {
    std::vector<std::string> hours;
    std::vector<int> want;
  } cases[] = {
      {{"7", "8"}, {7, 8}},
      {{}, {}},
      {{"x"}, {0}},       // not a number: hour 0
      {{" 7"}, {0}},      // no blanks in a number
      {{"7.5"}, {0}},
      {{""}, {0}},
      {{"+5", "05"}, {5}},
      {{"+-5"}, {0}},  // one sign only
      {{"-+5"}, {0}},
      {{"++5"}, {0}},
      {{"+"}, {0}},
      {{"24", "-1", "99999999999999999999"}, {}},  // no hour of the day
      {{"23", "0"}, {0, 23}},
  };
  for (const auto& c : cases) {
    config settings;
    settings.SetAvailability({"1", "2", "3"});  // replaced, not added to
    settings.SetAvailability(c.hours);
    EXPECT_EQ(availableHours(settings), c.want) << fmt::format("{}", fmt::join(c.hours, ","));
  }
}

// The hour is the one on the wall clock of the zone the time is given in, through Oslo's changes.
TEST(ConfigTest, IsAvailableTakesTheHourOfTheTimesZone) {
  // The cases hold references to these zones, so they are named variables that outlive the table.
  const timeutil::Zone oslo = timeutil::Oslo();
  const timeutil::Zone newYork = *timeutil::Zone::FromDatabase("America/New_York");
  const timeutil::Zone osloRule = *timeutil::Zone::FromPosixRule(timeutil::kOsloPosixRule, "Europe/Oslo");
  // The expected hours follow from the offsets. 21:30 UTC in June is 23:30 in Oslo (+2) and 17:30
  // in New York (-4), and 02:00 UTC on 1 January is still 21:00 the day before in New York (-5).
  // In spring Oslo goes from 01:59:59 straight to 03:00:00, so no case expects hour 2 there; in
  // autumn 02:30 comes twice and both times count as hour 2.
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point t;
    const timeutil::Zone& zone;
    int hour;
  } cases[] = {
      {"summer evening", UtcTime(2021, 6, 15, 21, 30), oslo, 23},
      {"winter evening", UtcTime(2021, 1, 15, 22, 30), oslo, 23},
      {"before spring change", UtcTime(2021, 3, 28, 0, 59, 59), oslo, 1},
      {"after spring change", UtcTime(2021, 3, 28, 1, 0, 0), oslo, 3},
      {"autumn, first 02:30", UtcTime(2021, 10, 31, 0, 30), oslo, 2},
      {"autumn, second 02:30", UtcTime(2021, 10, 31, 1, 30), oslo, 2},
      {"autumn, after", UtcTime(2021, 10, 31, 2, 0), oslo, 3},
      {"rule zone, spring", UtcTime(2021, 3, 28, 1, 0, 0), osloRule, 3},
      {"same time in UTC", UtcTime(2021, 6, 15, 21, 30), timeutil::Zone::Utc(), 21},
      {"same time in New York", UtcTime(2021, 6, 15, 21, 30), newYork, 17},
      {"day before in New York", UtcTime(2021, 1, 1, 2, 0), newYork, 21},
  };
  for (const auto& c : cases) {
    config settings;
    settings.SetAvailability({std::to_string(c.hour)});
    EXPECT_TRUE(settings.IsAvailable(c.t, c.zone)) << c.name;
    // Opening only the two neighbouring hours shows that the match is exact. Adding 23 steps back
    // one hour without going negative: hour 23 gives 0 and 22.
    settings.SetAvailability({std::to_string((c.hour + 1) % 24), std::to_string((c.hour + 23) % 24)});
    EXPECT_FALSE(settings.IsAvailable(c.t, c.zone)) << c.name;
  }
}

// A whole number that fits a signed 64-bit integer is written in full with four decimals; anything
// else gets its shortest form, with an exponent when very large or small. So 1234567 stays in full
// while 1234567.5 becomes 1.2345675e+06. The limits are not symmetric: -2^63 still fits, 2^63 does
// not.
TEST(ToNumberTest, WholeNumbersGetFourDecimals) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0.0000"},
      {2, "2.0000"},
      {3, "3.0000"},
      {-3, "-3.0000"},
      {1234567, "1234567.0000"},
      {-9223372036854775808.0, "-9223372036854775808.0000"},
      {2.5, "2.5"},
      {-0.25, "-0.25"},
      {0.125, "0.125"},
      {0.00005, "5e-05"},
      {0.0001, "0.0001"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {1e20, "1e+20"},  // beyond 64-bit integers: not printed as a whole number
      {9223372036854775808.0, "9.223372036854776e+18"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // The comparison is on text, so the NaN row works although NaN is not equal to itself.
  for (const auto& c : cases) EXPECT_EQ(toNumber(c.x), c.want) << c.want;
}

TEST(EngineTest, PrettyPrintListsTheFlexibleDevices) {
  auto engine = MakeEngine(kDeadDatabase);
  const std::string header = "\nDeviceID:     Alias     : Enabled : Current\n";
  EXPECT_EQ(engine->PrettyPrint(), header);

  auto boiler = std::make_shared<FlexDevice>();
  boiler->DeviceID = 12;
  boiler->Alias = "Boiler";
  boiler->Enabled = true;
  boiler->CurrentState = true;
  auto heater = std::make_shared<FlexDevice>();
  heater->DeviceID = 7;
  heater->Alias = "Panel heater";
  // An empty list is not the same as the unset one a new engine starts with, but both must print
  // the header alone.
  engine->WithDeviceData([](DeviceData& d) { d.Flexdevices = FlexDeviceList{}; });
  EXPECT_EQ(engine->PrettyPrint(), header);
  // Rows follow the order of the list, not the IDs: 12 is printed before 7.
  engine->WithDeviceData([&](DeviceData& d) { d.Flexdevices = FlexDeviceList{boiler, heater}; });
  EXPECT_EQ(engine->PrettyPrint(), header + "12    :    Boiler    : true : true\n" + "7    :    Panel heater    : false : false\n");
}

TEST(EngineTest, DisableTakesTheDeviceOutOfUse) {
  LogCapture log;
  FlexDevice d;
  d.Alias = "Boiler";
  d.Enabled = true;
  d.Disable();
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(log->Count(spdlog::level::info, "Disabling: Boiler"), 1);
}

// Reads both record types through their common base. The meter counts as flexible without any flag
// being set, while a flexible device answers from its own flag and gives the ID of the device that
// measures its power (3), not its own (2).
TEST(EngineTest, SensorViewOfTheRecords) {
  HanMeter m;
  m.DeviceID = 1;
  m.Address = "pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1";
  FlexDevice f;
  f.DeviceID = 2;
  f.PowerDeviceID = 3;
  f.Flexible = true;
  f.SensorService = "sensor_power";
  f.SensorPowerAddress = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:3_0";
  // These refer to the records themselves, so the later change of the flag on f shows through
  // device.
  const Sensor& meter = m;
  const Sensor& device = f;
  EXPECT_TRUE(meter.IsFlexible());
  EXPECT_EQ(meter.SensorID(), 1);
  EXPECT_EQ(meter.Service(), "meter_elec");
  EXPECT_EQ(meter.Topic(), m.Address);
  EXPECT_TRUE(device.IsFlexible());
  EXPECT_EQ(device.SensorID(), 3);
  EXPECT_EQ(device.Service(), "sensor_power");
  EXPECT_EQ(device.Topic(), f.SensorPowerAddress);
  f.Flexible = false;
  EXPECT_FALSE(device.IsFlexible());
}

TEST(EngineTest, DiagnosticFormOfAFreshEngine) {
  const auto t = UtcTime(2021, 3, 28, 1, 30, 5, 123456700ns);
  FakeClock clock(t);
  Options options;
  // The engine keeps a pointer to the clock, so the clock is declared first and outlives it. A new
  // engine takes its last power-off time from this clock, which lets the whole JSON be compared
  // exactly.
  options.clock = &clock;
  auto engine = MakeEngine(kDeadDatabase, options);
  // Formatted in the machine's own zone, as the engine does, so the test passes whatever that zone
  // is.
  const std::string when = timeutil::FormatRfc3339(t, timeutil::Local(), timeutil::Fraction::Nanos);
  auto [json, err] = vrelkit::ToJson(*engine);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(json, R"({"MainHanMeter":null,"PossibleHanMeters":null,"Flexdevices":null,"FlexState":false,)"
                  R"("LastPowerOffSignal":")" + when + R"(","ErrorMessage":""})");
  auto parsed = vrelkit::ParseRfc3339(when);
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.instant, t);
  EXPECT_NE(when.find(".1234567"), std::string::npos) << when;  // nanoseconds kept, trailing zeros dropped
}

TEST(EngineTest, DiagnosticFormAfterDiscovery) {
  auto engine = MakeEngine(kDeadDatabase);
  auto devices = testing::DevicesFromJson(R"({"device": [
    {"id": 1, "client": {"name": "HAN"}, "type": {"type": "meter", "subtype": "main_elec", "supported": {"meter": ["main_elec"]}},
     "services": {"meter_elec": {"addr": "/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1"}}},
    {"id": 2, "client": {"name": "Plug <2> & co"}, "type": {"type": "appliance"}, "param": {"power": "off", "wattage": 12.5},
     "services": {"sensor_power": {"addr": "/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:2_0"},
                  "out_bin_switch": {"addr": "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0"}}}]})");
  // Discovery succeeds although the database cannot be reached; the meter's units just stay empty.
  // The device's 12.5 W and its "off" state come from the param object, and the event prefix
  // "pt:j1/mt:evt" is put before each service address.
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(devices));
  engine->UpdateFlexState(true);
  auto [json, err] = vrelkit::ToJson(*engine);
  ASSERT_FALSE(err) << err.Text();
  // This engine runs on the real clock, so its time cannot be predicted. The text before that
  // field is compared exactly, and the end of the JSON is checked separately.
  auto lastPowerOff = json.find(R"(,"LastPowerOffSignal":)");
  ASSERT_NE(lastPowerOff, std::string::npos);
  EXPECT_EQ(json.substr(0, lastPowerOff),
            R"({"MainHanMeter":{"device_id":1,"address":"pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1",)"
            R"("power_unit":"","energy_unit":"","sensor_power":0},)"
            R"("PossibleHanMeters":[{"device_id":1,"address":"","power_unit":"","energy_unit":"","sensor_power":0}],)"
            R"("Flexdevices":[{"device_id":2,"power_device_id":2,"alias":"Plug \u003c2\u003e \u0026 co","flexible":false,)"
            R"("enabled":false,"has_issues":false,"power_meas_type":"sensor_power","switch_type":"binary",)"
            R"("sensor_power_address":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:2_0",)"
            R"("switch_address":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0",)"
            R"("sensor_power":12.5,"unit":"W","current_state":false}],"FlexState":true)");
  EXPECT_TRUE(json.ends_with(R"(","ErrorMessage":""})")) << json;
}

TEST(EngineTest, SiteIDIsTheFileUnchanged) {
  quelvar::testing::TempDir dir("quelvar-site");
  const std::string path = dir.WriteFile("site.data", " 7f3a-site\r\n").string();
  LogCapture log;
  Options options;
  options.siteIDFile = path;
  EXPECT_EQ(MakeEngine(kDeadDatabase, options)->GetSiteID(), " 7f3a-site\r\n");
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldn't set SiteID"), 0);

  options.siteIDFile = (dir.Path() / "missing.data").string();
  // A missing file does not stop construction: the ID is empty and the reason is only logged.
  auto engine = MakeEngine(kDeadDatabase, options);
  EXPECT_EQ(engine->GetSiteID(), "");
  EXPECT_EQ(engine->GetNDays(), 5);  // the engine works all the same
  auto lines = log->Lines();
  // The capture covers both engines, so exactly two lines also means that the first one logged
  // nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "Couldn't set SiteID");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, "stat " + options.siteIDFile + ": no such file or directory");
}

TEST(EngineTest, SiteIDFileComesFromTheEnvironment) {
  quelvar::testing::TempDir dir("quelvar-site");
  const std::string path = dir.WriteFile("site.data", "site-42").string();
  const char* saved = std::getenv("QUELVAR_SITE_ID_FILE");
  // Copied at once, because the pointer from getenv may no longer be valid after the environment
  // changes below.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("QUELVAR_SITE_ID_FILE");
  EXPECT_EQ(SiteIDFile(), kSiteIDFile);
  ::setenv("QUELVAR_SITE_ID_FILE", "", 1);
  EXPECT_EQ(SiteIDFile(), kSiteIDFile);
  ::setenv("QUELVAR_SITE_ID_FILE", path.c_str(), 1);
  EXPECT_EQ(SiteIDFile(), path);
  // Options reads the environment whenever one is built. The default argument of MakeEngine is
  // built at the call, so the engine on the next line picks up the same path.
  EXPECT_EQ(Options{}.siteIDFile, path);
  EXPECT_EQ(MakeEngine(kDeadDatabase)->GetSiteID(), "site-42");

  // Puts the variable back for the tests that follow. The checks above are EXPECTs, so a failing
  // one still gets here.
  if (before) {
    ::setenv("QUELVAR_SITE_ID_FILE", before->c_str(), 1);
  } else {
    ::unsetenv("QUELVAR_SITE_ID_FILE");
  }
}

// Discovery runs, sessions, the kind of writes the router makes and readers, all at once: every reader
// sees the lists of one finished run, and nothing deadlocks. (Data races show in the sanitizer build.)
TEST(EngineTest, DeviceDataUnderConcurrentReadersAndWriters) {
  LogCapture log;  // keeps the many lines out of the test output
  auto engine = MakeEngine(kDeadDatabase);  // its transport is never connected: publishing fails at once
  const auto site = testing::DevicesFromFile("site.json");
  auto noMeter = site;
  noMeter.erase(noMeter.begin());  // device 1 is the main meter

  // Must equal the number of writers started below. Were it higher, it would never reach zero and
  // the readers would loop for ever.
  std::atomic<int> writersLeft = 3;
  // Wraps a body so that its thread counts itself out when done. The body is captured by value
  // because the parameter is gone once this call returns, while the thread may still be running.
  auto writer = [&](auto body) {
    return std::jthread([&, body] {
      body();
      --writersLeft;
    });
  };
  std::vector<std::jthread> threads;
  threads.push_back(writer([&] {
    // Alternates between the two outcomes, so readers meet both a full set of lists and the state
    // left by a run that found no meter.
    for (int i = 0; i < 20; ++i) (void)engine->SetRequiredFlexibleDevices(i % 2 == 0 ? site : noMeter);
  }));
  threads.push_back(writer([&] {
    for (int i = 0; i < 40; ++i) engine->updateFlexState(i % 2 == 0 ? "PowerOff" : "PowerOn");
  }));
  threads.push_back(writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The flags are changed inside the callback because the records are shared with the engine;
      // outside it they would not be covered by the lock.
      engine->WithDeviceData([&](DeviceData& d) {
        // The list is unset before the first run and after each run without a meter.
        if (!d.Flexdevices) return;
        for (auto& f : *d.Flexdevices) {
          f->Enabled = !f->Enabled;
          f->CurrentState = i % 3 == 0;
        }
      });
    }
  }));
  std::atomic<int> torn = 0;
  std::atomic<int> reads = 0;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      // Reading goes on while a writer is left, and until ten reads are counted over both readers,
      // so quick writers cannot leave the test without any.
      while (writersLeft > 0 || reads < 10) {
        engine->WithDeviceData([&](const DeviceData& d) {
          // Before the first run, after a run with the main meter, or after one without it.
          const bool fresh = !d.PossibleHanMeters && !d.MainHanMeter && !d.Flexdevices && d.ErrorMessage.empty();
          // Six is the number of flexible devices that discovery finds in site.json.
          const bool found = d.MainHanMeter && d.Flexdevices && d.Flexdevices->size() == 6 && d.ErrorMessage.empty();
          const bool none = !d.MainHanMeter && !d.Flexdevices && d.ErrorMessage == "Han meter couldnt be found";
          if (!fresh && !found && !none) ++torn;
        });
        const std::string table = engine->PrettyPrint();
        const auto rows = std::count(table.begin(), table.end(), '\n');
        // The header holds two line breaks and each device adds one, so a table has 2 without a
        // list and 2 + 6 = 8 with one. Each call here takes its own look at the data, so its
        // result is judged alone and not against the read before it.
        if (rows != 2 && rows != 8) ++torn;
        // Only the syntax is checked, since the writers keep changing the values.
        if (auto json = vrelkit::ToJson(*engine); json.err || !nlohmann::json::accept(json.value)) ++torn;
        ++reads;
      }
    });
  }
  // Must come before the counters are read, so that they are final. The counters are also declared
  // after the threads and would otherwise be destroyed while readers still use them.
  threads.clear();  // joins
  EXPECT_EQ(torn, 0);
  EXPECT_GE(reads, 10);
}

TEST(EngineTest, SettingsAreSharedWithTheEngine) {
  auto engine = MakeEngine(kDeadDatabase);
  engine->SetCredentials("dev-9", "secret");
  engine->SetAvailability({"4"});
  EXPECT_EQ(engine->Settings()->GetWeltoDeviceID(), "dev-9");
  EXPECT_EQ(engine->GetSignature(), "secret");
  // 03:10 UTC in January is 04:10 in Oslo, so only the Oslo reading falls in hour 4.
  EXPECT_TRUE(engine->IsAvailable(UtcTime(2021, 1, 10, 3, 10), timeutil::Oslo()));
  EXPECT_FALSE(engine->IsAvailable(UtcTime(2021, 1, 10, 3, 10), timeutil::Zone::Utc()));
}

class TallyvardTest : public quelvar::testing::InfluxTest {};

TEST_F(TallyvardTest, AvailableOnceTheDatabaseListsAMeasurement) {
  LogCapture log;
  // A refused query counts as not available and gives the same warning as a database without
  // measurements.
  EXPECT_FALSE(MakeEngine(kDeadDatabase)->CheckTallyvardAvailability());
  EXPECT_EQ(log->Count(spdlog::level::warn, "Tallyvard NOT found"), 1);

  // Removes what other tests may have written, since a single measurement is enough to change the
  // answer.
  Influx().ResetHistorian();
  auto engine = MakeEngine(Influx().QueryUrl());
  EXPECT_FALSE(engine->CheckTallyvardAvailability());
  EXPECT_EQ(log->Count(spdlog::level::warn, "Tallyvard NOT found"), 2);

  Influx().WritePoints("historian", "gen_raw", "electricity_meter_power,dir=import,dev_id=1 value=1,unit=\"W\" 1630000000");
  // The same engine that just answered no now answers yes, so the database is asked again at each
  // call.
  EXPECT_TRUE(engine->CheckTallyvardAvailability());
  EXPECT_EQ(log->Count(spdlog::level::info, "Tallyvard is available"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Checking tallyvard availability"), 3);
}

}  // namespace
}  // namespace quelvar::dudevazar
