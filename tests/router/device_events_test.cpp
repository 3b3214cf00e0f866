// Device reports through the real broker: power under each unit rule, bad reports, the switch state
// sent to the flexibility company, the guard during a session, and a flood while a session starts.
#include <functional>

#include "bus_client.hpp"
#include "dudevazar/notification.hpp"
#include "router_fixture.hpp"

namespace quelvar::router {
namespace {

using namespace testing;
using vrelkit::testing::RawPeer;

const std::string kSensor5 = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_power/ad:5_1";

class DeviceEventsTest : public RouterTest {
 protected:
  // The flood below makes the router answer thousands of turn-ons with commands: the device stand-in
  // must get them all, even when it reads slower than the router writes (under a sanitizer it does),
  // so the broker may not drop what waits for it.
  static void SetUpTestSuite() {
    quelvar::testing::MosquittoOptions broker;
    broker.maxQueuedMessages = 100000;
    RouterTest::SetUpTestSuite(std::move(broker));
  }
  void SetUp() override {
    RouterTest::SetUp();
    start();
    router().MakeSubscriptions();
  }
  // Publishes a report written by hand (any kind of value, any props) from the device stand-in.
  void raw(const std::string& topic, const std::string& type, const std::string& serv, const std::string& valT,
           const std::string& val, const std::string& props) {
    devices().PublishRaw(topic, standin::RawEnvelope(type, serv, valT, val, props, "", "", "zw"));
  }
};

TEST_F(DeviceEventsTest, PowerReportsFollowTheStoredUnit) {
  LogCapture log;
  ASSERT_EQ(device(2).Unit, "W");
  ASSERT_EQ(device(3).Unit, "kW");
  ASSERT_EQ(device(7).Unit, "");
  ASSERT_EQ(device(11).Unit, "");
  const std::string meter2 = kZw + "meter_elec/ad:2_0";
  const std::string meter11 = kZw + "meter_elec/ad:11_0";
  struct Step {
    const char* what;
    std::function<void()> send;
    int64_t id;
    double power;
    std::string unit;
  } steps[] = {
      {"watts into a W device", [&] { devices().PublishMeterReport(2, 1200, "W"); }, 2, 1200, "W"},
      {"no unit", [&] { raw(meter2, "evt.meter.report", "meter_elec", "float", "5", "null"); }, 2, 1200, "W"},
      {"a unit that does not end in W", [&] { raw(meter2, "evt.meter.report", "meter_elec", "float", "5", R"({"unit":"w"})"); }, 2, 1200, "W"},
      {"a topic of no device",
       [&] { raw(kAppEventTopic, "evt.meter.report", "meter_elec", "float", "5", R"({"unit":"W"})"); }, 2, 1200, "W"},
      {"the main meter's own topic", [&] { devices().PublishMeterReport(1, 4000, "W"); }, 2, 1200, "W"},
      {"a value of the wrong kind reads as 0",
       [&] { raw(meter2, "evt.meter.report", "meter_elec", "string", "\"12\"", R"({"unit":"W"})"); }, 2, 0, "W"},
      {"a kW device stores watts, whatever the report says", [&] { devices().PublishMeterReport(3, 1.2, "W"); }, 3, 1200, "kW"},
      {"energy is not power", [&] { devices().PublishMeterReport(3, 7.5, "kWh"); }, 3, 1200, "kW"},
      {"unknown unit: the report's unit settles it", [&] { devices().PublishMeterReport(7, 2.5, "kW"); }, 7, 2500, "kW"},
      {"settled: the stored unit decides", [&] { devices().PublishMeterReport(7, 1.5, "W"); }, 7, 1500, "kW"},
      {"unknown unit, a unit of its own, small value: kept, unit still unknown",
       [&] { raw(meter11, "evt.meter.report", "meter_elec", "float", "350", R"({"unit":"mW"})"); }, 11, 350, ""},
      {"unknown unit, a unit of its own, above 500: watts",
       [&] { raw(meter11, "evt.meter.report", "meter_elec", "float", "800", R"({"unit":"mW"})"); }, 11, 800, "W"},
      {"power sensor", [&] { devices().PublishSensorReport(5, 640); }, 5, 640, "W"},
      {"an integer is of the wrong kind",
       [&] { raw(kSensor5, "evt.sensor.report", "sensor_power", "int", "700", R"({"unit":"W"})"); }, 5, 0, "W"},
  };
  for (const auto& s : steps) {
    s.send();
    syncRouter();
    EXPECT_EQ(device(s.id).SensorPower, s.power) << s.what;
    EXPECT_EQ(device(s.id).Unit, s.unit) << s.what;
  }
  EXPECT_EQ(log->Count(spdlog::level::info, "Value reported is >500 setting unit as W"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Unit of this flexible device (7):(Floor heating meter) is unknown"), 1);
  EXPECT_EQ(log->Count(spdlog::level::info, "Unit of this flexible device (7):(Floor heating meter) settled by its report: kW"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Unit of this flexible device (11):(Sauna) is unknown"), 2);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Sensor power: " + kSensor5), 2);
}

TEST_F(DeviceEventsTest, NothingIsActedOnWhileNotActivated) {
  configs_->Update([](model::ConfigValues& v) { v.Activated = false; });
  LogCapture log;
  devices().PublishMeterReport(2, 999, "W");
  devices().PublishSensorReport(5, 999);
  devices().SetSwitch(2, false);
  devices().SetMode(5, "off");
  syncRouter();
  EXPECT_EQ(log->Count(spdlog::level::warn, "Flex app is not activated"), 4);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Sensor power: " + kSensor5), 1);
  EXPECT_EQ(device(2).SensorPower, 2000);  // as discovery read it
  EXPECT_EQ(device(5).SensorPower, 800);
  EXPECT_TRUE(device(2).CurrentState);
  EXPECT_TRUE(device(5).CurrentState);
  EXPECT_TRUE(NothingSent());
}

// The notification the user gets, byte for byte but for the creation time and the uid.
void expectNotification(RawPeer& peer, const std::string& text) {
  for (;;) {
    auto m = peer.Next(30s);
    ASSERT_TRUE(m) << "no notification \"" << text << "\"";
    auto env = nlohmann::json::parse(m->payload);
    if (env["val"]["MessageContent"] != text) continue;  // the session's own notices
    EXPECT_EQ(m->topic, std::string(dudevazar::kNotificationTopic));
    EXPECT_EQ(m->payload,
              R"({"type":"evt.notification.report","serv":"pale-wren","val_t":"object","val":{"EventName":"custom",)"
              R"("MessageContent":")" + text + R"(","SiteId":"site-42"},"tags":null,"props":null,"ver":"1",)"
              R"("corid":"","src":"quelvar-app","ctime":")" + env["ctime"].get<std::string>() + R"(","uid":")" +
                  env["uid"].get<std::string>() + R"("})");
    return;
  }
}

// The last command the device stand-in received: its topic, type and value.
std::tuple<std::string, std::string, nlohmann::json> lastCommand(const standin::DeviceStandin& d) {
  auto c = d.Commands().back();
  return {c.topic, c.envelope["type"], c.envelope["val"]};
}

// Devices 2, 3, 4 (switches) and 5 (thermostat) are enabled; 2, 4 and 5 start on, 3 off.
TEST_F(DeviceEventsTest, SwitchStateAndTheGuardDuringASession) {
  LogCapture log;
  RawPeer notes(Broker().Uri());
  notes.Subscribe(std::string(dudevazar::kNotificationTopic));

  struct Step {
    std::function<void()> act;
    double state;  // 1: no enabled device is on
  } steps[] = {
      {[&] { devices().SetSwitch(2, false); }, 0},  // 4 and 5 still on
      {[&] { devices().SetSwitch(4, false); }, 0},  // 5 still on
      {[&] { devices().SetMode(5, "off"); }, 1},
      {[&] { devices().SetMode(5, "cool"); }, 1},   // not heating: off
      {[&] { devices().SetSwitch(2, true); }, 0},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(NextSwitchState(), s.state);
  }
  EXPECT_EQ(log->Count(spdlog::level::warn, "Unknown state value : 'cool'"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Device (2) state changed: true -> false"), 1);
  // A device that is not enabled is recorded but reports nothing.
  devices().SetSwitch(11, false);
  syncRouter();
  EXPECT_FALSE(device(11).CurrentState);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Device: (Sauna) is not enabled"), 1);
  EXPECT_TRUE(NothingSent());

  // A session switches device 2 off; it reports off.
  router().Engine().UpdateFlexState(true);
  ASSERT_TRUE(devices().WaitForCommands(1, 30s));
  EXPECT_EQ(lastCommand(devices()), std::tuple(std::string("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0"),
                                               std::string("cmd.binary.set"), nlohmann::json(false)));
  EXPECT_EQ(NextSwitchState(), 1);

  // The user turns it on: it is switched off again and the user is told. It counts as on until it
  // reports off.
  devices().SetSwitch(2, true);
  EXPECT_EQ(NextSwitchState(), 0);
  ASSERT_TRUE(devices().WaitForCommands(2, 30s));
  EXPECT_EQ(lastCommand(devices()), std::tuple(std::string("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0"),
                                               std::string("cmd.binary.set"), nlohmann::json(false)));
  expectNotification(notes, "Device is in flexibility mode, cannot be turn ON.");
  EXPECT_EQ(NextSwitchState(), 1);
  EXPECT_EQ(log->Count(spdlog::level::warn, "User turned on device when load is dispatched -> turning off the device"), 1);

  // The same for the thermostat.
  devices().SetMode(5, "heat");
  EXPECT_EQ(NextSwitchState(), 0);
  ASSERT_TRUE(devices().WaitForCommands(3, 30s));
  EXPECT_EQ(lastCommand(devices()), std::tuple(std::string("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1"),
                                               std::string("cmd.mode.set"), nlohmann::json("off")));
  expectNotification(notes, "Thermostat is in flexibility mode, cannot be turn ON.");
  EXPECT_EQ(NextSwitchState(), 1);
  EXPECT_EQ(log->Count(spdlog::level::info,
                       "User set thermostat ON('heat') when load is dispatched -> turning off the thermostat"),
            1);

  // A failed switch-state report is logged for thermostats only.
  // Reports go out in arrival order: when the thermostat's line shows, the switch's report failed too.
  welto_->FailWith(vrelkit::Error("the company is down"));
  devices().SetSwitch(3, false);
  devices().SetMode(5, "off");
  ASSERT_TRUE(log.WaitFor("error Error when reporting switch state"));
  EXPECT_EQ(log->Count(spdlog::level::err, "Error when reporting switch state"), 1);
  EXPECT_EQ(welto_->Sent().size(), seen_ + 2);
}

// The guard acts before the company answers the switch-state report (here it does not answer at all),
// and decides on the session as it is when it acts: once the session has ended, the report still
// waiting for the company switches nothing off.
TEST_F(DeviceEventsTest, TheGuardActsFirstAndOnTheSessionAsItIsNow) {
  LogCapture log;
  RawPeer notes(Broker().Uri());
  notes.Subscribe(std::string(dudevazar::kNotificationTopic));
  welto_->Hold();
  router().Engine().UpdateFlexState(true);
  ASSERT_TRUE(devices().WaitForCommands(3, 30s));  // 2 and 4 off, the thermostat 5 to "off"
  devices().SetSwitch(2, true);
  ASSERT_TRUE(devices().WaitForCommands(4, 30s));
  EXPECT_EQ(lastCommand(devices()), std::tuple(std::string("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0"),
                                               std::string("cmd.binary.set"), nlohmann::json(false)));
  router().Engine().UpdateFlexState(false);
  ASSERT_TRUE(router().Engine().Session().WaitUntilIdle(60s));
  welto_->Release();
  // The user's turn-on of the session's time is told once its report is answered, after the end.
  bool told = false;
  while (auto m = notes.Next(30s)) {
    if ((told = m->payload.find("Device is in flexibility mode, cannot be turn ON.") != std::string::npos)) break;
  }
  EXPECT_TRUE(told);
  syncRouter();
  // Only the end's "on"s follow the guard's "off": nothing switches a device off after the end.
  const auto got = devices().Commands();
  for (std::size_t i = 4; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].envelope["val"] == true || got[i].envelope["val"] == "heat") << got[i].payload;
  }
  EXPECT_EQ(log->Count(spdlog::level::warn, "User turned on device when load is dispatched -> turning off the device"), 1);
}

// 10 000 reports in one burst from one client while a session starts: the router keeps up, the
// transport stays connected and never gives up on a channel, and the session's commands all go out.
TEST_F(DeviceEventsTest, AFloodWhileASessionStartsBlocksNothing) {
  LogCapture log;
  standin::BusClient flood(Broker().Uri(), "flood-" + vrelkit::NewUUID().substr(0, 8), {}, nullptr);
  ASSERT_EQ(flood.Start(), "");
  auto send = [&](const std::string& topic, const std::string& payload) {
    EXPECT_TRUE(flood.Publish(topic, payload, 0ms)) << topic;
  };
  // Device 3 measures and is turned on again and again by its user.
  const int n = 10000;
  for (int i = 1; i <= n; ++i) {
    if (i % 2) {
      send(kZw + "meter_elec/ad:3_0", standin::RawEnvelope("evt.meter.report", "meter_elec", "float",
                                                                   std::to_string(i), R"({"unit":"W"})", "", "", "zw"));
    } else {
      send(kZw + "out_bin_switch/ad:3_0",
                  standin::RawEnvelope("evt.binary.report", "out_bin_switch", "bool", "true", "null", "", "", "zw"));
    }
    if (i == n / 2) router().Engine().UpdateFlexState(true);  // halfway through the burst
  }
  ASSERT_TRUE(flood.WaitForAcks(0, 60s));
  // Markers from the same client: when one is routed, so is the whole burst. (A transport that sheds
  // load under a burst may drop one; then the next one tells.)
  bool routed = false;
  for (int i = 0; i < 20 && !routed; ++i) {
    const std::string uid = "flood-end-" + std::to_string(i);
    send(kAppCommandTopic, Marker(uid));
    while (auto got = synced_.ReceiveFor(30s)) {
      if (*got == uid) {
        routed = true;
        break;
      }
    }
  }
  ASSERT_TRUE(routed) << "the router never caught up with the burst";

  // The session's commands: 2 and 4 off, the thermostat 5 to "off"; and every "on" of device 3 that
  // the router saw during the session was answered with an "off".
  const int guards = log->Count(spdlog::level::warn, "User turned on device when load is dispatched -> turning off the device");
  EXPECT_GE(guards, 1);
  ASSERT_TRUE(devices().WaitForCommands(3 + guards, 120s))
      << devices().Commands().size() << " commands of " << 3 + guards << "; broker log:\n" << Broker().Log();
  std::map<std::string, int> commands;
  for (const auto& c : devices().Commands()) ++commands[c.topic];
  EXPECT_EQ(commands["pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0"], 1);
  EXPECT_EQ(commands["pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0"], 1);
  EXPECT_EQ(commands["pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1"], 1);
  EXPECT_GE(commands["pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0"], guards);
  EXPECT_GT(device(3).SensorPower, 0);
  EXPECT_TRUE(transport_->IsConnected());
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for"), 0);
  EXPECT_EQ(log.Count("CRASHED"), 0);
  EXPECT_EQ(log.Count("Device actions are"), 0);
  flood.Stop();
}

}  // namespace
}  // namespace quelvar::router
