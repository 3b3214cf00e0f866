#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "dudevazar/dudevazar.hpp"
#include "engine_fixture.hpp"
#include "fixtures/http_stub.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "logging/log.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::LogCapture;
using testing::DevicesFromFile;
using testing::DevicesFromJson;
using testing::kDeadDatabase;
using testing::MakeEngine;

// What a flexible device record should hold after discovery.
struct Want {
  int64_t id;
  std::string alias;
  std::string service;
  std::string switchType;
  std::string switchAddress;
  std::string sensorAddress;
  double power;
  bool on;
  std::string unit;
  bool hasIssues;
};

void expectDevices(const DudeVazar& engine, const std::vector<Want>& want) {
  const DeviceData data = testing::Data(engine);
  ASSERT_TRUE(data.Flexdevices.has_value());
  const auto& got = *data.Flexdevices;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& d = *got[i];
    const auto& w = want[i];
    SCOPED_TRACE(fmt::format("device {}", w.id));
    EXPECT_EQ(d.DeviceID, w.id);
    EXPECT_EQ(d.PowerDeviceID, w.id);
    EXPECT_EQ(d.Alias, w.alias);
    EXPECT_EQ(d.SensorService, w.service);
    EXPECT_EQ(d.SwitchType, w.switchType);
    EXPECT_EQ(d.SwitchAddress, "pt:j1/mt:evt" + w.switchAddress);
    EXPECT_EQ(d.SensorPowerAddress, "pt:j1/mt:evt" + w.sensorAddress);
    EXPECT_EQ(d.SensorPower, w.power);
    EXPECT_EQ(d.CurrentState, w.on);
    EXPECT_EQ(d.Unit, w.unit);
    EXPECT_EQ(d.HasIssues, w.hasIssues);
    EXPECT_FALSE(d.Flexible);
    EXPECT_FALSE(d.Enabled);
  }
}

std::vector<int64_t> ids(const HanMeterList& meters) {
  std::vector<int64_t> out;
  for (const auto& m : meters) out.push_back(m->DeviceID);
  return out;
}

class DiscoveryTest : public quelvar::testing::InfluxTest {
 protected:
  void SetUp() override { Influx().ResetHistorian(); }
  static long Now() { return static_cast<long>(std::time(nullptr)); }
};

// The site of the fixture against what the hub's collector would have stored for it.
TEST_F(DiscoveryTest, FindsTheMeterAndTheFlexibleDevicesOfTheSite) {
  const long now = Now();
  const long old = now - 8 * 86400;
  Influx().WritePoints("historian", "gen_raw", fmt::format(
      // the main meter's units
      "electricity_meter_power,dir=import,dev_id=1 value=1.5,unit=\"W\" {0}\n"
      "electricity_meter_power,dir=import,dev_id=1 value=2.5,unit=\"kW\" {1}\n"
      "electricity_meter_power,dir=export,dev_id=1 value=0.5,unit=\"MW\" {2}\n"
      "electricity_meter_energy,dir=import,dev_id=1 value=100,unit=\"kWh\" {1}\n"
      // water heater: its unit is stored
      "electricity_meter_power,dir=import,dev_id=2 value=2000,unit=\"W\" {1}\n"
      // and its energy counter is in Wh
      "electricity_meter_energy,dir=import,dev_id=2 value=5000,unit=\"Wh\" {1}\n"
      // dishwasher: no unit stored, large readings this week (watts: no household load draws 2500 kW)
      "electricity_meter_power,dir=import,dev_id=3 value=2500 {1}\n"
      "electricity_meter_power,dir=import,dev_id=3 value=300 {0}\n"
      // car charger: small readings this week; an older large one and an export do not count
      "electricity_meter_power,dir=import,dev_id=4 value=800 {1}\n"
      "electricity_meter_power,dir=import,dev_id=4 value=9999 {3}\n"
      "electricity_meter_power,dir=export,dev_id=4 value=5000 {1}\n"
      // panel heater: a power sensor is in watts whatever the database says
      "sensor_power.evt.sensor.report,dir=import,dev_id=5 value=2,unit=\"kW\" {1}\n"
      // floor heating meter: readings of zero only
      "electricity_meter_power,dir=import,dev_id=7 value=0 {1}\n",
      now - 7200, now - 3600, now - 60, old));
  // The sauna (11) has no history at all.

  LogCapture log;
  auto engine = MakeEngine(Influx().QueryUrl());
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromFile("site.json")));

  const DeviceData data = testing::Data(*engine);
  ASSERT_TRUE(data.MainHanMeter);
  EXPECT_EQ(data.MainHanMeter->DeviceID, 1);
  EXPECT_EQ(data.MainHanMeter->Address, "pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1");
  EXPECT_EQ(data.MainHanMeter->PowerUnit, "kW");
  EXPECT_EQ(data.MainHanMeter->EnergyUnit, "kWh");
  ASSERT_TRUE(data.PossibleHanMeters);
  EXPECT_EQ(ids(*data.PossibleHanMeters), std::vector<int64_t>{1});
  EXPECT_EQ(data.ErrorMessage, "");

  const std::string zw = "/rt:dev/rn:zw/ad:1/sv:";
  const std::string zb = "/rt:dev/rn:zigbee/ad:1/sv:";
  expectDevices(*engine, {
      {2, "Water heater", "meter_elec", "binary", zw + "out_bin_switch/ad:2_0", zw + "meter_elec/ad:2_0", 2000, true, "W", false},
      {3, "Dishwasher", "meter_elec", "binary", zw + "out_bin_switch/ad:3_0", zw + "meter_elec/ad:3_0", 1200.5, false, "W", false},
      {4, "Car charger", "meter_elec", "binary", zw + "out_bin_switch/ad:4_0", zw + "meter_elec/ad:4_0", 0, true, "W", false},
      {5, "Panel heater", "sensor_power", "thermostat", zb + "thermostat/ad:5_1", zb + "sensor_power/ad:5_1", 800, true, "W", false},
      // switched by the thermostat of its thing (device 6)
      {7, "Floor heating meter", "meter_elec", "thermostat", zw + "thermostat/ad:6_0", zw + "meter_elec/ad:6_1", 1500, true, "", false},
      // "power" is not text, "wattage" is text
      {11, "Sauna", "meter_elec", "binary", zw + "out_bin_switch/ad:11_0", zw + "meter_elec/ad:11_0", 0, true, "", true},
  });

  using spdlog::level::level_enum;
  struct Line {
    level_enum level;
    std::string text;
    int count;
  } lines[] = {
      {spdlog::level::info, "Han Meter found ID: 1", 1},
      {spdlog::level::info, "Flexible device found with ID: 2 = Water heater", 1},
      {spdlog::level::info, "Flexible device found with ID: 7 = Floor heating meter", 1},
      {spdlog::level::info, "Flexible device found with ID: 8 = Hallway lamp", 0},
      {spdlog::level::warn, "Cannot find power parameter assuming 'on'", 2},  // car charger, sauna
      {spdlog::level::debug, "Current power state is : 'true' from sentrel", 5},
      {spdlog::level::debug, "Current power state is : 'false' from sentrel", 1},
      {spdlog::level::warn, "Wattage is NOT found in Sentrel parameters assuming 0", 1},  // car charger
      {spdlog::level::debug, "Cannot convert wattage data to float value", 1},             // sauna
      {spdlog::level::info, "Flex: Water heater - Unit: W", 1},
      {spdlog::level::info, "Flex: Dishwasher - Unit: W", 1},
      {spdlog::level::info, "Flex: Car charger - Unit: W", 1},
      {spdlog::level::info, "Flex: Panel heater - Unit: W", 0},
      {spdlog::level::warn, "Cannot find unit of the device", 4},  // 3, 4, 7, 11
      {spdlog::level::info, "Checking last week max to decide heuristically", 4},
      {spdlog::level::debug, "Last day maximum value is 2500.00", 1},
      {spdlog::level::debug, "Last day maximum value is 800.00", 1},
      {spdlog::level::debug, "Last day maximum value is 0.00", 1},
      {spdlog::level::warn, "Cannot get max of last week", 1},  // sauna
      {spdlog::level::info, "Hanmeter Power Unit: kW", 1},
      {spdlog::level::info, "Flex: Water heater - Energy unit: Wh", 1},
      {spdlog::level::debug, "Flex: Dishwasher - no energy unit in Influx", 1},
  };
  for (const auto& l : lines) EXPECT_EQ(log->Count(l.level, l.text), l.count) << l.text;
  // Energy units as the main meter's are read: the water heater's counter is in Wh, the others have
  // none stored (kWh), and the panel heater has no counter.
  std::vector<std::string> energyUnits;
  for (const auto& d : *data.Flexdevices) energyUnits.push_back(d->EnergyUnit);
  EXPECT_EQ(energyUnits, (std::vector<std::string>{"Wh", "", "", "", "", ""}));
}

// Tie-breaks and odd records of the second fixture. Units are not at issue here: with no database the
// metering devices' units stay unknown.
TEST(DiscoveryRulesTest, TieBreaksAndOddRecords) {
  auto engine = MakeEngine(kDeadDatabase);
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromFile("discovery_edges.json")));

  // The first main meter in list order wins; only declared candidates are listed.
  const DeviceData data = testing::Data(*engine);
  ASSERT_TRUE(data.MainHanMeter);
  EXPECT_EQ(data.MainHanMeter->DeviceID, 21);
  EXPECT_EQ(data.MainHanMeter->Address, "pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:21");
  EXPECT_EQ(ids(*data.PossibleHanMeters), std::vector<int64_t>{22});
  EXPECT_EQ(data.PossibleHanMeters->front()->Address, "");

  const std::string zw = "/rt:dev/rn:zw/ad:1/sv:";
  expectDevices(*engine, {
      // meter_elec beats sensor_power; its own thermostat beats its own switch and its thing's thermostat
      {23, "Heat pump", "meter_elec", "thermostat", zw + "thermostat/ad:23_0", zw + "meter_elec/ad:23_0", 3000, true, "", true},
      // its own switch beats its thing's thermostat
      {24, "Towel rail", "sensor_power", "binary", zw + "out_bin_switch/ad:24_0", zw + "sensor_power/ad:24_0", 150, false, "W", false},
      // the thing's thermostat is the later of the two in that thing
      {26, "Bathroom floor", "meter_elec", "thermostat", zw + "thermostat/ad:25_0", zw + "meter_elec/ad:26_0", 900, true, "", true},
      // no name: empty alias
      {27, "", "meter_elec", "binary", zw + "out_bin_switch/ad:27_0", zw + "meter_elec/ad:27_0", 1.5, false, "", true},
  });
}

TEST_F(DiscoveryTest, UnitHeuristicBoundaries) {
  struct Case {
    double max;
    std::string unit;
    std::string line;
  } cases[] = {
      {1000, "W", "Last day maximum value is 1000.00"},
      // Above 1000 a reading cannot be kilowatts for a household load: still watts.
      {1000.01, "W", "Last day maximum value is 1000.01"},
      {2000, "W", "Last day maximum value is 2000.00"},
      {2.5, "W", "Last day maximum value is 2.50"},
      {-5, "W", "Last day maximum value is -5.00"},
      {0.004, "W", "Last day maximum value is 0.00"},
  };
  std::string points;
  std::string devices = R"({"device": [{"id": 1, "type": {"type": "meter", "subtype": "main_elec"}})";
  int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    points += fmt::format("electricity_meter_power,dir=import,dev_id={} value={} {}\n", id, c.max, Now() - 600);
    devices += fmt::format(R"(, {{"id": {0}, "client": {{"name": "d{0}"}}, "type": {{"type": "appliance"}},)"
                           R"( "services": {{"meter_elec": {{"addr": "/m/{0}"}}, "out_bin_switch": {{"addr": "/s/{0}"}}}}}})",
                           id);
  }
  Influx().WritePoints("historian", "gen_raw", points);
  LogCapture log;
  auto engine = MakeEngine(Influx().QueryUrl());
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromJson(devices + "]}")));
  const DeviceData data = testing::Data(*engine);
  ASSERT_EQ(data.Flexdevices->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*data.Flexdevices)[i]->Unit, cases[i].unit) << cases[i].max;
    EXPECT_FALSE((*data.Flexdevices)[i]->HasIssues);
    EXPECT_EQ(log->Count(spdlog::level::debug, cases[i].line), 1) << cases[i].line;
    EXPECT_EQ(log->Count(spdlog::level::info, fmt::format("Flex: d{} - Unit: {}", 101 + i, cases[i].unit)), 1);
  }
  // The meter has no history: both of its units stay empty, and discovery succeeds.
  EXPECT_EQ(data.MainHanMeter->PowerUnit, "");
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have power unit in Influx"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have energy unit in Influx"), 1);
}

// Each query that discovery builds, sent to the real server: the right series, only imports, only the
// device asked for, only the last week.
TEST_F(DiscoveryTest, QueriesReadWhatTheyShould) {
  const long now = Now();
  Influx().WritePoints("historian", "gen_raw", fmt::format(
      "electricity_meter_power,dir=import,dev_id=7 value=10,unit=\"W\" {0}\n"
      "electricity_meter_power,dir=import,dev_id=7 value=30,unit=\"kW\" {1}\n"
      "electricity_meter_power,dir=import,dev_id=7 value=90,unit=\"MW\" {2}\n"
      "electricity_meter_power,dir=export,dev_id=7 value=50,unit=\"GW\" {3}\n"
      "electricity_meter_power,dir=import,dev_id=8 value=70,unit=\"mW\" {3}\n"
      "electricity_meter_energy,dir=import,dev_id=7 value=5,unit=\"Wh\" {1}\n"
      "electricity_meter_energy,dir=export,dev_id=7 value=6,unit=\"MWh\" {3}\n"
      "sensor_power.evt.sensor.report,dir=import,dev_id=7 value=15,unit=\"W\" {0}\n"
      "sensor_power.evt.sensor.report,dir=import,dev_id=7 value=12,unit=\"kW\" {1}\n"
      "sensor_power.evt.sensor.report,dir=import,dev_id=7 value=99,unit=\"MW\" {2}\n",
      now - 7200, now - 3600, now - 8 * 86400, now - 60));
  FlexDevice meter;
  meter.SensorService = "meter_elec";
  meter.PowerDeviceID = 7;
  FlexDevice sensor;
  sensor.SensorService = "sensor_power";
  sensor.PowerDeviceID = 7;
  HanMeter han;
  han.DeviceID = 7;
  auto client = tsdb::NewClient(Influx().QueryUrl());
  struct Case {
    std::string q;
    std::string wantQuery;  // the texts are fixed: they are what the hub's database has always been asked
    std::string text;
    double number;
  } cases[] = {
      {meter.GetPowerUnitQuery(),
       R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '7')", "kW", 0},
      {meter.GetMaxLastWeek(),
       R"(SELECT max(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '7' AND time > now() - 7d)",
       "", 30},
      {sensor.GetPowerUnitQuery(),
       R"(SELECT last(unit) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '7')", "kW", 0},
      {sensor.GetMaxLastWeek(),
       R"(SELECT max(value) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '7' AND time > now() - 7d)",
       "", 15},
      {han.GetPowerUnitQuery(),
       R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '7')", "kW", 0},
      {han.GetEnergyUnitQuery(),
       R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND "dev_id" = '7')", "Wh", 0},
      {meter.GetEnergyUnitQuery(),
       R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND "dev_id" = '7')", "Wh", 0},
      // The last power reading of the last three hours, from the series the device's reports go to.
      {meter.GetLastPowerAfterQuery(now - 3 * 3600),
       fmt::format(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND time > {}s AND "dev_id" = '7')",
                   now - 3 * 3600),
       "", 30},
      {sensor.GetLastPowerAfterQuery(now - 3 * 3600),
       fmt::format(R"(SELECT last(value) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND time > {}s AND "dev_id" = '7')",
                   now - 3 * 3600),
       "", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(c.q, c.wantQuery);
    auto result = client->Query(c.q);
    if (c.text.empty()) {
      auto [v, err] = result.GetSingleData();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(v, c.number);
    } else {
      auto [v, err] = result.GetStringData();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(v, c.text);
    }
  }
}

TEST(DiscoveryRulesTest, DatabaseDownLeavesUnitsEmpty) {
  // The "error" field is seen only by the line formatter. The lines outlive the capture that writes them.
  std::ostringstream jsonLines;
  LogCapture log;
  auto jsonSink = std::make_shared<spdlog::sinks::ostream_sink_mt>(jsonLines);
  jsonSink->set_formatter(logging::NewLogFormatter(true));
  log.AddSink(jsonSink);
  auto engine = MakeEngine(kDeadDatabase);
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromFile("site.json")));
  const DeviceData data = testing::Data(*engine);
  ASSERT_EQ(data.Flexdevices->size(), 6u);
  for (const auto& d : *data.Flexdevices) {
    SCOPED_TRACE(d->Alias);
    EXPECT_EQ(d->Unit, d->SensorService == "sensor_power" ? "W" : "");
    EXPECT_EQ(d->HasIssues, d->SensorService == "meter_elec");
  }
  EXPECT_EQ(log->Count(spdlog::level::warn, "Cannot get max of last week"), 5);
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have power unit in Influx"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have energy unit in Influx"), 1);
  EXPECT_NE(jsonLines.str().find(R"({"error":"query result is empty","level":"warning","msg":"Cannot find unit of the device")"),
            std::string::npos);
  EXPECT_NE(jsonLines.str().find(R"({"error":"query result is empty","level":"warning","msg":"Cannot get max of last week")"),
            std::string::npos);
}

TEST(DiscoveryRulesTest, NoMainMeter) {
  LogCapture log;
  auto engine = MakeEngine(kDeadDatabase);
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromFile("site.json")));
  auto earlier = testing::Data(*engine).Flexdevices->front();

  auto err = engine->SetRequiredFlexibleDevices(DevicesFromJson(R"({"device": [
    {"id": 41, "client": {"name": "Meter"}, "type": {"type": "meter", "subtype": "other", "supported": {"meter": ["main_elec"]}},
     "services": {"meter_elec": {"addr": "/m/41"}}},
    {"id": 42, "client": {"name": "Plug"}, "type": {"type": "appliance"},
     "services": {"meter_elec": {"addr": "/m/42"}, "out_bin_switch": {"addr": "/s/42"}}}]})"));
  EXPECT_EQ(err.Text(), "Han meter couldnt be found");
  {
    const DeviceData data = testing::Data(*engine);
    EXPECT_EQ(data.ErrorMessage, "Han meter couldnt be found");
    EXPECT_FALSE(data.MainHanMeter);
    EXPECT_FALSE(data.Flexdevices.has_value());
    EXPECT_EQ(ids(*data.PossibleHanMeters), std::vector<int64_t>{41});
  }
  EXPECT_EQ(log->Count(spdlog::level::info, "Flexible device found with ID: 42 = Plug"), 1);
  EXPECT_EQ(earlier.use_count(), 1);  // the earlier run's records are gone from the engine
  auto [json, jsonErr] = vrelkit::ToJson(*engine);
  EXPECT_NE(json.find(R"("MainHanMeter":null,"PossibleHanMeters":[{"device_id":41,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("Flexdevices":null,)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"("ErrorMessage":"Han meter couldnt be found"})")) << json;
  // No unit was looked for in this run: the only such lines are those of the first run.
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have power unit in Influx"), 1);

  // A later run with a main meter clears the error and builds fresh records.
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromFile("site.json")));
  const DeviceData data = testing::Data(*engine);
  EXPECT_EQ(data.ErrorMessage, "");
  EXPECT_NE(data.Flexdevices->front(), earlier);
}

// Discovery waits on the database without the device-data lock: a reader that comes meanwhile is not
// held up and sees the earlier lists whole; the new ones appear whole when the run ends.
TEST(DiscoveryRulesTest, ReadersAreNotHeldUpByARun) {
  auto database = std::make_unique<quelvar::testing::HttpStub>();
  database->SetSilent();  // every query hangs until the stub goes
  Options options;
  options.influx.timeout = std::chrono::minutes(5);
  auto engine = MakeEngine(database->Url("/query"), options);
  auto old = std::make_shared<FlexDevice>();
  old->DeviceID = 99;
  engine->WithDeviceData([&](DeviceData& d) {
    d.MainHanMeter = std::make_shared<HanMeter>();
    d.MainHanMeter->DeviceID = 98;
    d.Flexdevices = FlexDeviceList{old};
  });
  LogCapture log;
  std::jthread run([&] {
    EXPECT_FALSE(engine->SetRequiredFlexibleDevices(DevicesFromJson(R"({"device": [
      {"id": 1, "type": {"type": "meter", "subtype": "main_elec"}, "services": {"meter_elec": {"addr": "/m/1"}}},
      {"id": 2, "client": {"name": "Plug"}, "type": {"type": "appliance"},
       "services": {"meter_elec": {"addr": "/m/2"}, "out_bin_switch": {"addr": "/s/2"}}}]})")));
  });
  // No ASSERT until the stub is gone: the run would sit in its queries for minutes.
  EXPECT_TRUE(log->WaitFor(spdlog::level::info, "Flexible device found with ID: 2 = Plug"));
  {
    const DeviceData during = testing::Data(*engine);  // the run sits in its first query
    EXPECT_EQ(during.MainHanMeter->DeviceID, 98);
    EXPECT_EQ(during.Flexdevices, FlexDeviceList{old});
  }
  database.reset();  // the queries fail now
  run.join();
  const DeviceData after = testing::Data(*engine);
  EXPECT_EQ(after.MainHanMeter->DeviceID, 1);
  ASSERT_EQ(after.Flexdevices->size(), 1u);
  EXPECT_EQ(after.Flexdevices->front()->DeviceID, 2);
  EXPECT_TRUE(after.Flexdevices->front()->HasIssues);  // its unit lookups had failed before it appeared
  EXPECT_EQ(log->Count(spdlog::level::err, "Hanmeter does not have energy unit in Influx"), 1);
}

TEST(DiscoveryRulesTest, CanBeHan) {
  struct Case {
    const char* type;
    bool want;
  } cases[] = {
      {R"({"supported": {"meter": ["main_elec"]}})", true},
      {R"({"supported": {"meter": ["sub_elec", "main_elec"]}})", true},
      {R"({"supported": {"meter": ["sub_elec"]}})", false},
      {R"({"supported": {"meter": "main_elec"}})", false},
      {R"({"supported": {"meter": [1, null, {"main_elec": 1}, ["main_elec"]]}})", false},
      {R"({"supported": ["meter"]})", false},
      {R"({"supported": null})", false},
      {R"({"type": "meter", "subtype": "main_elec"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canBeHan(nlohmann::json::parse(c.type).get<vrelkit::primevrel::AnyMap>()), c.want) << c.type;
  }
}

}  // namespace
}  // namespace quelvar::dudevazar
