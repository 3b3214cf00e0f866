// Flex sessions against the real broker and database, with the device-adapter stand-in playing the
// site's switches and thermostats: which devices are switched at the start and at the end of a session,
// what the user is told, and how failures are borne.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
#include "dudevazar/dudevazar.hpp"
#include "engine_fixture.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/locked_folder.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/uuid.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::Eventually;
using quelvar::testing::FakeClock;
using quelvar::testing::LockedFolder;
using quelvar::testing::LogCapture;
using quelvar::testing::UtcTime;
using vrelkit::testing::RawMessage;
using vrelkit::testing::RawPeer;
using namespace std::chrono_literals;

// Command topics of the site's switches and thermostats (tests/data/site.json).
const std::string kSwitch = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:";
const std::string kPanelHeater = "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1";
const std::string kFloorThermostat = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:thermostat/ad:6_0";  // switches device 7

// The order of the power-off signal in these tests, and its Unix seconds.
const auto kOrderTime = UtcTime(2024, 5, 1, 12, 0, 0, 400ms);
const long kOrderSeconds = 1714564800;

// What the app published in one step: commands in order, then the notification and the timeline entry.
struct Traffic {
  std::vector<RawMessage> commands;
  std::optional<RawMessage> notification;
  std::optional<RawMessage> timeline;
};

// An envelope as the app writes it, with the creation time and ID it was sent with.
std::string envelope(const std::string& received, const std::string& type, const std::string& serv,
                     const std::string& valType, const std::string& val) {
  const auto e = nlohmann::json::parse(received);
  return fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"tags":null,"props":null,"ver":"1",)"
                     R"("corid":"","src":"quelvar-app","ctime":"{}","uid":"{}"}})",
                     type, serv, valType, val, e.value("ctime", ""), e.value("uid", ""));
}

std::string switchCommand(const RawMessage& m) {
  const auto e = nlohmann::json::parse(m.payload);
  return fmt::format("{} {} {}", m.topic.substr(m.topic.rfind(':') + 1), e.value("type", ""), e["val"].dump());
}

class FlexSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<quelvar::testing::MosquittoBroker>();
    influx_ = std::make_unique<quelvar::testing::InfluxServer>();
  }
  static void TearDownTestSuite() {
    broker_.reset();
    influx_.reset();
  }

  void SetUp() override {
    influx_->ResetHistorian();
    devices_ = std::make_unique<standin::DeviceStandin>(
        broker_->Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"), "devices-" + vrelkit::NewUUID());
    ASSERT_EQ(devices_->Start(), "");
    peer_ = std::make_unique<RawPeer>(broker_->Uri());
    peer_->Subscribe("pt:j1/mt:cmd/#");
    peer_->Subscribe(std::string(kNotificationTopic));
    siteFile_ = dir_.WriteFile("site.data", "site-\"7\"\n").string();
  }

  // An engine on a connected transport that has discovered the site, with exactly `enabled` enabled.
  std::shared_ptr<DudeVazar> engine(const std::string& influxUrl, const std::set<int64_t>& enabled,
                                    bool connected = true) {
    auto transport = vrelkit::NewMqttTransport(connected ? broker_->Uri() : "tcp://127.0.0.1:1",
                                               "engine-" + vrelkit::NewUUID(), "", "", true, 1, 1);
    if (connected) {
      EXPECT_FALSE(transport->Start());
    }
    Options options;
    options.clock = &clock_;
    options.siteIDFile = siteFile_;
    options.restoreStep = restoreStep_;
    options.journalPath = journalPath_;
    options.sessionLimit.reset();
    auto e = NewDudeVazar(transport, influxUrl, options);
    EXPECT_FALSE(e->SetRequiredFlexibleDevices(testing::DevicesFromFile("site.json")));
    e->WithDeviceData([&](DeviceData& d) {
      for (auto& f : *d.Flexdevices) f->Enabled = enabled.contains(f->DeviceID);
    });
    return e;
  }

  // Everything the app published up to and including its timeline entry.
  Traffic next() {
    Traffic t;
    while (auto m = peer_->Next(20s)) {
      if (m->topic == kNotificationTopic) {
        t.notification = m;
      } else if (m->topic == kTimelineTopic) {
        t.timeline = m;
        break;
      } else {
        t.commands.push_back(*m);
      }
    }
    return t;
  }

  static std::vector<std::string> commands(const Traffic& t) {
    std::vector<std::string> out;
    for (const auto& m : t.commands) out.push_back(switchCommand(m));
    return out;
  }

  void writeSwitchHistory(const std::string& lines) { influx_->WritePoints("historian", "gen_default", lines); }

  static inline std::unique_ptr<quelvar::testing::MosquittoBroker> broker_;
  static inline std::unique_ptr<quelvar::testing::InfluxServer> influx_;
  FakeClock clock_{kOrderTime};
  std::chrono::milliseconds restoreStep_{};  // every device at once
  std::string journalPath_;                  // none
  quelvar::testing::TempDir dir_{"quelvar-flex"};
  std::string siteFile_;
  std::unique_ptr<standin::DeviceStandin> devices_;
  std::unique_ptr<RawPeer> peer_;
};

// Water heater (2) and car charger (4) are on, dishwasher (3) is off; the sauna (11) is on but not
// enabled. At the end the devices whose last switch command before the order was "on" come back, and
// a device without such a command comes back as the session found it.
TEST_F(FlexSessionTest, SwitchesOffTheEnabledDevicesThatAreOnAndBackOnThoseThatWereOn) {
  const long t = kOrderSeconds;
  writeSwitchHistory(fmt::format(
      "out_bin_switch.cmd.binary.set,dev_id=2 value=false {}\n"
      "out_bin_switch.cmd.binary.set,dev_id=2 value=true {}\n"
      "out_bin_switch.cmd.binary.set,dev_id=2 value=false {}\n"   // after the order: not before the session
      "out_bin_switch.cmd.binary.set,dev_id=3 value=true {}\n"    // on before, though off when the session began
      "out_bin_switch.cmd.binary.set,dev_id=4 value=true {}\n"    // after the order only: on at the start decides
      "out_bin_switch.cmd.binary.set,dev_id=11 value=true {}\n",  // not enabled
      t - 7200, t - 3600, t + 60, t - 60, t + 30, t - 60));
  auto e = engine(influx_->QueryUrl(), {2, 3, 4});
  LogCapture log;

  e->updateFlexState("PowerOff");
  Traffic start = next();
  EXPECT_EQ(commands(start), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false"}));
  ASSERT_FALSE(start.commands.empty());
  EXPECT_EQ(start.commands[0].topic, kSwitch + "2_0");
  EXPECT_EQ(start.commands[0].payload,
            envelope(start.commands[0].payload, "cmd.binary.set", "out_bin_switch", "bool", "false"));
  ASSERT_TRUE(start.notification);
  EXPECT_NE(start.notification->payload.find(R"("MessageContent":"Quelvar dispatched")"), std::string::npos);
  ASSERT_TRUE(devices_->WaitForCommands(2, 20s));
  EXPECT_EQ(devices_->Switch(2), false);
  EXPECT_EQ(devices_->Switch(4), false);
  EXPECT_EQ(devices_->Switch(3), false);
  EXPECT_EQ(devices_->Switch(11), true);
  EXPECT_TRUE(e->Session().Running());

  // A second power-off order two minutes later moves only the time of the last order: the devices are
  // still restored to their state before the first (after the second, the water heater's last command
  // is the "off" at +60 s and the car charger's the "on" at +30 s). Other names, case included, do
  // nothing.
  clock_.Advance(2min);
  e->updateFlexState("PowerOff");
  EXPECT_EQ(e->Session().LastPowerOff(), kOrderTime + 2min);
  e->updateFlexState("poweron");
  e->updateFlexState("");

  e->updateFlexState("PowerOn");
  Traffic end = next();  // anything sent by the orders above would come first
  ASSERT_TRUE(e->Session().WaitUntilIdle(20s));
  EXPECT_EQ(commands(end), (std::vector<std::string>{"2_0 cmd.binary.set true", "3_0 cmd.binary.set true",
                                                     "4_0 cmd.binary.set true"}));
  ASSERT_TRUE(end.notification);
  EXPECT_NE(end.notification->payload.find(R"("MessageContent":"Quelvar reconnected")"), std::string::npos);
  ASSERT_TRUE(devices_->WaitForCommands(5, 20s));
  EXPECT_EQ(devices_->Switch(2), true);
  EXPECT_EQ(devices_->Switch(3), true);
  EXPECT_EQ(devices_->Switch(4), true);
  EXPECT_FALSE(e->Session().Running());
  // Commands never change the recorded state; the devices' reports do.
  EXPECT_EQ(e->PrettyPrint(), "\nDeviceID:     Alias     : Enabled : Current\n"
                              "2    :    Water heater    : true : true\n"
                              "3    :    Dishwasher    : true : false\n"
                              "4    :    Car charger    : true : true\n"
                              "5    :    Panel heater    : false : true\n"
                              "7    :    Floor heating meter    : false : true\n"
                              "11    :    Sauna    : false : true\n");

  using spdlog::level::debug;
  using spdlog::level::err;
  using spdlog::level::info;
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    int count;
  } lines[] = {
      {info, "Power OFF message received from queue", 2},
      {debug, fmt::format("Last power off signal is at {}", kOrderSeconds), 1},
      {debug, fmt::format("Last power off signal is at {}", kOrderSeconds + 120), 1},
      {info, "Flex State changed (false -> true)", 1},
      {info, "Flexibility Session started -> ", 1},
      {info, "Turning OFF Water heater", 1},
      {info, "Turning OFF Car charger", 1},
      {info, "Turning OFF Dishwasher", 0},
      {info, "Turning OFF Sauna", 0},
      {info, "Power ON message received from queue", 1},
      {info, "Flex State changed (true -> false)", 1},
      {info, "Flexibility Session ended -> ", 1},
      {debug, "(Water heater) was true", 1},
      {info, "Turning ON Water heater again", 1},
      {debug, "(Dishwasher) was true", 1},
      {info, "Turning ON Dishwasher again", 1},
      {err, "Couldnt load previous state, the session journal decides", 1},
      {err, "query result is empty", 1},
      {debug, "(Car charger) was true", 1},
      {info, "Turning ON Car charger again", 1},
      {info, "Notification is sent to user", 2},
      {info, "Noted to timeline", 2},
  };
  for (const auto& l : lines) EXPECT_EQ(log->Count(l.level, l.text), l.count) << l.text;
  EXPECT_EQ(log.Count("Sauna"), 0);
}

// The panel heater (5) is a thermostat of its own, the floor heating meter (7) is switched by the
// thermostat of its thing. A thermostat that was off when the session began is set to "heat" at its end
// all the same, without asking the database.
TEST_F(FlexSessionTest, ThermostatsAreSetOffAndBackToHeat) {
  auto e = engine(testing::kDeadDatabase, {5, 7});
  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) {
      if (f->DeviceID == 5) f->CurrentState = false;
    }
  });
  ASSERT_TRUE(devices_->SetMode(5, "off"));
  LogCapture log;

  e->updateFlexState("PowerOff");
  Traffic start = next();
  ASSERT_EQ(start.commands.size(), 1u);
  EXPECT_EQ(start.commands[0].topic, kFloorThermostat);
  EXPECT_EQ(start.commands[0].payload,
            envelope(start.commands[0].payload, "cmd.mode.set", "thermostat", "string", R"("off")"));

  e->updateFlexState("PowerOn");
  Traffic end = next();
  ASSERT_EQ(end.commands.size(), 2u);
  EXPECT_EQ(end.commands[0].topic, kPanelHeater);
  EXPECT_EQ(end.commands[1].topic, kFloorThermostat);
  for (const auto& c : end.commands) {
    EXPECT_EQ(c.payload, envelope(c.payload, "cmd.mode.set", "thermostat", "string", R"("heat")"));
  }
  ASSERT_TRUE(devices_->WaitForCommands(3, 20s));
  EXPECT_EQ(devices_->Mode(5), "heat");
  EXPECT_EQ(devices_->Mode(6), "heat");
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state assuming OFF for security"), 0);
  EXPECT_EQ(log->Count(spdlog::level::debug, "(Panel heater) was true"), 1);
}

// With the history database down at the power-on, the session's own record decides: the binary
// switches that were on when it switched them off come back, the thermostat goes back to "heat", and
// each such decision is logged with the error.
TEST_F(FlexSessionTest, DatabaseDownAtThePowerOnTheSessionsRecordDecides) {
  auto e = engine(testing::kDeadDatabase, {2, 3, 4, 5});
  LogCapture log;
  e->updateFlexState("PowerOff");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false",
                                                        "5_1 cmd.mode.set \"off\""}));
  e->updateFlexState("PowerOn");
  Traffic end = next();
  ASSERT_TRUE(e->Session().WaitUntilIdle(20s));
  EXPECT_EQ(commands(end), (std::vector<std::string>{"2_0 cmd.binary.set true", "4_0 cmd.binary.set true",
                                                      "5_1 cmd.mode.set \"heat\""}));
  EXPECT_TRUE(end.notification);
  ASSERT_TRUE(devices_->WaitForCommands(6, 20s));
  EXPECT_EQ(devices_->Switch(2), true);
  EXPECT_EQ(devices_->Switch(3), false);
  EXPECT_EQ(devices_->Switch(4), true);
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state, the session journal decides"), 3);
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state assuming OFF for security"), 0);
  EXPECT_EQ(log->Count(spdlog::level::info, "keeping (Dishwasher) off"), 1);
  // Each error line is followed by the error itself.
  const auto all = log->Lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text != "Couldnt load previous state, the session journal decides") continue;
    ASSERT_LT(i + 1, all.size());
    EXPECT_EQ(all[i + 1].level, spdlog::level::err);
    EXPECT_FALSE(all[i + 1].text.empty());
  }
}

// The wall clock set an hour forward or back during a session moves neither way the local end, which
// comes when the limit has passed on the monotonic clock.
TEST_F(FlexSessionTest, ASteppedWallClockDoesNotMoveTheLocalEnd) {
  for (const auto step : {1h, -1h}) {
    SCOPED_TRACE(step.count());
    auto e = engine(testing::kDeadDatabase, {2});
    e->updateFlexState("PowerOff");
    EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set false"}));
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the local-end timer
    clock_.Step(step);
    clock_.Advance(3h + 15min - 1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_TRUE(e->Session().Running());
    clock_.Advance(1s);
    EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true"}));
    ASSERT_TRUE(e->Session().WaitUntilIdle(20s));
  }
}

// The wall clock set back an hour during a session: the guard's "off" then lands in the history before
// the power-off, where it would pass for the state before the session and keep the water heater off.
// The session's own record decides instead.
TEST_F(FlexSessionTest, AWallClockSetBackDuringTheSessionLeavesTheDecisionToTheJournal) {
  const long t = kOrderSeconds;
  writeSwitchHistory(fmt::format("out_bin_switch.cmd.binary.set,dev_id=2 value=true {}\n"
                                 "out_bin_switch.cmd.binary.set,dev_id=3 value=false {}\n",
                                 t - 3600, t - 3600));
  auto e = engine(influx_->QueryUrl(), {2, 3});
  LogCapture log;
  e->updateFlexState("PowerOff");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set false"}));
  clock_.Advance(5min);
  clock_.Step(-1h);
  // The user turned the water heater on and the guard switched it off again, at the set-back time.
  writeSwitchHistory(fmt::format("out_bin_switch.cmd.binary.set,dev_id=2 value=false {}\n", t - 3300));
  e->updateFlexState("PowerOn");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true"}));
  ASSERT_TRUE(e->Session().WaitUntilIdle(20s));
  EXPECT_EQ(log.Count("The clock was set back by 3600 s during the flex session"), 1);
  EXPECT_EQ(log->Count(spdlog::level::info, "keeping (Dishwasher) off"), 1);
}

// A transport that is not connected: every publication fails and is logged, every device is still
// tried, and the user is still told (as far as the broker can be reached).
TEST_F(FlexSessionTest, PublishFailuresDoNotStopTheSession) {
  auto e = engine(testing::kDeadDatabase, {2, 4, 5}, /*connected=*/false);
  LogCapture log;
  e->updateFlexState("PowerOff");
  EXPECT_TRUE(e->Session().Running());
  const auto all = log->Lines();
  std::vector<std::string> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& l = all[i];
    if (l.text.starts_with("Turning OFF ")) seen.push_back(l.text);
    if (l.text == "Error when updating flex state") {
      EXPECT_EQ(l.level, spdlog::level::err);
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1].level, spdlog::level::err);
      EXPECT_FALSE(all[i + 1].text.empty());
      seen.push_back("error");
    }
    if (l.text.starts_with("Couldnt publish notification message: ")) seen.push_back("notification");
    if (l.text.starts_with("Couldnt publish timeline message: ")) seen.push_back("timeline");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Turning OFF Water heater", "error", "Turning OFF Car charger", "error",
                                            "Turning OFF Panel heater", "error", "notification", "timeline"}));
  EXPECT_EQ(log->Count(spdlog::level::info, "Notification is sent to user"), 0);
}

// A device whose command cannot be built is skipped with its error lines; the others are switched, and
// an address that would give the broker a wildcard topic never reaches it (the broker would drop the
// app's connection, and with it the rest of the session).
TEST_F(FlexSessionTest, DevicesWithoutACommandAreSkipped) {
  auto e = engine(influx_->QueryUrl(), {2, 4});
  e->WithDeviceData([](DeviceData& d) {
    auto odd = [](int64_t id, std::string type, std::string address) {
      auto f = std::make_shared<FlexDevice>();
      f->DeviceID = f->PowerDeviceID = id;
      f->Alias = fmt::format("odd {}", id);
      f->Enabled = f->CurrentState = true;
      f->SwitchType = std::move(type);
      f->SwitchAddress = std::move(address);
      return f;
    };
    auto& list = *d.Flexdevices;
    list.insert(list.begin() + 1, odd(90, "dimmer", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:90_0"));
    list.insert(list.begin() + 2, odd(91, "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:#"));
    list.insert(list.begin() + 3, odd(92, "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv/ad:92_0"));
    list.insert(list.begin() + 4, odd(93, "thermostat", ""));
  });
  LogCapture log;
  e->updateFlexState("PowerOff");
  Traffic start = next();
  EXPECT_EQ(commands(start), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false"}));
  EXPECT_TRUE(start.timeline);
  EXPECT_EQ(log->Count(spdlog::level::err, "Switch type is not recognized : dimmer"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Error when updating flex state"), 3);
  EXPECT_EQ(log->Count(spdlog::level::err, "Incorrectly formatted address"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "no topic to publish to in pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:#"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "no topic to publish to in "), 1);
}

// The notification and the timeline entry as the hub's services receive them; a session without any
// flexible device (no main meter found) still tells the user.
TEST_F(FlexSessionTest, NotificationAndTimelineBytes) {
  auto transport = vrelkit::NewMqttTransport(broker_->Uri(), "engine-" + vrelkit::NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(transport->Start());
  Options options;
  options.siteIDFile = siteFile_;
  auto e = NewDudeVazar(transport, testing::kDeadDatabase, options);
  LogCapture log;
  e->updateFlexState("PowerOff");
  Traffic t = next();
  EXPECT_TRUE(t.commands.empty());
  ASSERT_TRUE(t.notification);
  ASSERT_TRUE(t.timeline);
  EXPECT_EQ(t.notification->payload,
            envelope(t.notification->payload, "evt.notification.report", "pale-wren", "object",
                     R"({"EventName":"custom","MessageContent":"Quelvar dispatched","SiteId":"site-\"7\"\n"})"));
  EXPECT_EQ(t.timeline->payload,
            envelope(t.timeline->payload, "cmd.timeline.set", "pale-wren", "str_map",
                     R"({"message_en":"Quelvar dispatched","message_no":"Quelvar dispatched","sender":"Flex"})"));

  // Texts of other situations, with characters the writer escapes, and an unreadable site ID.
  options.siteIDFile = dir_.Path() / "missing.data";
  auto bare = NewDudeVazar(transport, testing::kDeadDatabase, options);
  bare->SendNotification("Device is <in> flexibility mode & \"cannot\" be turn ON.");
  bare->SendTimeline("en", "nå");
  t = next();
  ASSERT_TRUE(t.notification);
  EXPECT_EQ(t.notification->payload,
            envelope(t.notification->payload, "evt.notification.report", "pale-wren", "object",
                     R"({"EventName":"custom","MessageContent":"Device is \u003cin\u003e flexibility mode \u0026 \"cannot\" be turn ON.","SiteId":""})"));
  EXPECT_EQ(t.timeline->payload, envelope(t.timeline->payload, "cmd.timeline.set", "pale-wren", "str_map",
                                          R"({"message_en":"en","message_no":"nå","sender":"Flex"})"));
  EXPECT_EQ(log->Count(spdlog::level::info, "Notification is sent to user"), 2);
  EXPECT_EQ(log->Count(spdlog::level::info, "Noted to timeline"), 2);
}

// The journal follows the session (written at its start, marked by the guard, removed at its end), and
// a company that stays silent past the limit gets the session ended locally: the devices come back as
// the journal recorded them (the history database is down here, so the history would keep them off),
// one step after the other, and an engine that goes away mid-restore ends its pause and switches the
// rest at once.
TEST_F(FlexSessionTest, LocalEndAfterTheLimitRestoresFromTheJournalInSteps) {
  journalPath_ = (dir_.Path() / "session.json").string();
  restoreStep_ = 1h;
  auto e = engine(testing::kDeadDatabase, {2, 3, 4, 5});
  LogCapture log;
  e->updateFlexState("PowerOff");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false",
                                                        "5_1 cmd.mode.set \"off\""}));
  auto onDisk = [&] {
    JournalOnDisk d = ReadSessionJournal(journalPath_);
    EXPECT_TRUE(d.journal) << d.err.Text();
    return d.journal.value_or(SessionJournal{});
  };
  SessionJournal j = onDisk();
  EXPECT_EQ(j.PowerOff, kOrderTime);
  std::vector<std::string> recorded;
  for (const auto& d : j.Devices) recorded.push_back(fmt::format("{} {} {} {}", d.DeviceID, d.SwitchType, d.WasOn, d.Guarded));
  EXPECT_EQ(recorded, (std::vector<std::string>{"2 binary true false", "3 binary false false", "4 binary true false",
                                                "5 thermostat true false"}));
  FlexDevice guarded = e->WithDeviceData([](const DeviceData& d) { return *d.Flexdevices->at(0); });
  ASSERT_EQ(guarded.DeviceID, 2);
  EXPECT_EQ(e->Session().GuardOff(guarded), FlexSession::Guard::kSwitchedOff);
  EXPECT_EQ(switchCommand(*peer_->Next(20s)), "2_0 cmd.binary.set false");
  EXPECT_TRUE(onDisk().Devices.at(0).Guarded);
  // A limit set during the session is for the next one: this one ends after the limit it started with.
  e->SetMaxFlexDuration("1");

  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the local-end timer
  clock_.Advance(3h + 15min);
  auto first = peer_->Next(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(switchCommand(*first), "2_0 cmd.binary.set true");
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the pause before the next device
  clock_.Advance(1h);
  auto second = peer_->Next(20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(switchCommand(*second), "4_0 cmd.binary.set true");
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  e.reset();  // the pause ends at once; the thermostat is not left off
  Traffic rest = next();
  EXPECT_EQ(commands(rest), (std::vector<std::string>{"5_1 cmd.mode.set \"heat\""}));
  ASSERT_TRUE(rest.notification);
  EXPECT_NE(rest.notification->payload.find(R"("MessageContent":"Quelvar reconnected")"), std::string::npos);
  EXPECT_FALSE(ReadSessionJournal(journalPath_).present);
  EXPECT_EQ(log->Count(spdlog::level::warn,
                       "No power-on from the company within 3h15m of the session's start: ending the flex session locally"),
            1);
  EXPECT_EQ(log->Count(spdlog::level::info, "keeping (Dishwasher) off"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state assuming OFF for security"), 0);
}

// The company's power-on of a session resumed after a restart, with the history database down: the
// journal's record decides instead of assuming off; without a journal entry the device stays off.
TEST_F(FlexSessionTest, PowerOnFallsBackOnTheJournalWhenTheHistoryFails) {
  journalPath_ = (dir_.Path() / "session.json").string();
  SessionJournal j;
  j.PowerOff = kOrderTime - 1h;
  j.Devices = {{2, "Water heater", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", true, false},
               {3, "Dishwasher", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0", false, false}};
  ASSERT_FALSE(WriteSessionJournal(journalPath_, j));
  auto e = engine(testing::kDeadDatabase, {2, 3});
  LogCapture log;
  e->ResumeSession();
  // Enabled during the session: not in the journal.
  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = f->Enabled || f->DeviceID == 4;
  });
  e->updateFlexState("PowerOn");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true"}));
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state, the session journal decides"), 2);
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldnt load previous state assuming OFF for security"), 1);
  EXPECT_EQ(log->Count(spdlog::level::info, "keeping (Car charger) off"), 1);
  EXPECT_FALSE(ReadSessionJournal(journalPath_).present);
}

// At start-up: a journal within its limit resumes the session (the power-on then ends it), one past its
// limit ends at once from the journal, and one that does not decode is removed and its session ended
// by the history, from the time the file was last written.
TEST_F(FlexSessionTest, StartUpResumesOrEndsTheJournalsSession) {
  journalPath_ = (dir_.Path() / "session.json").string();
  const long t = kOrderSeconds;
  writeSwitchHistory(fmt::format("out_bin_switch.cmd.binary.set,dev_id=2 value=true {}\n"
                                 "out_bin_switch.cmd.binary.set,dev_id=2 value=false {}\n",
                                 t - 7200, t - 600));
  auto journalAt = [&](std::chrono::system_clock::time_point powerOff) {
    SessionJournal j;
    j.PowerOff = powerOff;
    j.Devices = {{2, "Water heater", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", true, false}};
    ASSERT_FALSE(WriteSessionJournal(journalPath_, j));
  };
  LogCapture log;
  {
    journalAt(kOrderTime - 1h);  // the heater's last command before then was "on"
    auto e = engine(influx_->QueryUrl(), {2});
    e->ResumeSession();
    EXPECT_TRUE(e->Session().Running());
    EXPECT_EQ(e->Session().LastPowerOff(), kOrderTime - 1h);
    EXPECT_EQ(log.Count("Flex session resumed from the journal"), 1);
    EXPECT_EQ(log.Count("Local end of the flex session is due at"), 1);
    e->updateFlexState("PowerOn");
    EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true"}));
    EXPECT_FALSE(ReadSessionJournal(journalPath_).present);
  }
  {
    journalAt(kOrderTime - 4h);
    auto e = engine(testing::kDeadDatabase, {});
    e->ResumeSession();
    EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true"}));
    EXPECT_TRUE(e->Session().WaitUntilIdle(20s));
    EXPECT_EQ(log.Count("ending the flex session locally"), 1);
    EXPECT_FALSE(ReadSessionJournal(journalPath_).present);
  }
  {
    dir_.WriteFile("session.json", "{\"version\":1,\"devi");
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kOrderTime.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1000000000), 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, journalPath_.c_str(), times, 0), 0);
    auto e = engine(influx_->QueryUrl(), {2});
    e->ResumeSession();
    EXPECT_FALSE(ReadSessionJournal(journalPath_).present);
    EXPECT_FALSE(e->Session().Running());
    e->RestoreLostSession();
    // The heater's last command before the file's time was "off" (10 minutes before): it stays off.
    Traffic end = next();
    EXPECT_TRUE(end.commands.empty());
    EXPECT_TRUE(end.notification);
    EXPECT_EQ(log->Count(spdlog::level::info, "keeping (Water heater) off"), 1);
    EXPECT_EQ(log.Count("The session journal cannot be used, removing it"), 1);
  }
}

// A session that ends while its folder refuses the journal's removal empties the journal instead, and
// the next start does not bring the ended session back (nor its guard).
TEST_F(FlexSessionTest, EndedSessionStaysEndedWhenItsJournalCannotBeRemoved) {
  const auto folder = dir_.Path() / "data";
  std::filesystem::create_directories(folder);
  journalPath_ = (folder / "session.json").string();
  auto e = engine(testing::kDeadDatabase, {2, 3, 4});
  e->updateFlexState("PowerOff");
  (void)next();
  ASSERT_TRUE(ReadSessionJournal(journalPath_).journal);
  {
    LockedFolder locked(folder);
    if (!locked.Locked()) GTEST_SKIP() << "cannot make " << folder << " refuse removals here";
    LogCapture log;
    e->updateFlexState("PowerOn");
    (void)next();
    ASSERT_TRUE(e->Session().WaitUntilIdle(20s));
    EXPECT_EQ(log.Count("Couldn't remove the session journal, emptied it instead: "), 1);
    ASSERT_TRUE(std::filesystem::exists(journalPath_));
    EXPECT_EQ(std::filesystem::file_size(journalPath_), 0u);
    EXPECT_TRUE(ReadSessionJournal(journalPath_).ended);

    e.reset();
    auto restarted = engine(testing::kDeadDatabase, {2, 3, 4});
    restarted->ResumeSession();
    EXPECT_FALSE(restarted->Session().Running());
    EXPECT_EQ(log.Count("The session journal is empty: its session had ended"), 1);
    EXPECT_EQ(log.Count("Flex session resumed from the journal"), 0);
  }
}

// A session whose journal cannot be written (a full or read-only data folder) runs from memory, says so
// once in the log and in the diagnostic report, and writes its journal as soon as the folder takes it.
TEST_F(FlexSessionTest, ASessionWhoseJournalCannotBeWrittenSaysSoUntilItIsWritten) {
  const auto folder = dir_.Path() / "data";
  std::filesystem::create_directories(folder);
  journalPath_ = (folder / "session.json").string();
  auto e = engine(testing::kDeadDatabase, {2, 3, 4});
  const auto diagnostic = [&] { return vrelkit::ToJson(*e).value; };
  LogCapture log;
  {
    LockedFolder locked(folder);
    if (!locked.Locked()) GTEST_SKIP() << "cannot make " << folder << " refuse writes here";
    e->updateFlexState("PowerOff");
    (void)next();
    EXPECT_TRUE(e->Session().Running());
    EXPECT_FALSE(std::filesystem::exists(journalPath_));
    EXPECT_EQ(log.Count("the flex session is not protected against a restart, the write is tried again every 30 s"),
              1);
    EXPECT_NE(e->Session().UnprotectedBecause(), "");
    EXPECT_NE(diagnostic().find(R"(,"SessionNotProtected":")"), std::string::npos) << diagnostic();
  }
  clock_.Advance(31s);
  ASSERT_TRUE(log.WaitFor("The session journal is written again: the flex session is protected against a restart"));
  EXPECT_EQ(log.Count("Couldn't write the session journal: "), 1);
  const auto disk = ReadSessionJournal(journalPath_);
  ASSERT_TRUE(disk.journal) << disk.err.Text();
  EXPECT_FALSE(disk.journal->Devices.empty());
  EXPECT_EQ(e->Session().UnprotectedBecause(), "");
  EXPECT_EQ(diagnostic().find("SessionNotProtected"), std::string::npos) << diagnostic();
}

// What others do to the device list during a session never takes a device out of it: a refresh of the
// list keeps the selection and a learnt unit in the same step (a power-off right after it still
// switches), and devices disabled during the session (a failed history query at a full hour, a new
// selection) still come back at its end, and at the user's reconnect.
TEST_F(FlexSessionTest, TheSessionsDevicesComeBackWhateverHappensToTheListMeanwhile) {
  const long t = kOrderSeconds;
  writeSwitchHistory(fmt::format("out_bin_switch.cmd.binary.set,dev_id=2 value=true {0}\n"
                                 "out_bin_switch.cmd.binary.set,dev_id=4 value=true {0}\n",
                                 t - 600));
  auto e = engine(influx_->QueryUrl(), {2, 4});
  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) {
      if (f->DeviceID == 4) f->Unit = "kW";  // learnt from a report; the database has none
    }
  });
  ASSERT_FALSE(e->SetRequiredFlexibleDevices(testing::DevicesFromFile("site.json")));
  e->WithDeviceData([](const DeviceData& d) {
    for (const auto& f : *d.Flexdevices) {
      EXPECT_EQ(f->Enabled, f->DeviceID == 2 || f->DeviceID == 4) << f->DeviceID;
      if (f->DeviceID == 4) {
        EXPECT_EQ(f->Unit, "kW");
      }
    }
  });
  e->updateFlexState("PowerOff");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false"}));

  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = false;
  });
  e->updateFlexState("PowerOn");
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true", "4_0 cmd.binary.set true"}));
  ASSERT_TRUE(e->Session().WaitUntilIdle(20s));

  // The user's reconnect: the router switches the enabled devices, and those the engine hands back.
  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = f->DeviceID == 2 || f->DeviceID == 4;
  });
  e->updateFlexState("PowerOff");
  (void)next();
  e->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = f->DeviceID == 2;
  });
  const std::vector<FlexDevice> extra = e->EndSessionByReconnect();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].DeviceID, 4);
  EXPECT_FALSE(e->Session().Running());
  EXPECT_TRUE(e->Session().WaitUntilIdle(20s));
}

// An end marks the journal "ending" and settles it device by device; a process killed in the middle of
// the end (the journal as it was then) completes the end at its next start, at once. A power-off that
// arrives during the end starts a new session once the end is complete.
TEST_F(FlexSessionTest, AnEndIsJournalledAndCompletedAfterAKill) {
  journalPath_ = (dir_.Path() / "session.json").string();
  restoreStep_ = 1h;
  auto e = engine(testing::kDeadDatabase, {2, 4, 5});
  e->updateFlexState("PowerOff");
  EXPECT_EQ(commands(next()).size(), 3u);
  e->updateFlexState("PowerOn");  // returns at once: the end runs on the session's thread
  auto first = peer_->Next(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(switchCommand(*first), "2_0 cmd.binary.set true");
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the pause before the next device
  JournalOnDisk disk = ReadSessionJournal(journalPath_);
  ASSERT_TRUE(disk.journal) << disk.err.Text();
  EXPECT_EQ(disk.journal->State, JournalState::kEndingByPowerOn);
  std::vector<std::string> owed;
  for (const auto& d : disk.journal->Devices) owed.push_back(fmt::format("{} {}", d.DeviceID, d.Pending));
  EXPECT_EQ(owed, (std::vector<std::string>{"2 false", "4 true", "5 true"}));
  // What a kill at this moment would leave.
  const std::string killed = dir_.WriteFile("killed/session.json", "").string();
  ASSERT_FALSE(WriteSessionJournal(killed, *disk.journal));

  LogCapture log;
  e->updateFlexState("PowerOff");
  EXPECT_EQ(log.Count("Power-off while the last flex session ends"), 1);
  clock_.Advance(1h);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1h);
  Traffic end = next();
  EXPECT_EQ(commands(end), (std::vector<std::string>{"4_0 cmd.binary.set true", "5_1 cmd.mode.set \"heat\""}));
  ASSERT_TRUE(end.notification);
  EXPECT_NE(end.notification->payload.find("Quelvar reconnected"), std::string::npos);
  Traffic again = next();  // the deferred power-off's session
  EXPECT_EQ(commands(again), (std::vector<std::string>{"2_0 cmd.binary.set false", "4_0 cmd.binary.set false",
                                                       "5_1 cmd.mode.set \"off\""}));
  EXPECT_TRUE(e->Session().Running());

  // The restart after the kill: the end goes on where it stopped.
  journalPath_ = killed;
  restoreStep_ = {};
  auto restarted = engine(testing::kDeadDatabase, {});
  restarted->ResumeSession();
  Traffic resumed = next();
  EXPECT_EQ(commands(resumed), (std::vector<std::string>{"4_0 cmd.binary.set true", "5_1 cmd.mode.set \"heat\""}));
  EXPECT_TRUE(resumed.notification);
  EXPECT_TRUE(restarted->Session().WaitUntilIdle(20s));
  EXPECT_FALSE(ReadSessionJournal(killed).present);
  EXPECT_EQ(log.Count("Flex session resumed from the journal in its end"), 1);
}

// The broker away when commands are due: a power-off's "off"s, a power-on's "on"s and those of a local
// end at start-up refused for want of a connection are owed, the journal keeps them, and they go out
// once the connection is back. The end is complete, and the user told, only then.
TEST_F(FlexSessionTest, CommandsRefusedWhileTheBrokerIsAwayGoOutWhenItIsBack) {
  quelvar::testing::MosquittoBroker broker;
  standin::DeviceStandin devices(broker.Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"),
                                 "devices-" + vrelkit::NewUUID());
  ASSERT_EQ(devices.Start(), "");
  auto transport = vrelkit::NewMqttTransport(broker.Uri(), "engine-" + vrelkit::NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(transport->Start());
  Options options;
  options.clock = &clock_;
  options.siteIDFile = siteFile_;
  options.restoreStep = {};
  options.journalPath = (dir_.Path() / "session.json").string();
  options.sessionLimit.reset();
  auto e = NewDudeVazar(transport, testing::kDeadDatabase, options);
  ASSERT_FALSE(e->SetRequiredFlexibleDevices(testing::DevicesFromFile("site.json")));
  e->WithDeviceData([&](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = f->DeviceID == 2 || f->DeviceID == 4;
  });
  auto owed = [&] {
    JournalOnDisk disk = ReadSessionJournal(options.journalPath);
    int n = 0;
    if (disk.journal) {
      for (const auto& d : disk.journal->Devices) n += d.Pending ? 1 : 0;
    }
    return n;
  };
  LogCapture log;
  // The adapters are subscribed again once a command of their own reaches them.
  auto standinListens = [&] {
    const auto n = devices.Commands().size();
    devices.PublishRaw(kSwitch + "3_0", "probe");
    return devices.WaitForCommands(n + 1, 500ms);
  };
  // The broker back; the owed commands wait a moment on the session's clock, so that the adapters can
  // subscribe again, and then reach them.
  auto backAndSwitched = [&](bool on) {
    broker.Start();
    EXPECT_TRUE(Eventually(standinListens));
    return Eventually([&] {
      clock_.Advance(1s);
      return devices.Switch(2) == on && devices.Switch(4) == on;
    });
  };
  auto dump = [&] {
    std::string all;
    for (const auto& l : log->Lines()) all += l.text + "\n";
    return all;
  };

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !transport->IsConnected(); }));
  e->updateFlexState("PowerOff");
  EXPECT_EQ(owed(), 2);
  EXPECT_TRUE(backAndSwitched(false)) << dump();
  EXPECT_TRUE(Eventually([&] { return owed() == 0; }));

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return !transport->IsConnected(); }));
  e->updateFlexState("PowerOn");
  ASSERT_TRUE(Eventually([&] { return log.Count("The end of the flex session waits for the broker: 2 devices") == 1; }));
  EXPECT_EQ(ReadSessionJournal(options.journalPath).journal.value_or(SessionJournal{}).State,
            JournalState::kEndingByPowerOn);
  EXPECT_EQ(log.Count("Notification is sent to user"), 0);
  EXPECT_TRUE(backAndSwitched(true)) << dump();
  EXPECT_TRUE(e->Session().WaitUntilIdle(60s));
  EXPECT_FALSE(ReadSessionJournal(options.journalPath).present);
  EXPECT_EQ(log.Count("Notification is sent to user"), 1);

  // A start past the session's limit with the broker still away: the local end owes every "on" until
  // the broker is there.
  e.reset();
  ASSERT_TRUE(devices.SetSwitch(2, false) && devices.SetSwitch(4, false));
  SessionJournal j;
  j.PowerOff = kOrderTime - 4h;
  j.Devices = {{2, "Water heater", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", true, false},
               {4, "Car charger", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0", true, false}};
  ASSERT_FALSE(WriteSessionJournal(options.journalPath, j));
  broker.Stop();
  auto late = vrelkit::NewMqttTransport(broker.Uri(), "engine-" + vrelkit::NewUUID(), "", "", true, 1, 1);
  late->SetStartFailRetryCount(2);
  late->SetRetryPauseUnit(10ms);
  late->SetReconnectPauseBase(100ms);
  EXPECT_TRUE(late->Start());  // refused; goes on connecting in the background
  auto restarted = NewDudeVazar(late, testing::kDeadDatabase, options);
  restarted->ResumeSession();
  ASSERT_TRUE(Eventually([&] { return log.Count("The end of the flex session waits for the broker: 2 devices") == 2; }));
  EXPECT_EQ(log.Count("ending the flex session locally"), 1);
  EXPECT_TRUE(backAndSwitched(true)) << dump();
  EXPECT_TRUE(restarted->Session().WaitUntilIdle(60s));
  EXPECT_FALSE(ReadSessionJournal(options.journalPath).present);
}

// A local end asks the history for a device that joined the session late (the guard switched it off
// after it was enabled); the devices that were there from the start go by the journal. Unfinished
// writes of the journal are removed at start-up.
TEST_F(FlexSessionTest, ALocalEndAsksTheHistoryForDevicesThatJoinedLate) {
  journalPath_ = (dir_.Path() / "session.json").string();
  const long t = kOrderSeconds;
  writeSwitchHistory(fmt::format("out_bin_switch.cmd.binary.set,dev_id=4 value=true {}\n", t - 5 * 3600));
  SessionJournal j;
  j.PowerOff = kOrderTime - 4h;
  j.Devices = {{2, "Water heater", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", true, false},
               {4, "Car charger", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0", false, true,
                true, false}};
  ASSERT_FALSE(WriteSessionJournal(journalPath_, j));
  const auto stale = dir_.WriteFile(".session.json.tmp-a1B2c3", "{");
  auto e = engine(influx_->QueryUrl(), {});
  e->ResumeSession();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(commands(next()), (std::vector<std::string>{"2_0 cmd.binary.set true", "4_0 cmd.binary.set true"}));
  EXPECT_TRUE(e->Session().WaitUntilIdle(20s));
}

}  // namespace
}  // namespace quelvar::dudevazar
