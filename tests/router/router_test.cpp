// The router's start, its subscriptions, the site notifications and the dispatch, against the real
// broker and database and the hub-core and device stand-ins.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "fixtures/fake_clock.hpp"
#include "router/state_loop.hpp"
#include "router_fixture.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::router {
namespace {

using namespace testing;
using vrelkit::testing::RawPeer;

TEST(FlexEntryTest, ReadsTheNumberAfterTheFirstFiveCharacters) {
  struct Case {
    const char* entry;
    int64_t id;
  } cases[] = {
      {"flex_7", 7},   {"flex_12", 12}, {"flex_007", 7}, {"flex_+7", 7}, {"flex_-3", -3}, {"abcde9", 9},
      {"flex_x", 0},   {"flex_", 0},    {"flex", 0},     {"", 0},        {"flex_ 7", 0},  {"flex_7a", 0},
      {"flex_+", 0},   {"flex_+-7", 0}, {"flex_99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FlexEntryDeviceID(c.entry), c.id) << c.entry;
}

// While the hub core is silent (and then while its list has no main meter), start-up keeps retrying
// with "STARTUP_ERROR" and its reason, and the inbound thread answers commands all the time.
TEST_F(RouterTest, StartRetriesUntilTheHubCoreGivesAMainMeterAndAnswersCommandsMeanwhile) {
  LogCapture log;
  core().SetSilent(true);
  core().PublishNotify("delete", "device", nullptr, 1);  // the stand-in's site loses its main meter
  auto states = lifecycle_.Subscribe("test", 100);
  VrelRouter& r = router();
  r.Handle("quelvar", "cmd.app.get_state", [&](const vrelkit::Message& m) {
    r.reply(*m.Payload, vrelkit::NewStringMessage("evt.app.manifest_report", "quelvar", "starting", std::nullopt,
                                                  std::nullopt, m.Payload.get()));
  });
  vrelkit::Channel<bool> started(1);
  std::jthread starting([&] {
    r.Start();
    (void)started.Send(true);
  });

  auto nextState = [&] {
    auto e = states->ReceiveFor(30s);
    return e ? std::pair{e->State, e->Params.value_or(model::EventParams{})} : std::pair<std::string, model::EventParams>{};
  };
  const model::EventParams noDevices{{"error", "Devices not found."}};
  EXPECT_EQ(nextState(), std::pair(std::string("STARTUP_ERROR"), noDevices));
  EXPECT_EQ(nextState(), std::pair(std::string("STARTUP_ERROR"), noDevices));  // retried
  EXPECT_GE(log->Count(spdlog::level::debug, "sleeping for 5 minutes to check again"), 1);

  RawPeer peer(Broker().Uri());
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  peer.Subscribe(respTo);
  peer.Subscribe(kAppEventTopic);
  auto ask = [&](const std::string& to) {
    std::string req = standin::RawEnvelope("cmd.app.get_state", "quelvar", "null", "null", "null", "", to, "tester");
    peer.Publish(kAppCommandTopic, req);
    return nlohmann::json::parse(req)["uid"].get<std::string>();
  };
  for (const std::string& to : {respTo, std::string()}) {
    const std::string uid = ask(to);
    auto answer = peer.Next(30s);
    ASSERT_TRUE(answer) << "no answer while starting";
    EXPECT_EQ(answer->topic, to.empty() ? std::string(kAppEventTopic) : to);
    auto env = nlohmann::json::parse(answer->payload);
    EXPECT_EQ(env["corid"], uid);
    EXPECT_EQ(env["val"], "starting");
  }
  EXPECT_FALSE(started.TryReceive());

  // The core answers, but without a main meter.
  core().SetSilent(false);
  const model::EventParams noMeter{{"error", "Han Meter not found."}};
  std::pair<std::string, model::EventParams> s;
  do s = nextState();
  while (s.first == "STARTUP_ERROR" && s.second == noDevices);
  EXPECT_EQ(s, std::pair(std::string("STARTUP_ERROR"), noMeter));
  EXPECT_GE(log->Count(spdlog::level::err, "Han meter couldnt be found"), 1);

  core().PublishNotify("add", "device", site_["device"][0]);
  ASSERT_TRUE(started.ReceiveFor(30s)) << "Start never returned";
  // Success leaves the state as it was.
  EXPECT_EQ(lifecycle_.AppState(), "STARTUP_ERROR");
  EXPECT_EQ(r.Engine().WithDeviceData([](const auto& d) { return d.MainHanMeter ? d.MainHanMeter->Address : ""; }),
            kHanTopic);
  EXPECT_TRUE(hasDevice(2));
  EXPECT_GE(log->Count(spdlog::level::err, "request timed out"), 2);
}

TEST_F(RouterTest, ARouterWaitingForTheHubCoreCanBeDestroyed) {
  core().SetSilent(true);
  VrelRouter& r = router();
  std::jthread starting([&] { r.Start(); });
  ASSERT_TRUE(core().WaitForRequests(1, 30s));
  router_.reset();  // Start returns; the threads are joined
  starting.join();
}

// The state loop: subscriptions follow "RUNNING" with "CONFIGURED" and go with "NOT_CONFIGURED"; the
// enable flags follow "flex_devices".
TEST_F(RouterTest, SubscriptionsFollowTheStatesAndTheConfiguredDevices) {
  LogCapture log;
  WriteConfig({{"flex_devices", {"flex_2", "flex_7", "flex_x"}}, {"activated", true}});
  start();
  // Device 7's unit is unknown, but the enable flags follow the configuration alone.
  for (int64_t id : {2, 3, 4, 5, 7, 11}) {
    const bool chosen = id == 2 || id == 7;
    EXPECT_EQ(device(id).Enabled, chosen) << id;
    EXPECT_EQ(device(id).Flexible, chosen) << id;
  }
  EXPECT_EQ(log->Count(spdlog::level::debug, "Enabling Device ID: 2"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Enabling Device ID: 7"), 1);
  EXPECT_EQ(log.Count("Disabling Device ID"), 0);

  const std::set<std::string> deviceTopics = {
      kZw + "out_bin_switch/ad:2_0", kZw + "meter_elec/ad:2_0", kZw + "out_bin_switch/ad:3_0",
      kZw + "meter_elec/ad:3_0",     kZw + "out_bin_switch/ad:4_0", kZw + "meter_elec/ad:4_0",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_power/ad:5_1", kZw + "thermostat/ad:6_0",
      kZw + "meter_elec/ad:6_1",     kZw + "out_bin_switch/ad:11_0", kZw + "meter_elec/ad:11_0", kHanTopic};
  auto subscribed = [&] {
    std::set<std::string> got;
    for (const auto& [topic, qos] : transport_->Subscriptions()) {
      if (deviceTopics.count(topic)) got.insert(topic);
    }
    return got;
  };

  // "RUNNING" while not configured: no subscriptions; "NOT_CONFIGURED" ends the round all the same.
  {
    std::jthread loop([&] { RunStateLoopOnce(lifecycle_, router()); });
    lifecycle_.SetAppState("RUNNING");
    ASSERT_TRUE(log.WaitFor("<sysEvt> Waiting for state = NOT_CONFIGURED"));
    lifecycle_.SetAppState("NOT_CONFIGURED");
  }
  EXPECT_EQ(subscribed(), std::set<std::string>{});
  EXPECT_EQ(log.Count("App is RUNNING and IS CONFIGURED"), 0);

  std::jthread loop([&] { RunStateLoopOnce(lifecycle_, router()); });
  lifecycle_.SetConfigState("CONFIGURED");
  lifecycle_.SetAppState("RUNNING");
  // The main meter comes last: once after the empty round's Unsubscribe, now its subscription.
  ASSERT_TRUE(log.WaitFor("debug " + kHanTopic, 2));
  // The line is written before the broker's answer; the topic is recorded once it arrives.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       subscribed() != deviceTopics && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(subscribed(), deviceTopics);
  EXPECT_EQ(log->Count(spdlog::level::info, "App is RUNNING and IS CONFIGURED"), 1);
  for (const char* line : {" --- Enabling Device ID 2", " --- Enabling Device ID 7", " --- Enabling Device ID 0"}) {
    EXPECT_EQ(log->Count(spdlog::level::info, line), 1) << line;
  }
  // The same rule as ResetEnableStates: a chosen device takes part whether its unit is known or not.
  for (int64_t id : {2, 3, 4, 5, 7, 11}) {
    const bool chosen = id == 2 || id == 7;
    EXPECT_EQ(device(id).Enabled, chosen) << id;
    EXPECT_EQ(device(id).Flexible, chosen) << id;
  }

  lifecycle_.SetAppState("NOT_CONFIGURED");
  loop.join();
  EXPECT_EQ(subscribed(), std::set<std::string>{});
  // The app's own topics stay.
  EXPECT_EQ(transport_->Subscriptions().count(kAppTopic), 1u);
  EXPECT_EQ(transport_->Subscriptions().count(kBackendTopic), 1u);

  // A new selection: devices 2 and 7 were enabled and are disabled, with their lines.
  configs_->Update([](model::ConfigValues& v) { v.FlexDevices = std::vector<std::string>{"flex_3"}; });
  router().ResetEnableStates();
  EXPECT_EQ(log->Count(spdlog::level::debug, "Disabling Device ID: 2"), 1);
  EXPECT_EQ(log->Count(spdlog::level::debug, "Disabling Device ID: 7"), 1);
  EXPECT_EQ(log.Count("Disabling Device ID: 11"), 0);  // it was not enabled
  EXPECT_TRUE(device(3).Enabled);
  EXPECT_FALSE(device(2).Flexible);
}

// The forecast settings as the file gives them: the shipped defaults, and the zeros an older install
// still has, reach the engine as 5 days and trust 1 (the zeros with one line each), so the first hourly
// set sends all three forecasts; usable values are taken as they are.
TEST_F(RouterTest, TheForecastSettingsReachTheEngineOnlyWhenUsable) {
  const auto shipped =
      nlohmann::json::parse(quelvar::testing::ReadFile(std::string(QUELVAR_SOURCE_DIR) + "/defaults/config.json"));
  quelvar::testing::FakeClock clock(quelvar::testing::UtcTime(2021, 9, 1, 12, 0, 5));  // 14:00:05 in Oslo
  tuneOptions_ = [&](RouterOptions& o) {
    o.engine.clock = &clock;
    o.engine.localZone = &timeutil::Oslo();
  };
  // The hour that has just ended, for the main meter (1) and the chosen plug (2): 2 and 0.5 kWh.
  const auto at = [](int h, int m) { return std::chrono::system_clock::to_time_t(quelvar::testing::UtcTime(2021, 9, 1, h, m)); };
  influx_->WritePoints("historian", "gen_raw",
                       fmt::format("electricity_meter_energy,dir=import,dev_id=1 value=100 {0}\n"
                                   "electricity_meter_energy,dir=import,dev_id=1 value=102 {1}\n"
                                   "electricity_meter_energy,dir=import,dev_id=2 value=50 {0}\n"
                                   "electricity_meter_energy,dir=import,dev_id=2 value=50.5 {1}",
                                   at(10, 50), at(11, 50)));
  struct Case {
    std::string name;
    nlohmann::json nDays, trust;
    int64_t wantDays;
    double wantTrust;
    std::vector<std::string> warnings;
  } cases[] = {
      {"shipped defaults", shipped["n_days"], shipped["trust_percent"], 5, 1, {}},
      {"zeros of an older install", 0, 0, 5, 1,
       {"n_days 0 is out of range (at least 1): the forecasts use 5 days",
        "trust_percent 0 is out of range (above 0, at most 1): the forecasts use 1"}},
      {"beyond the range", -2, 1.5, 5, 1,
       {"n_days -2 is out of range (at least 1): the forecasts use 5 days",
        "trust_percent 1.5 is out of range (above 0, at most 1): the forecasts use 1"}},
      {"usable values", 3, 0.5, 3, 0.5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    nlohmann::json values = shipped;
    values["n_days"] = c.nDays;
    values["trust_percent"] = c.trust;
    values["flex_devices"] = {"flex_2"};
    values["available_times"] = {"14"};  // the hour the forecasts are made in
    WriteConfig(values);
    router_.reset();
    start();
    EXPECT_EQ(router().Engine().GetNDays(), c.wantDays);
    EXPECT_EQ(router().Engine().GetTrustPercent(), c.wantTrust);
    for (const auto& line : c.warnings) EXPECT_EQ(log->Count(spdlog::level::warn, line), 1) << line;
    EXPECT_EQ(log.Count("is out of range"), static_cast<int>(c.warnings.size()));

    const size_t before = welto_->Sent().size();
    router().Engine().MakeHourlyReports();
    std::vector<std::string> sent;
    for (const auto& m : welto_->Sent()) sent.push_back(m.json);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    auto msg = [](int sensor, std::string_view value, std::string_view ts) {
      return fmt::format(R"({{"Unit":"kWh","Type":"HourlyPower","SensorId":{},"DeviceId":"","Value":{},)"
                         R"("TimeStamp":"{}","ClassName":"SensorValue"}})",
                         sensor, value, ts);
    };
    const std::string hour = "2021-09-01T13:00:00+02:00", tomorrow = "2021-09-02T15:00:00+02:00";
    EXPECT_EQ(sent, (std::vector<std::string>{msg(860, "2.0000", hour), msg(800, "0.5", hour),
                                              msg(992, "2.0000", tomorrow), msg(206, "0.5", tomorrow),
                                              msg(991, c.wantTrust == 1 ? "0.5" : "0.25", tomorrow)}));
    EXPECT_EQ(log.Count("not sent"), 0);
  }
}

// Devices added or deleted in the hub core reach the engine; other changes ask nothing. A device added
// while the core does not answer arrives once it answers again.
TEST_F(RouterTest, SiteNotificationsUpdateTheDeviceList) {
  tuneOptions_ = [](RouterOptions& o) { o.deviceReloadRetry = 2s; };
  LogCapture log;
  WriteConfig({{"flex_devices", {"flex_2", "flex_12"}}, {"activated", true}});
  start();
  syncNotifications();
  const size_t asked = core().Requests().size();
  nlohmann::json plug = {
      {"id", 12},
      {"client", {{"name", "New plug"}}},
      {"type", {{"type", "appliance"}}},
      {"param", {{"power", "off"}}},
      {"services",
       {{"meter_elec", {{"addr", "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:12_0"}, {"enabled", true}}},
        {"out_bin_switch", {{"addr", "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12_0"}, {"enabled", true}}}}},
  };
  core().PublishNotify("edit", "device", site_["device"][1]);
  core().PublishNotify("set", "device", nullptr);
  core().PublishNotify("add", "thing", {{"id", 40}});
  core().PublishNotify("add", "device", plug);
  ASSERT_TRUE(log.WaitFor("Flexible device found with ID: 12 = New plug"));
  ASSERT_TRUE(log.WaitFor("12    :    New plug    : true"));  // the table of ResetEnableStates
  EXPECT_TRUE(device(12).Enabled);
  EXPECT_EQ(device(12).SwitchAddress, kZw + "out_bin_switch/ad:12_0");
  EXPECT_EQ(core().Requests().size(), asked + 1);  // only the "add" of a device asked for the list

  core().PublishNotify("delete", "device", nullptr, 12);
  ASSERT_TRUE(core().WaitForRequests(asked + 2, 30s));
  ASSERT_TRUE(log.WaitFor("info \nDeviceID:", 3));
  EXPECT_FALSE(hasDevice(12));

  // The core does not answer: the engine keeps its list, and asks again until the core answers.
  core().SetSilent(true);
  core().PublishNotify("add", "device", plug);
  ASSERT_TRUE(log.WaitFor("error add device message received, could not update devices list", 2, 30s));
  EXPECT_TRUE(hasDevice(2));
  EXPECT_FALSE(hasDevice(12));
  EXPECT_TRUE(log.WaitFor("info Asking the hub core for the devices again in 2 s", 2));
  core().SetSilent(false);
  ASSERT_TRUE(log.WaitFor("12    :    New plug    : true", 2, 30s));  // the table after the reload
  EXPECT_TRUE(hasDevice(12));
}

// A storm of device changes from the hub core: none is refused, and one reload serves every change
// that came before it began. The core answers the first reload only after the storm, with the list as
// it stood when asked, so the list ends right only if the storm brings exactly one more reload.
TEST_F(RouterTest, AStormOfDeviceChangesEndsWithOneMoreReloadAndTheFinalList) {
  tuneOptions_ = [](RouterOptions& o) { o.hubCoreTimeout = 60s; };  // the held answer must not time out
  LogCapture log;
  WriteConfig({{"flex_devices", {"flex_2", "flex_1999"}}, {"activated", true}});
  start();
  syncNotifications();
  const size_t asked = core().Requests().size();
  const int tables = log.Count("info \nDeviceID:");  // each reload ends with the table
  auto plug = [](int id) {
    const std::string n = std::to_string(id);
    return nlohmann::json{
        {"id", id},
        {"client", {{"name", "Plug " + n}}},
        {"type", {{"type", "appliance"}}},
        {"param", {{"power", "off"}}},
        {"services",
         {{"meter_elec", {{"addr", "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:" + n + "_0"}}},
          {"out_bin_switch", {{"addr", "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:" + n + "_0"}}}}},
    };
  };

  core().SetHoldAnswers(true);
  core().PublishNotify("add", "device", plug(1000));
  ASSERT_TRUE(core().WaitForRequests(asked + 1, 30s));  // the first reload waits for its answer
  // 1999 more: plugs added and deleted again, then plug 1999 added for good and device 5 deleted.
  core().PublishNotify("delete", "device", nullptr, 1000);
  for (int id = 1001; id < 1999; ++id) {
    core().PublishNotify("add", "device", plug(id));
    core().PublishNotify("delete", "device", nullptr, id);
  }
  core().PublishNotify("add", "device", plug(1999));
  core().PublishNotify("delete", "device", nullptr, 5);
  syncNotifications();  // the whole storm has passed the hub-core client
  core().SetHoldAnswers(false);

  ASSERT_TRUE(log.WaitFor("info \nDeviceID:", tables + 2, 30s));
  EXPECT_EQ(core().Requests().size(), asked + 2);
  std::vector<int64_t> ids = router().Engine().WithDeviceData([](const dudevazar::DeviceData& d) {
    std::vector<int64_t> v;
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) v.push_back(f->DeviceID);
    }
    return v;
  });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4, 7, 11, 1999}));  // the core's flexible devices now
  EXPECT_TRUE(device(1999).Enabled);
  EXPECT_EQ(log.Count("<PV-API> Send channel"), 0);
  EXPECT_EQ(log.Count("could not update devices list"), 0);
}

// The dispatch: a handler that throws costs one line, the registration answer counts only on the
// backend's topic, and unknown pairs go without a trace.
TEST_F(RouterTest, DispatchGuardsTheRegistrationAnswerAndSurvivesAFailingHandler) {
  start();
  LogCapture log;
  vrelkit::Channel<std::string> registrations(10);
  router().Handle("welto-dudevazar", "evt.dudevazar.device_registration_report",
                  [&](const vrelkit::Message& m) { (void)registrations.Send(m.Topic); });
  router().Handle("quelvar", "cmd.test.boom", [](const vrelkit::Message&) { throw std::runtime_error("boom"); });

  const std::string answer = standin::Envelope("evt.dudevazar.device_registration_report", "welto-dudevazar",
                                               {{"hubDeviceId", "hh-1"}, {"sasKey", "k"}, {"success", true}}, "");
  const std::string foreign = "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1";
  devices().PublishRaw(foreign, answer);
  devices().PublishRaw(kAppCommandTopic, standin::RawEnvelope("cmd.test.boom", "quelvar", "null", "null", "null", "", "", ""));
  devices().PublishRaw(kAppCommandTopic, standin::RawEnvelope("evt.app.manifest_report", "quelvar", "null", "null", "null", "", "", ""));
  devices().PublishRaw(kAppCommandTopic, standin::RawEnvelope("cmd.x.y", "nobody", "null", "null", "null", "", "", ""));
  devices().PublishRaw(kAppCommandTopic, "not an envelope");
  devices().PublishRaw(kBackendTopic, answer);
  auto got = registrations.ReceiveFor(30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kBackendTopic);
  syncRouter();
  EXPECT_FALSE(registrations.TryReceive()) << "the answer on a foreign topic was acted on";
  EXPECT_EQ(log->Count(spdlog::level::warn, "Ignored evt.dudevazar.device_registration_report from welto-dudevazar on "
                                            "the topic " + foreign + ": it is accepted only on " + kBackendTopic),
            1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Router inbound loop CRASHED with error :boom"), 1);
  // Nothing at all about the pairs nobody handles.
  EXPECT_EQ(log.Count("warning "), 1);
  EXPECT_EQ(log.Count("error "), 1);
  EXPECT_EQ(log.Count("cmd.x.y"), 0);
  EXPECT_EQ(log.Count("manifest_report"), 0);
}

}  // namespace
}  // namespace quelvar::router
