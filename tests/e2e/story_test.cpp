// The whole story on the simulated hub, with the built service: the app screen configures and activates
// it, a company power-off switches the loads off, the service is restarted in the middle of the session
// and the broker after it, the user turns a load back on and the service switches it off again with a
// notification, and the power-on restores exactly the loads that were on. Checked on the bus (the switch
// commands' bytes) and at the company stand-in (the requests it received).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/eventually.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "hub.hpp"
#include "sentrel_standin.hpp"
#include "vrelkit/bus_test_helpers.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Eventually;
using testing::InfluxServer;
using testing::MosquittoBroker;
using testing::TempDir;

constexpr const char* kKey = "story-key-Wren-4242";
constexpr const char* kApi = "?api-version=2020-03-13";

// The exact bytes the service starts a switch command with.
std::string switchPrefix(bool on) {
  return std::string(R"({"type":"cmd.binary.set","serv":"out_bin_switch","val_t":"bool","val":)") +
         (on ? "true" : "false") + ",";
}

class StoryTest : public ::testing::Test {
 protected:
  StoryTest() {
    hubsim::Options o;
    o.brokerUri = broker_.Uri();
    o.siteFile = QUELVAR_TEST_DATA "/site.json";
    o.influxUrl = influx_.BaseUrl();
    o.history = 24h;
    o.deviceId = "hh-story";
    o.deviceKey = kKey;
    o.companyKey = kKey;
    o.meterEvery = 2s;
    o.clientPrefix = "story";
    hub_ = std::make_unique<hubsim::Hub>(o, [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_ += line + "\n";
    });
  }

  void SetUp() override {
    ASSERT_EQ(hub_->Start(), "");
    // A fresh installation: the shipped defaults, pointed at this broker and database.
    auto defaults = nlohmann::json::parse(testing::ReadFile(QUELVAR_SOURCE_DIR "/defaults/config.json"));
    defaults["mqtt_server_uri"] = broker_.Uri();
    defaults["influx_db_url"] = influx_.QueryUrl();
    defaults["log_level"] = "debug";
    dir_.WriteFile("defaults/config.json", defaults.dump());
    dir_.WriteFile("defaults/app-manifest.json", testing::ReadFile(QUELVAR_SOURCE_DIR "/defaults/app-manifest.json"));
    fs::create_directories(dir_.Path() / "data");
    dir_.WriteFile("site.data", "site-story");
  }

  std::unique_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"QUELVAR_SITE_ID_FILE=" + (dir_.Path() / "site.data").string(),
                                          "QUELVAR_WELTO_URL=" + hub_->Company().Url(),
                                          "QUELVAR_REGISTRY_URL=" + hub_->Company().Url(),
                                          "QUELVAR_CA_FILE=" + hub_->Company().CaFile().string(),
                                          "QUELVAR_RESTORE_STEP_S=0"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<ChildProcess>(std::vector<std::string>{QUELVAR_BINARY, "-c", dir_.Path().string()},
                                          dir_.Path() / name, testing::ProcessOptions{.env = env, .workingDir = {}});
  }

  // The service's set commands to `service` (the user's, from the hub's screen, left out) received from
  // the `from`th command on.
  std::vector<standin::ReceivedCommand> commandsSince(std::size_t from, const std::string& service) const {
    std::vector<standin::ReceivedCommand> out;
    auto all = hub_->Devices().Commands();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string type = all[i].envelope.value("type", "");
      if (all[i].topic.find("/sv:" + service + "/") != std::string::npos &&
          (type == "cmd.binary.set" || type == "cmd.mode.set") && all[i].envelope.value("src", "") != "hub-screen") {
        out.push_back(all[i]);
      }
    }
    return out;
  }

  std::string topicOf(int64_t id, const std::string& service) const {
    return hub_->Devices().Service(id, service)->commandTopic;
  }

  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> out;
    for (const auto& n : hub_->Notices()) out.push_back(n.text);
    return out;
  }

  std::string printed() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path journal() const { return dir_.Path() / "data" / "session.json"; }

  MosquittoBroker broker_;
  InfluxServer influx_;
  TempDir dir_{"quelvar-story"};
  mutable std::mutex mu_;
  std::string lines_;
  std::unique_ptr<hubsim::Hub> hub_;
};

TEST_F(StoryTest, ConfiguredSessionSurvivesARestartAndABrokerRestart) {
  auto app = start("first");
  auto& devices = hub_->Devices();
  auto& company = hub_->Company();

  // The app screen: settings form, registration at the backend, activation.
  ASSERT_TRUE(hub_->GetScreen().SetUp(hubsim::DefaultForm(), 150s)) << printed() << app->Stderr();
  ASSERT_EQ(hub_->Backend().Commands().size(), 1u);
  EXPECT_EQ(hub_->Backend().Commands()[0].envelope["type"], "cmd.dudevazar.register_device");
  EXPECT_EQ(hub_->Backend().Commands()[0].envelope["val"]["name"], "site-story");
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:11_0"))
      << app->Stderr();

  // A switch report reaches the company with the installation's key. (Repeated: the subscriptions
  // may still be on their way.)
  ASSERT_TRUE(Eventually([&] {
    hub_->UserSwitches(3, false);
    return Eventually([&] { return !company.Events().empty(); }, 1s);
  })) << printed() << app->Stderr();
  for (const auto& r : company.Requests()) {
    if (r.endpoint != standin::WeltoEndpoint::kEvents) continue;
    EXPECT_EQ(r.requestLine, std::string("POST /devices/hh-story/messages/events") + kApi + " HTTP/1.1");
    EXPECT_EQ(r.Header("Authorization"), kKey);
    EXPECT_EQ(r.status, 204);
  }

  // The power-off: the loads that are on (water heater, car charger, sauna; the panel heater's
  // thermostat) are switched off; the dishwasher, already off, gets no command.
  const std::size_t before = devices.Commands().size();
  const std::string etag = hub_->Order("PowerOff");
  ASSERT_TRUE(Eventually([&] {
    return devices.Switch(2) == false && devices.Switch(4) == false && devices.Switch(11) == false &&
           devices.Mode(5) == "off";
  })) << printed() << app->Stderr();
  ASSERT_TRUE(Eventually([&] { return fs::exists(journal()) && company.Queue().empty(); })) << app->Stderr();
  std::set<std::string> offTopics;
  for (const auto& c : commandsSince(before, "out_bin_switch")) {
    EXPECT_EQ(c.payload.rfind(switchPrefix(false), 0), 0u) << c.payload;
    offTopics.insert(c.topic);
  }
  EXPECT_EQ(offTopics, (std::set<std::string>{topicOf(2, "out_bin_switch"), topicOf(4, "out_bin_switch"),
                                              topicOf(11, "out_bin_switch")}));
  const std::string deleteLine =
      "DELETE /devices/hh-story/messages/deviceBound/" + etag + kApi + " HTTP/1.1";
  auto requests = company.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const standin::WeltoRequest& r) {
    return r.requestLine == deleteLine && r.status == 204 && r.Header("Authorization") == kKey;
  }));
  ASSERT_TRUE(hub_->WaitForNotices(2, 20s));
  EXPECT_EQ(noticeTexts(), (std::vector<std::string>{"Quelvar dispatched", "Quelvar dispatched"}));

  // Restarted in the middle of the session: the session goes on from the journal. From here on the
  // service's hour lasts 10 s, so that the second session below comes after full hours.
  app->Stop();
  ASSERT_TRUE(fs::exists(journal()));
  app = start("second", {"QUELVAR_TEST_HOUR_S=10"});
  ASSERT_TRUE(app->WaitForOutput("Flex session resumed from the journal", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
  // The device subscriptions are made before the broker goes away, so that the restart below checks
  // that the reconnect restores them (a subscription cut off by the broker's loss has a transport test).
  ASSERT_TRUE(app->WaitForOutput("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1"))
      << app->Stderr();
  std::this_thread::sleep_for(2s);

  // The broker restarts; every peer comes back. The user turns the water heater on: the service
  // switches it off again and tells the user. (Repeated until the subscriptions are back.)
  broker_.Stop();
  broker_.Start();
  const std::size_t noticesBefore = hub_->Notices().size();
  const std::size_t beforeUser = devices.Commands().size();
  bool guarded = false;
  for (int i = 0; i < 120 && !guarded; ++i) {
    hub_->UserSwitches(2, true);
    guarded = app->WaitForOutput("User turned on device when load is dispatched -> turning off the device", 500ms);
  }
  ASSERT_TRUE(guarded) << printed() << app->Stderr();
  ASSERT_TRUE(Eventually([&] { return devices.Switch(2) == false; }));
  auto again = commandsSince(beforeUser, "out_bin_switch");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().topic, topicOf(2, "out_bin_switch"));
  EXPECT_EQ(again.back().payload.rfind(switchPrefix(false), 0), 0u) << again.back().payload;
  ASSERT_TRUE(hub_->WaitForNotices(noticesBefore + 1, 20s));
  EXPECT_EQ(noticeTexts().at(noticesBefore), "Device is in flexibility mode, cannot be turn ON.");
  EXPECT_EQ(hub_->Notices().at(noticesBefore).topic, hubsim::kNotificationTopic);

  // The screen asks for the manifest during the session, which refreshes the device list: the
  // selection is carried over, so the power-on below still restores every load of the session.
  {
    vrelkit::testing::RawPeer screen(broker_.Uri());
    const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:story-screen/ad:1";
    screen.Subscribe(respTo);
    screen.Publish("pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1",
                   standin::RawEnvelope("cmd.app.get_manifest", "quelvar", "string", R"("manifest_state")", "null", "",
                                        respTo, "screen"));
    const auto manifest = screen.Next(60s);
    ASSERT_TRUE(manifest) << app->Stderr();
    EXPECT_NE(manifest->payload.find(R"("type":"evt.app.manifest_report")"), std::string::npos);
  }

  // The power-on restores exactly the loads that were on. (First the guard's answers to the user's
  // repeated attempts above are let through.)
  for (std::size_t n = 0; n != devices.Commands().size();) {
    n = devices.Commands().size();
    std::this_thread::sleep_for(2s);
  }
  const std::size_t beforeOn = devices.Commands().size();
  const std::size_t noticesAtOn = hub_->Notices().size();
  hub_->Order("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Flexibility Session ended -> ", 60s)) << app->Stderr();
  ASSERT_TRUE(Eventually([&] {
    return devices.Switch(2) == true && devices.Switch(4) == true && devices.Switch(11) == true &&
           devices.Mode(5) == "heat";
  })) << printed() << app->Stderr();
  // The user hears of the end. A guard notice for one of the repeated attempts above may still come
  // after it: it is sent once the company has heard of the attempt. Whatever comes late, no "off" does:
  // every command since the power-on switches on.
  EXPECT_TRUE(Eventually([&] {
    const auto texts = noticeTexts();
    return std::find(texts.begin() + static_cast<std::ptrdiff_t>(noticesAtOn), texts.end(), "Quelvar reconnected") !=
           texts.end();
  }, 20s)) << printed();
  EXPECT_EQ(devices.Switch(3), false);
  std::set<std::string> onTopics;
  for (const auto& c : commandsSince(beforeOn, "out_bin_switch")) {
    EXPECT_EQ(c.payload.rfind(switchPrefix(true), 0), 0u) << c.payload;
    onTopics.insert(c.topic);
  }
  EXPECT_EQ(onTopics, (std::set<std::string>{topicOf(2, "out_bin_switch"), topicOf(4, "out_bin_switch"),
                                             topicOf(11, "out_bin_switch")}));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(journal()); }));

  // Two full hours later the panel heater, measured by a power sensor and without an energy counter, is
  // still one of the loads: the next session switches its thermostat off with the others and back on.
  const auto heaterHours = [&] {
    std::istringstream err(app->Stderr());
    std::size_t n = 0;
    for (std::string line; std::getline(err, line);) {
      n += line.find("Device ID 5 (") != std::string::npos && line.find("has no energy counter") != std::string::npos;
    }
    return n;
  };
  const std::size_t hoursBefore = heaterHours();
  ASSERT_TRUE(Eventually([&] { return heaterHours() >= hoursBefore + 2; }, 60s)) << app->Stderr();
  hub_->Order("PowerOff");
  ASSERT_TRUE(Eventually([&] {
    return devices.Switch(2) == false && devices.Switch(4) == false && devices.Switch(11) == false &&
           devices.Mode(5) == "off";
  })) << printed() << app->Stderr();
  hub_->Order("PowerOn");
  ASSERT_TRUE(Eventually([&] {
    return devices.Switch(2) == true && devices.Switch(4) == true && devices.Switch(11) == true &&
           devices.Mode(5) == "heat" && !fs::exists(journal());
  }, 60s)) << printed() << app->Stderr();
  EXPECT_EQ(devices.Switch(3), false);

  // The collector kept the switch commands where the service looks them up.
  EXPECT_TRUE(Eventually([&] {
    return influx_.Query(R"(SELECT count(value) FROM "gen_default"."out_bin_switch.cmd.binary.set" WHERE "dev_id" = '2')")
               .find("\"count\"") != std::string::npos;
  }, 10s));
  EXPECT_EQ(app->Stderr().find(kKey), std::string::npos);
  EXPECT_EQ(printed().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace quelvar
