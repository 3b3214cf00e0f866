// The built service answering the app screen's manifest request from the shipped template, asked with
// the broker's own command-line clients as the hub's screen would.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "sentrel_standin.hpp"
#include "welto_standin.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunProgram;
using testing::TempDir;

// Checks one label: an object with a non-empty string under both "en" and "no". `what` only tells
// the failing item apart in the output. A failed ASSERT returns from this helper alone, so the
// caller's loop goes on to the remaining labels.
void bothLanguages(const nlohmann::json& label, const std::string& what) {
  ASSERT_TRUE(label.is_object()) << what;
  for (const char* lang : {"en", "no"}) {
    ASSERT_TRUE(label.contains(lang) && label[lang].is_string()) << what << " " << lang;
    EXPECT_FALSE(label[lang].get<std::string>().empty()) << what << " " << lang;
  }
}

TEST(ManifestE2eTest, ManifestRequestReturnsTheShippedTemplateFilledIn) {
  testing::MosquittoBroker broker;
  testing::InfluxServer influx;
  // Unix seconds one hour back, so both readings already lie in the past when the service queries
  // them.
  const long t = static_cast<long>(std::time(nullptr)) - 3600;
  influx.WritePoints("historian", "gen_raw",
                     fmt::format("electricity_meter_power,dir=import,dev_id=1 value=1800,unit=\"W\" {0}\n"
                                 "electricity_meter_power,dir=import,dev_id=2 value=900,unit=\"W\" {0}\n",
                                 t));
  auto site = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::SentrelStandin core(broker.Uri(), site, "sentrel-manifest");
  ASSERT_EQ(core.Start(), "");
  standin::DeviceStandin devices(broker.Uri(), site, "devices-manifest");
  ASSERT_EQ(devices.Start(), "");
  standin::WeltoStandin registry;  // the provider registry, with its own CA
  ASSERT_EQ(registry.Start(), "");

  // The directory the service gets with -c. It has to be filled before the process starts below.
  TempDir dir{"quelvar-manifest"};
  dir.WriteFile("site.data", "site-e2e");
  // Copied from the source tree, so the test exercises the template that ships and a change there
  // can break it.
  dir.WriteFile("defaults/app-manifest.json",
                testing::ReadFile(fs::path(QUELVAR_SOURCE_DIR) / "defaults" / "app-manifest.json"));
  // The signature and the broker password get distinctive values, so that the checks at the end
  // can search the reply for them.
  dir.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_uri", broker.Uri()},
                                                   {"mqtt_client_id_prefix", "quelvar-manifest"},
                                                   {"log_level", "debug"},
                                                   {"influx_db_url", influx.QueryUrl()},
                                                   {"signature", "secret-key"},
                                                   {"mqtt_server_username", "quelvar"},
                                                   {"mqtt_server_password", "broker-secret"}}
                                        .dump());
  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app",
                   {.env = {"QUELVAR_SITE_ID_FILE=" + (dir.Path() / "site.data").string(),
                            "QUELVAR_REGISTRY_URL=" + registry.Url(), "QUELVAR_CA_FILE=" + registry.CaFile().string()},
                    .workingDir = {}});
  // Device 1 is the first of the two meters written above. No request goes out until the service
  // has logged it.
  ASSERT_TRUE(app.WaitForOutput("Han Meter found ID: 1", 60s)) << app.Stderr();

  const std::string port = std::to_string(broker.Port());
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:screen/ad:1";
  // With -C 1 the client exits after one message, so its output is a single payload that can be
  // parsed whole; -W 120 ends the wait after 120 seconds.
  ChildProcess sub({"mosquitto_sub", "-p", port, "-t", respTo, "-C", "1", "-W", "120"}, dir.Path() / "sub");
  // The answer is expected on the `resp_to` topic, and the `uid` sent here must come back as
  // `corid`.
  const std::string request =
      R"({"type":"cmd.app.get_manifest","serv":"quelvar","val_t":"string","val":"manifest_state","props":null,)"
      R"("tags":null,"resp_to":")" + respTo + R"(","src":"screen","ver":"1","uid":"screen-1"})";
  bool answered = false;
  // Up to 60 requests with a wait of 2 s each, about the 120 s the subscriber stays. Repeats do no
  // harm, since it takes only the first answer.
  for (int i = 0; i < 60 && !answered; ++i) {  // the subscription may still be on its way
    auto pub = RunProgram({"mosquitto_pub", "-p", port, "-t", "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", "-m", request});
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    answered = sub.WaitForOutput("evt.app.manifest_report", 2s);
  }
  // Stops here without an answer, because parsing empty output would throw and hide the service's
  // log.
  ASSERT_TRUE(answered) << app.Stderr();

  const auto reply = nlohmann::json::parse(sub.Stdout());
  EXPECT_EQ(reply["corid"], "screen-1");
  EXPECT_EQ(reply["src"], "quelvar-app");
  const nlohmann::json& m = reply["val"];
  ASSERT_TRUE(m.is_object());
  for (const auto& c : m["configs"]) {
    bothLanguages(c["label"], c["id"]);
    // Only a list of choices carries labels of its own; any other value of `select` is passed
    // over.
    if (c["ui"]["select"].is_array()) {
      for (const auto& choice : c["ui"]["select"]) bothLanguages(choice["label"], c["id"]);
    }
  }
  for (const auto& b : m["ui_blocks"]) {
    for (const char* text : {"header", "text", "footer"}) bothLanguages(b[text], b["id"]);
  }
  for (const auto& b : m["ui_buttons"]) bothLanguages(b["label"], b["id"]);
  // The secret keys are still expected in the state, but with empty values.
  EXPECT_EQ(m["config_state"]["signature"], "");
  EXPECT_EQ(m["config_state"]["mqtt_server_password"], "");
  // Searches the raw text rather than one field, so a secret repeated anywhere in the reply fails
  // the test.
  EXPECT_EQ(sub.Stdout().find("secret-key"), std::string::npos);
  EXPECT_EQ(sub.Stdout().find("broker-secret"), std::string::npos);
  // The position is fixed: moving this config in the template breaks the check, and the count
  // below relies on the same index.
  EXPECT_EQ(m["configs"][1]["id"], "provider_id");
  EXPECT_EQ(m["configs"][1]["ui"]["select"].size(), 2u);  // the registry's providers
}

}  // namespace
}  // namespace quelvar
