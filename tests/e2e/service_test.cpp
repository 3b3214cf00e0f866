// The built service against the real broker and database and the hub-core stand-in: it answers
// discovery while it waits for the database, and goes on to its state loop once the database holds a
// measurement.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "sentrel_standin.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::InfluxServer;
using testing::MosquittoBroker;
using testing::TempDir;

TEST(ServiceTest, AnswersDiscoveryAndWaitsForTheDatabase) {
  MosquittoBroker broker;
  InfluxServer influx;
  standin::SentrelStandin core(broker.Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"));
  ASSERT_EQ(core.Start(), "");
  TempDir dir{"quelvar-service"};
  fs::create_directories(dir.Path() / "data");
  dir.WriteFile("data/config.json", R"({"mqtt_server_uri":")" + broker.Uri() +
                                        R"(","mqtt_client_id_prefix":"quelvar-e2e","log_level":"debug","influx_db_url":")" +
                                        influx.QueryUrl() + R"("})");

  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app");
  ASSERT_TRUE(app.WaitForOutput("Connected")) << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput("Tallyvard NOT found")) << app.Stderr();

  // Asked by any service, it describes itself on the discovery report topic.
  std::vector<std::string> sub{"mosquitto_sub"};
  for (const auto& a : broker.ClientArgs()) sub.push_back(a);
  sub.insert(sub.end(), {"-C", "1", "-t", "pt:j1/mt:evt/rt:discovery"});
  ChildProcess reports(sub, dir.Path() / "reports");
  std::vector<std::string> pub{"mosquitto_pub"};
  for (const auto& a : broker.ClientArgs()) pub.push_back(a);
  pub.insert(pub.end(), {"-t", "pt:j1/mt:cmd/rt:discovery", "-m",
                         R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null})"});
  // The subscriber may not be subscribed yet when the first request goes out: ask until it hears.
  for (int i = 0; i < 60 && reports.Stdout().empty(); ++i) {
    ASSERT_EQ(testing::RunProgram(pub).exitCode, 0);
    reports.WaitForOutput("resource_name", 500ms);
  }
  std::string report = reports.Stdout();
  EXPECT_NE(report.find(R"("type":"evt.discovery.report","serv":"system","val_t":"object")"), std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("resource_name":"quelvar","resource_type":"app")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("app_info":{})"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("hw_dependency":null)"), std::string::npos) << report;

  // Not configured: once the database lists a measurement, start-up ends in the state loop waiting
  // for "RUNNING". The service retries the database every 30 seconds.
  EXPECT_EQ(app.Stderr().find("Waiting for state = RUNNING"), std::string::npos);
  influx.WritePoints("historian", "gen_raw", "electricity_meter_power,dev_id=1 value=230 1600000000");
  ASSERT_TRUE(app.WaitForOutput("Tallyvard is available", 90s)) << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput("<sysEvt> Waiting for state = RUNNING , current state = NOT_CONFIGURED", 20s))
      << app.Stderr();
  EXPECT_NE(app.Stderr().find("Not configured yet"), std::string::npos);
  EXPECT_TRUE(app.Running());
}

// A burst of garbage on the discovery request topic, as a careless or hostile client sends it, is
// answered like any request; the connection stays up and a proper request right after it is answered.
TEST(ServiceTest, AnswersDiscoveryRightAfterABurstOfGarbage) {
  MosquittoBroker broker;
  TempDir dir{"quelvar-service"};
  fs::create_directories(dir.Path() / "data");
  dir.WriteFile("data/config.json", R"({"mqtt_server_uri":")" + broker.Uri() +
                                        R"(","mqtt_client_id_prefix":"quelvar-e2e","influx_db_url":"http://127.0.0.1:)" +
                                        std::to_string(testing::FreePort()) + R"(/query"})");
  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app");
  ASSERT_TRUE(app.WaitForOutput("Connected")) << app.Stderr();

  auto client = [&](const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv{program};
    for (const auto& a : broker.ClientArgs()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  const std::string request = R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null})";
  // Once one request is answered, the service listens.
  {
    ChildProcess first(client("mosquitto_sub", {"-C", "1", "-t", "pt:j1/mt:evt/rt:discovery"}), dir.Path() / "first");
    for (int i = 0; i < 60 && first.Stdout().empty(); ++i) {
      ASSERT_EQ(testing::RunProgram(client("mosquitto_pub", {"-t", "pt:j1/mt:cmd/rt:discovery", "-m", request})).exitCode, 0);
      first.WaitForOutput("resource_name", 500ms);
    }
    ASSERT_FALSE(first.Stdout().empty());
  }

  constexpr int kBurst = 150;
  // Line-buffered, so that the subscription acknowledgement shows at once.
  auto sub = client("mosquitto_sub", {"-d", "-C", std::to_string(kBurst + 1), "-t", "pt:j1/mt:evt/rt:discovery"});
  sub.insert(sub.begin(), {"stdbuf", "-oL"});
  ChildProcess reports(sub, dir.Path() / "reports");
  ASSERT_TRUE(reports.WaitForOutput("SUBACK")) << reports.Stdout();
  std::string burst;
  for (const auto& a : client("mosquitto_pub", {"-t", "pt:j1/mt:cmd/rt:discovery", "-l", "-q", "0"})) burst += "'" + a + "' ";
  ASSERT_EQ(testing::RunProgram({"sh", "-c", "yes 'not json' | head -n " + std::to_string(kBurst) + " | " + burst}).exitCode, 0);
  ASSERT_EQ(testing::RunProgram(client("mosquitto_pub", {"-t", "pt:j1/mt:cmd/rt:discovery", "-m", request})).exitCode, 0);

  // One report per request, the last one for the proper request.
  auto status = reports.Wait(60s);
  ASSERT_TRUE(status) << reports.Stdout() << app.Stderr();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.Stderr().find("Connection lost"), std::string::npos) << app.Stderr();
  EXPECT_EQ(app.Stderr().find("Channel is not read for"), std::string::npos) << app.Stderr();
  EXPECT_TRUE(app.Running());
}

}  // namespace
}  // namespace quelvar
