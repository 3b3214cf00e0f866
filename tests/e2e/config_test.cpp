// The built service configured from the app screen: a configuration request sent with mosquitto_pub,
// the backend stand-in answering after 7 s, and the credentials still there after a restart.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend_standin.hpp"
#include "device_standin.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "sentrel_standin.hpp"
#include "vrelkit/bus_test_helpers.hpp"

namespace quelvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::InfluxServer;
using testing::MosquittoBroker;
using testing::TempDir;

TEST(ConfigE2eTest, ConfigurationRequestRegistersAndStartsTheSubscriptions) {
  MosquittoBroker broker;
  InfluxServer influx;
  const long t = static_cast<long>(std::time(nullptr)) - 3600;
  influx.WritePoints("historian", "gen_raw",
                     fmt::format("electricity_meter_power,dir=import,dev_id=1 value=1800,unit=\"W\" {0}\n"
                                 "electricity_meter_power,dir=import,dev_id=2 value=900,unit=\"W\" {0}\n",
                                 t));
  auto site = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::SentrelStandin core(broker.Uri(), site, "sentrel-e2e");
  // Start returns an error text, and an empty one means it succeeded.
  ASSERT_EQ(core.Start(), "");
  standin::DeviceStandin devices(broker.Uri(), site, "devices-e2e");
  ASSERT_EQ(devices.Start(), "");
  standin::BackendStandin backend(broker.Uri(), "backend-e2e");
  // The answer is held back for 7 s, which the 60 s wait for the reply has to cover.
  backend.SetAnswer(standin::BackendAnswer::Key("hh-e2e", "key-e2e-Heron-5150", 7s));
  ASSERT_EQ(backend.Start(), "");

  TempDir dir{"quelvar-config"};
  dir.WriteFile("site.data", "site-e2e");
  // No meter, flexible devices or credentials are given, so whatever the file holds of them later
  // came through the request and the backend's answer.
  dir.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_uri", broker.Uri()},
                                                   {"mqtt_client_id_prefix", "quelvar-e2e"},
                                                   {"log_level", "debug"},
                                                   {"influx_db_url", influx.QueryUrl()}}
                                        .dump());
  // The arguments and options are kept in variables because the second launch must use the same
  // directory and site id file.
  const std::vector<std::string> argv = {QUELVAR_BINARY, "-c", dir.Path().string()};
  const testing::ProcessOptions options{.env = {"QUELVAR_SITE_ID_FILE=" + (dir.Path() / "site.data").string()},
                                        .workingDir = {}};
  auto app = std::make_unique<ChildProcess>(argv, dir.Path() / "app", options);
  ASSERT_TRUE(app->WaitForOutput("Han Meter found ID: 1")) << app->Stderr();
  // A broker drops an unretained message that nobody has subscribed to, so a request sent too
  // early could be lost.
  ASSERT_TRUE(app->WaitForOutput("<sysEvt> Waiting for state = RUNNING", 60s)) << app->Stderr();

  vrelkit::testing::RawPeer peer(broker.Uri());
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:screen/ad:1";
  // The subscription comes before the request for the same reason: the reply must find a listener.
  peer.Subscribe(respTo);
  const std::string request =
      standin::Envelope("cmd.config.extended_set", "quelvar",
                        {{"meter_id", "707057500000000001"}, {"provider_id", "p-1"}, {"lat", "59.91"},
                         {"lon", "10.75"}, {"installer_id", "inst-1"}, {"flex_code", "fc-1"}, {"max_flex", "3000"},
                         {"flex_devices", {"flex_2", "flex_3"}}, {"available_times", {"17", "18"}}},
                        "", respTo, "screen");
  // With QoS 1 mosquitto_pub waits for the broker's acknowledgement, so exit code 0 means the
  // broker has the request.
  auto pub = testing::RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1",
                                  "-t", "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", "-m", request});
  ASSERT_EQ(pub.exitCode, 0) << pub.err;

  auto reply = peer.Next(60s);
  ASSERT_TRUE(reply) << app->Stderr();
  auto env = nlohmann::json::parse(reply->payload);
  EXPECT_EQ(env["type"], "evt.app.config_report");
  // The correlation id must equal the request's uid, which ties this reply to this request.
  EXPECT_EQ(env["corid"], nlohmann::json::parse(request)["uid"]);
  EXPECT_EQ(env["val"]["op_status"], "ok") << reply->payload;
  EXPECT_EQ(env["val"]["app_state"]["app"], "RUNNING");
  EXPECT_EQ(env["val"]["app_state"]["config"], "CONFIGURED");
  EXPECT_EQ(env["val"]["app_state"]["connection"], "CONNECTED");
  // One request leads to a single registration, even though its answer takes seconds. The name in
  // it is the content of site.data.
  ASSERT_EQ(backend.Commands().size(), 1u);
  EXPECT_EQ(backend.Commands()[0].envelope["type"], "cmd.dudevazar.register_device");
  EXPECT_EQ(backend.Commands()[0].envelope["val"]["name"], "site-e2e");

  // The state loop makes the device subscriptions.
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED")) << app->Stderr();
  // The request's "flex_3" appears here as device 3 and in the next topic as address 3_0.
  ASSERT_TRUE(app->WaitForOutput(" --- Enabling Device ID 3")) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0"))
      << app->Stderr();
  // The id and key from the backend's answer and the devices from the request must all have
  // reached the disk, since the restart depends on them.
  auto file = nlohmann::json::parse(testing::ReadFile(dir.Path() / "data/config.json"));
  EXPECT_EQ(file["welto_device_id"], "hh-e2e");
  EXPECT_EQ(file["signature"], "key-e2e-Heron-5150");
  EXPECT_EQ(file["flex_devices"], nlohmann::json({"flex_2", "flex_3"}));
  // The key belongs in the saved file but must show neither in the log so far nor in the reply.
  EXPECT_EQ(app->Stderr().find("key-e2e-Heron-5150"), std::string::npos);
  EXPECT_EQ(reply->payload.find("key-e2e-Heron-5150"), std::string::npos);

  // A restart finds the installation configured.
  app->Stop();
  // The first process object goes before its output files are removed; a line left over from the
  // first run could otherwise satisfy the wait below.
  app.reset();
  std::filesystem::remove(dir.Path() / "app.err");
  std::filesystem::remove(dir.Path() / "app.out");
  app = std::make_unique<ChildProcess>(argv, dir.Path() / "app", options);
  // No configuration request is sent this time; the second run starts on the directory the first
  // one left.
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
}

}  // namespace
}  // namespace quelvar
