// The built service on a simulated hub: the real broker and database, the hub-core stand-in and the
// device stand-in playing tests/data/site.json, the company's HTTPS stand-in, and a configured,
// activated installation.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector.hpp"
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
using testing::InfluxServer;
using testing::MosquittoBroker;
using testing::TempDir;

// Repeats `act` until `line` shows in the service's output: a subscription may still be on its way.
bool untilLogged(ChildProcess& app, const std::string& line, const std::function<void()>& act) {
  for (int i = 0; i < 60; ++i) {
    act();
    if (app.WaitForOutput(line, 500ms)) return true;
  }
  return false;
}

TEST(HubTest, SubscribesToTheSiteDevicesAndFollowsTheirReports) {
  MosquittoBroker broker;
  InfluxServer influx;
  const long t = static_cast<long>(std::time(nullptr)) - 3600;
  influx.WritePoints("historian", "gen_raw",
                     fmt::format("electricity_meter_power,dir=import,dev_id=1 value=1800,unit=\"W\" {0}\n"
                                 "electricity_meter_power,dir=import,dev_id=2 value=900,unit=\"W\" {0}\n",
                                 t));
  // A week of hourly energy counters: an hourly set at start (in the first minute of an hour) keeps the
  // chosen devices in use.
  influx.WritePoints("historian", "gen_raw", testing::HourlyEnergyCounters({2, 7}, t));
  auto site = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::SentrelStandin core(broker.Uri(), site, "sentrel-e2e");
  ASSERT_EQ(core.Start(), "");
  standin::DeviceStandin devices(broker.Uri(), site, "devices-e2e");
  ASSERT_EQ(devices.Start(), "");
  standin::WeltoStandin company;
  ASSERT_EQ(company.Start(), "");

  TempDir dir{"quelvar-hub"};
  dir.WriteFile("site.data", "site-e2e");
  dir.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_uri", broker.Uri()},
                                                   {"mqtt_client_id_prefix", "quelvar-e2e"},
                                                   {"log_level", "debug"},
                                                   {"influx_db_url", influx.QueryUrl()},
                                                   {"meter_id", "707057500000000001"},
                                                   {"flex_devices", {"flex_2", "flex_7"}},
                                                   {"welto_device_id", "hh-e2e"},
                                                   {"signature", "secret-key"},
                                                   {"activated", true}}
                                        .dump());
  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app",
                   {.env = {"QUELVAR_SITE_ID_FILE=" + (dir.Path() / "site.data").string(),
                            "QUELVAR_WELTO_URL=" + company.Url(), "QUELVAR_CA_FILE=" + company.CaFile().string()},
                    .workingDir = {}});

  ASSERT_TRUE(app.WaitForOutput("Han Meter found ID: 1")) << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput("Flexible device found with ID: 2 = Water heater")) << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput(" --- Enabling Device ID 7")) << app.Stderr();

  // Reports of the site's devices reach the engine: a switch, and a meter whose unit is still unknown.
  ASSERT_TRUE(untilLogged(app, "Device (2) state changed: true -> false", [&] { devices.SetSwitch(2, false); }))
      << app.Stderr();
  // The switch state goes to the company over HTTPS, trusted through QUELVAR_CA_FILE, with the key unchanged.
  // Found among the requests: across a full hour the hourly report may come first.
  const auto switchReport = [&]() -> std::optional<standin::WeltoRequest> {
    for (const auto& r : company.Requests()) {
      if (r.body.find(R"("Type":"SwitchState")") != std::string::npos) return r;
    }
    return std::nullopt;
  };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !switchReport() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(switchReport()) << app.Stderr();
  const auto report = *switchReport();
  EXPECT_EQ(report.requestLine, "POST /devices/hh-e2e/messages/events?api-version=2020-03-13 HTTP/1.1");
  EXPECT_EQ(report.Header("Authorization"), "secret-key");
  EXPECT_NE(report.body.find(R"({"Unit":"Sw","Type":"SwitchState","SensorId":31,"DeviceId":"hh-e2e","Value":)"),
            std::string::npos)
      << report.body;
  ASSERT_TRUE(untilLogged(app, "Unit of this flexible device (7):(Floor heating meter) is unknown",
                          [&] { devices.PublishMeterReport(7, 350, "W"); }))
      << app.Stderr();
  ASSERT_TRUE(app.WaitForOutput("Unit of this flexible device (7):(Floor heating meter) settled by its report: W"))
      << app.Stderr();

  // The registration answer on a topic other than the backend's is not taken.
  devices.PublishRaw("pt:j1/mt:evt/rt:app/rn:quelvar/ad:1",
                     standin::Envelope("evt.dudevazar.device_registration_report", "welto-dudevazar",
                                       {{"hubDeviceId", "x"}, {"sasKey", "y"}, {"success", true}}, ""));
  ASSERT_TRUE(app.WaitForOutput("Ignored evt.dudevazar.device_registration_report from welto-dudevazar on the topic "
                                "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1"))
      << app.Stderr();

  // A device added in the hub core shows up in the engine's table.
  core.PublishNotify("add", "device",
                     {{"id", 12},
                      {"client", {{"name", "New plug"}}},
                      {"type", {{"type", "appliance"}}},
                      {"services",
                       {{"meter_elec", {{"addr", "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:12_0"}}},
                        {"out_bin_switch", {{"addr", "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12_0"}}}}}});
  ASSERT_TRUE(app.WaitForOutput("Flexible device found with ID: 12 = New plug")) << app.Stderr();
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(app.Stderr().find("secret-key"), std::string::npos);
}

// The simulated hub's collector keeps each kind of reading in the series the hub's own collector uses:
// a meter's power, a power sensor's power, and the switch commands.
TEST(CollectorTest, KeepsTheReadingsWhereTheHubsCollectorDoes) {
  MosquittoBroker broker;
  InfluxServer influx;
  auto site = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::DeviceStandin devices(broker.Uri(), site, "devices-collector");
  ASSERT_EQ(devices.Start(), "");
  hubsim::Collector collector(broker.Uri(), influx.BaseUrl(), devices.Services(), nullptr);
  ASSERT_EQ(collector.Start(), "");
  const std::string sensorSeries =
      R"(SELECT last(value), unit FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '5')";
  const std::string meterSeries =
      R"(SELECT last(value), unit FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '2')";
  for (int i = 0; i < 100 && (influx.Query(sensorSeries).find("640") == std::string::npos ||
                              influx.Query(meterSeries).find("1200") == std::string::npos);
       ++i) {
    devices.PublishSensorReport(5, 640);  // the panel heater's power sensor
    devices.PublishMeterReport(2, 1200, "W");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(influx.Query(sensorSeries).find(R"(640,"W"])"), std::string::npos) << influx.Query(sensorSeries);
  EXPECT_NE(influx.Query(meterSeries).find(R"(1200,"W"])"), std::string::npos) << influx.Query(meterSeries);
  // Nothing of the sensor in the meters' series.
  EXPECT_EQ(influx.Query(R"(SELECT count(value) FROM "gen_raw"."electricity_meter_power" WHERE "dev_id" = '5')")
                .find("count"),
            std::string::npos);
}

}  // namespace
}  // namespace quelvar
