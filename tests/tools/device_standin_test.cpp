// The device-adapter stand-in against the real broker: commands as the app writes them, the reports it
// answers with, and the reports a test asks for, read back with the app's own decoder.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_standin.hpp"
#include "fixtures/mosquitto.hpp"
#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/uuid.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Topics as the app derives them from the services' "addr" in tests/data/site.json.
constexpr const char* kSwitch2 = "rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0";
constexpr const char* kMeter2 = "rt:dev/rn:zw/ad:1/sv:meter_elec/ad:2_0";
constexpr const char* kThermostat5 = "rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1";
// The address is the same as the thermostat's; only the sv: part separates the two services, and
// so their reports.
constexpr const char* kSensor5 = "rt:dev/rn:zigbee/ad:1/sv:sensor_power/ad:5_1";

// Commands and reports share the service path and differ in mt:cmd or mt:evt, so a peer subscribed
// to the evt branch does not receive the commands it publishes itself.
std::string cmdTopic(const std::string& service) { return "pt:j1/mt:cmd/" + service; }
std::string evtTopic(const std::string& service) { return "pt:j1/mt:evt/" + service; }

// A command built the way the app builds its switching commands.
std::pair<std::string, std::string> appCommand(vrelkit::VrelMessage m) {
  // The parameter is a copy, so the table row that supplied the message stays unchanged. The UID
  // is returned with the payload because a report that answers the command must carry it as corid.
  m.Source = "quelvar-app";
  auto bytes = m.SerializeToJson();
  EXPECT_FALSE(bytes.err) << bytes.err.Text();
  return {bytes.value, m.UID};
}

std::vector<std::string> keysOf(const std::string& payload) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text; the plain json type would sort them and
  // hide a change of order.
  const auto e = nlohmann::ordered_json::parse(payload);
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  return keys;
}

// Compared as a whole vector, so a missing, additional or moved key fails the test.
const std::vector<std::string> kReportKeys = {"type", "serv", "val_t", "val", "tags", "props",
                                               "ver",  "corid", "src", "ctime", "uid"};

class DeviceStandinTest : public quelvar::testing::MosquittoTest {
 protected:
  void SetUp() override {
    devices_ = std::make_unique<DeviceStandin>(Broker().Uri(), LoadSite(QUELVAR_TEST_DATA "/site.json"),
                                               "devices-" + vrelkit::NewUUID().substr(0, 8));
    ASSERT_EQ(devices_->Start(), "");
    // The peer subscribes before any test body runs, so reports triggered by a test are not missed
    // for want of a subscription.
    peer_ = std::make_unique<vrelkit::testing::RawPeer>(Broker().Uri());
    peer_->Subscribe("pt:j1/mt:evt/#");
  }

  // The next report the peer sees on `topic`; reports on other topics are skipped.
  std::optional<vrelkit::testing::RawMessage> nextOn(const std::string& topic) {
    // The 20 s limit applies to each message, not to the whole search. Skipped reports are
    // consumed and cannot be found by a later call, so a test has to wait for reports in the order
    // it causes them.
    while (auto m = peer_->Next(20s)) {
      if (m->topic == topic) return m;
    }
    return std::nullopt;
  }

  std::unique_ptr<DeviceStandin> devices_;
  std::unique_ptr<vrelkit::testing::RawPeer> peer_;
};

TEST_F(DeviceStandinTest, SwitchingCommandsAreActedOnAndReportedAsTheHubWritesReports) {
  struct Case {
    std::string service;
    vrelkit::VrelMessage command;
    std::string reportType, valType;
    json val;
    std::string src;
  };
  const std::vector<Case> cases = {
      {kSwitch2, vrelkit::NewBoolMessage("cmd.binary.set", "out_bin_switch", false), "evt.binary.report", "bool",
       false, "zw"},
      {kThermostat5, vrelkit::NewStringMessage("cmd.mode.set", "thermostat", "off"), "evt.mode.report", "string",
       "off", "zigbee"},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto [payload, uid] = appCommand(c.command);
    peer_->Publish(cmdTopic(c.service), payload);
    sent.push_back(payload);

    auto report = nextOn(evtTopic(c.service));
    ASSERT_TRUE(report);
    EXPECT_EQ(keysOf(report->payload), kReportKeys) << report->payload;
    auto e = json::parse(report->payload);
    EXPECT_EQ(e["type"], c.reportType);
    EXPECT_EQ(e["serv"], c.command.Service);
    EXPECT_EQ(e["val_t"], c.valType);
    EXPECT_EQ(e["val"], c.val);
    // Indexing a non-const json object with an absent key inserts null, so this line alone would
    // accept a missing "tags". The key list check above is what proves the key was sent.
    EXPECT_EQ(e["tags"], nullptr);
    EXPECT_EQ(e["props"], nullptr);
    EXPECT_EQ(e["ver"], "1");
    EXPECT_EQ(e["corid"], uid);
    EXPECT_EQ(e["src"], c.src);

    // What the app's decoder makes of it.
    auto decoded = vrelkit::NewMessageFromBytes(report->payload);
    ASSERT_FALSE(decoded.err) << decoded.err.Text();
    ASSERT_TRUE(decoded.value);
    if (c.valType == "bool") {
      EXPECT_EQ(decoded.value->GetBoolValue().value, false);
    } else {
      EXPECT_EQ(decoded.value->GetStringValue().value, "off");
    }
  }
  EXPECT_EQ(devices_->Switch(2), false);
  EXPECT_EQ(devices_->Mode(5), "off");

  ASSERT_TRUE(devices_->WaitForCommands(2, 20s));
  auto commands = devices_->Commands();
  ASSERT_EQ(commands.size(), 2u);
  // Commands are recorded in order of arrival, so index i pairs each with its table row; the
  // payload must match character for character.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(commands[i].topic, cmdTopic(cases[i].service));
    EXPECT_EQ(commands[i].payload, sent[i]);
    EXPECT_EQ(commands[i].envelope["type"], cases[i].command.Type);
  }
}

// A command that is not acted on is recorded and answered by nothing: the next report on the service's
// topic is the one a following report request asks for, showing the state unchanged.
TEST_F(DeviceStandinTest, CommandsNotActedOnAreRecordedButNotReported) {
  struct Case {
    const char* why;
    bool silent;
    std::string service;
    vrelkit::VrelMessage command;
    vrelkit::VrelMessage probe;
    json val;  // of the probe's answer
  };
  const std::vector<Case> cases = {
      {"silent", true, kSwitch2, vrelkit::NewBoolMessage("cmd.binary.set", "out_bin_switch", false),
       vrelkit::NewStringMessage("cmd.binary.get_report", "out_bin_switch", ""), true},
      {"silent thermostat", true, kThermostat5, vrelkit::NewStringMessage("cmd.mode.set", "thermostat", "off"),
       vrelkit::NewStringMessage("cmd.mode.get_report", "thermostat", ""), "heat"},
      {"value of the wrong type", false, kSwitch2, vrelkit::NewStringMessage("cmd.binary.set", "out_bin_switch", "off"),
       vrelkit::NewStringMessage("cmd.binary.get_report", "out_bin_switch", ""), true},
      // The power sensor offers no meter reports, though the app's report requester asks it for them.
      {"not a command of the service", false, kSensor5,
       vrelkit::NewStringMessage("cmd.meter.get_report", "sensor_power", "W"),
       vrelkit::NewStringMessage("cmd.sensor.get_report", "sensor_power", ""), 800},
  };
  // Running total of commands, ignored ones included. Each row adds two, the command and its
  // probe, so the fourth row ends at 8.
  std::size_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    devices_->SetSilent(c.silent);
    peer_->Publish(cmdTopic(c.service), appCommand(c.command).first);
    // Silence may be lifted only after the command has been recorded; lifted earlier, the command
    // could still arrive and be acted on, and the probe would show a changed state.
    ASSERT_TRUE(devices_->WaitForCommands(++received, 20s));
    devices_->SetSilent(false);
    auto [probe, probeUid] = appCommand(c.probe);
    peer_->Publish(cmdTopic(c.service), probe);
    ASSERT_TRUE(devices_->WaitForCommands(++received, 20s));

    auto report = nextOn(evtTopic(c.service));
    ASSERT_TRUE(report);
    auto e = json::parse(report->payload);
    // nextOn returns the first report on the topic, so an answer to the ignored command would turn
    // up here with that command's UID.
    EXPECT_EQ(e["corid"], probeUid) << "the ignored command was answered: " << report->payload;
    EXPECT_EQ(e["val"], c.val);
  }
  EXPECT_EQ(devices_->Commands().size(), 2 * cases.size());
  EXPECT_EQ(devices_->Switch(2), true);
  EXPECT_EQ(devices_->Mode(5), "heat");
}

// Reports a test publishes and the answers to the report requests the app sends to meters.
TEST_F(DeviceStandinTest, PowerAndStateReportsGoToTheServicesEventTopics) {
  // The kWh row below expects this value back.
  ASSERT_TRUE(devices_->SetEnergy(2, 12.5));
  struct Case {
    std::string what;
    std::function<void()> trigger;
    std::string service, type, serv, valType;
    json val, props;
  };
  // UID of the latest report request, or empty when the row's report was not asked for; the loop
  // expects exactly this as corid.
  std::string requestUid;
  auto request = [&](const char* unit) {
    auto [payload, uid] = appCommand(vrelkit::NewStringMessage("cmd.meter.get_report", "meter_elec", unit));
    requestUid = uid;
    peer_->Publish(cmdTopic(kMeter2), payload);
  };
  // Row order matters: the published 1.8 kW becomes the meter's current power, so the next row,
  // asking in W, gets 1.8 x 1000 = 1800.
  const std::vector<Case> cases = {
      {"meter report in kW", [&] { ASSERT_TRUE(devices_->PublishMeterReport(2, 1.8, "kW")); }, kMeter2,
       "evt.meter.report", "meter_elec", "float", 1.8, {{"unit", "kW"}}},
      {"power asked in W", [&] { request("W"); }, kMeter2, "evt.meter.report", "meter_elec", "float", 1800,
       {{"unit", "W"}}},
      {"energy asked in kWh", [&] { request("kWh"); }, kMeter2, "evt.meter.report", "meter_elec", "float", 12.5,
       {{"unit", "kWh"}}},
      {"sensor report", [&] { ASSERT_TRUE(devices_->PublishSensorReport(5, 640)); }, kSensor5, "evt.sensor.report",
       "sensor_power", "float", 640, {{"unit", "W"}}},
      {"user switches on", [&] { ASSERT_TRUE(devices_->SetSwitch(3, true)); },
       "rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0", "evt.binary.report", "out_bin_switch", "bool", true, nullptr},
      {"user sets a mode", [&] { ASSERT_TRUE(devices_->SetMode(6, "eco")); },
       "rt:dev/rn:zw/ad:1/sv:thermostat/ad:6_0", "evt.mode.report", "thermostat", "string", "eco", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before the trigger, as a UID left from an earlier request would be expected in a
    // report nobody requested.
    requestUid.clear();
    c.trigger();
    auto report = nextOn(evtTopic(c.service));
    ASSERT_TRUE(report);
    EXPECT_EQ(keysOf(report->payload), kReportKeys) << report->payload;
    auto e = json::parse(report->payload);
    EXPECT_EQ(e["type"], c.type);
    EXPECT_EQ(e["serv"], c.serv);
    EXPECT_EQ(e["val_t"], c.valType);
    // json compares numbers by value across integer and floating types, so 1800 in the table
    // matches 1800.0 in a report.
    EXPECT_EQ(e["val"], c.val);
    EXPECT_EQ(e["props"], c.props);
    EXPECT_EQ(e["corid"], requestUid);

    auto decoded = vrelkit::NewMessageFromBytes(report->payload);
    ASSERT_FALSE(decoded.err) << decoded.err.Text();
    ASSERT_TRUE(decoded.value);
    // Only the meter and sensor rows carry a unit; switch and mode reports have null props, so
    // there is nothing to look up for them.
    if (c.valType == "float") {
      EXPECT_EQ(decoded.value->GetFloatValue().value, c.val.get<double>());
      ASSERT_TRUE(decoded.value->Properties);
      EXPECT_EQ(decoded.value->Properties->at("unit"), c.props["unit"]);
    }
  }
  EXPECT_EQ(devices_->Switch(3), true);
  EXPECT_EQ(devices_->Mode(6), "eco");
  // A device without such a service publishes nothing.
  EXPECT_FALSE(devices_->PublishMeterReport(5, 100));
  EXPECT_FALSE(devices_->SetSwitch(5, true));
  EXPECT_FALSE(devices_->SetMode(2, "heat"));
}

}  // namespace
}  // namespace standin
