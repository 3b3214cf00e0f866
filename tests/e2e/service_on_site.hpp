// The built service on a simulated hub: the real broker and database, the hub-core, device and company
// stand-ins, and a configured, activated installation whose session journal lives in data/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "sentrel_standin.hpp"
#include "welto_standin.hpp"

namespace quelvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Water heater (2) and car charger (4) are on, the dishwasher (3) is off; all three take part.
class ServiceOnSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const long t = countersUntil_ = static_cast<long>(std::time(nullptr)) - 3600;
    influx_.WritePoints("historian", "gen_raw",
                        fmt::format("electricity_meter_power,dir=import,dev_id=1 value=1800,unit=\"W\" {0}\n"
                                    "electricity_meter_power,dir=import,dev_id=2 value=900,unit=\"W\" {0}\n"
                                    "electricity_meter_power,dir=import,dev_id=3 value=900,unit=\"W\" {0}\n"
                                    "electricity_meter_power,dir=import,dev_id=4 value=900,unit=\"W\" {0}\n",
                                    t));
    // A week of hourly energy counters, so that the hourly sets (the first runs at once when the test
    // starts in the first minute of an hour) find history for the chosen devices and keep them in use.
    influx_.WritePoints("historian", "gen_raw", HourlyEnergyCounters({2, 3, 4}, t));
    ASSERT_EQ(core_.Start(), "");
    ASSERT_EQ(devices_.Start(), "");
    ASSERT_EQ(company_.Start(), "");
    dir_.WriteFile("site.data", "site-e2e");
    dir_.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_uri", broker_.Uri()},
                                                      {"mqtt_client_id_prefix", "quelvar-e2e"},
                                                      {"log_level", "debug"},
                                                      {"influx_db_url", influx_.QueryUrl()},
                                                      {"meter_id", "707057500000000001"},
                                                      {"flex_devices", {"flex_2", "flex_3", "flex_4"}},
                                                      {"welto_device_id", "hh-e2e"},
                                                      {"signature", "secret-key"},
                                                      {"activated", true}}
                                           .dump());
  }

  std::unique_ptr<ChildProcess> start(const std::string& name, std::vector<std::string> env = {}) {
    env.push_back("QUELVAR_SITE_ID_FILE=" + (dir_.Path() / "site.data").string());
    env.push_back("QUELVAR_WELTO_URL=" + company_.Url());
    env.push_back("QUELVAR_CA_FILE=" + company_.CaFile().string());
    return std::make_unique<ChildProcess>(std::vector<std::string>{QUELVAR_BINARY, "-c", dir_.Path().string()},
                                          dir_.Path() / name, ProcessOptions{.env = env, .workingDir = {}});
  }

  // The company orders a power-off; the service switches the devices that are on off.
  void powerOff(ChildProcess& app) {
    company_.EnqueueCommand("PowerOff");
    ASSERT_TRUE(app.WaitForOutput("Flexibility Session started -> ", 60s)) << app.Stderr();
    ASSERT_TRUE(Eventually([&] { return devices_.Switch(2) == false && devices_.Switch(4) == false; }))
        << app.Stderr();
    ASSERT_TRUE(fs::exists(journal()));
    // Answered and deleted, so a restart does not receive the order again.
    ASSERT_TRUE(Eventually([&] { return company_.Queue().empty(); }));
  }

  // Exactly the devices that were on before the session are on again.
  void expectRestored(ChildProcess& app) {
    EXPECT_TRUE(Eventually([&] { return devices_.Switch(2) == true && devices_.Switch(4) == true; })) << app.Stderr();
    EXPECT_EQ(devices_.Switch(3), false);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(journal()); }));
  }

  fs::path journal() const { return dir_.Path() / "data" / "session.json"; }

  MosquittoBroker broker_;
  InfluxServer influx_;
  nlohmann::json site_ = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::SentrelStandin core_{broker_.Uri(), site_, "sentrel-journal"};
  standin::DeviceStandin devices_{broker_.Uri(), site_, "devices-journal"};
  // The company's queue locks a fetched order for a minute of a clock that only the test moves: an order
  // the service leaves undeleted comes back when the test says so, and is set aside after three deliveries.
  FakeClock companyClock_;
  standin::WeltoStandin company_{{}, 0, {.lock = 60s, .maxDeliveries = 3, .clock = &companyClock_}};
  TempDir dir_{"quelvar-journal"};
  long countersUntil_ = 0;  // the Unix second of the last reading of the loads' energy counters
};

}  // namespace quelvar::testing
