// The router against its real peers: a mosquitto broker and an InfluxDB server per test suite, and per
// test the hub-core and device stand-ins playing tests/data/site.json, a transport, a lifecycle and a
// configuration in a temporary work directory. The flexibility company cannot run here; the recording
// client of the fixtures stands in for it.
//
//   TEST_F(RouterTest, X) {
//     start();                           // Start with the core answering
//     devices().PublishMeterReport(2, 1.2, "kW");
//     syncRouter();                      // everything the device stand-in sent before is routed
//     EXPECT_EQ(device(2).SensorPower, 1200);
//   }
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "fixtures/welto_fake.hpp"
#include "model/configs.hpp"
#include "model/lifecycle.hpp"
#include "router/vrel_router.hpp"
#include "sentrel_standin.hpp"
#include "vrelkit/bus_test_helpers.hpp"

namespace quelvar::router::testing {

using namespace std::chrono_literals;
using quelvar::testing::LogCapture;

inline const std::string kZw = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:";
inline const std::string kHanTopic = "pt:j1/mt:evt/rt:dev/rn:han/ad:1/sv:meter_elec/ad:1";
inline const std::string kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1";

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpTestSuite({}); }
  static void SetUpTestSuite(quelvar::testing::MosquittoOptions brokerOptions) {
    broker_ = std::make_unique<quelvar::testing::MosquittoBroker>(std::move(brokerOptions));
    influx_ = std::make_unique<quelvar::testing::InfluxServer>();
    // The units the database has for the main meter and the plugs: 2 and 4 in W, 3 in kW. Devices 7
    // and 11 have no readings, so their units stay unknown.
    const long t = static_cast<long>(std::time(nullptr)) - 3600;
    std::string lines;
    for (auto [id, unit] : {std::pair{1, "W"}, {2, "W"}, {3, "kW"}, {4, "W"}}) {
      lines += fmt::format("electricity_meter_power,dir=import,dev_id={} value=800,unit=\"{}\" {}\n", id, unit, t);
    }
    lines += fmt::format("electricity_meter_energy,dir=import,dev_id=1 value=12,unit=\"kWh\" {}\n", t);
    influx_->WritePoints("historian", "gen_raw", lines);
  }
  static void TearDownTestSuite() {
    influx_.reset();
    broker_.reset();
  }

  void SetUp() override {
    site_ = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
    const std::string id = vrelkit::NewUUID().substr(0, 8);
    core_ = std::make_unique<standin::SentrelStandin>(broker_->Uri(), site_, "sentrel-" + id);
    ASSERT_EQ(core_->Start(), "");
    devices_ = std::make_unique<standin::DeviceStandin>(broker_->Uri(), site_, "devices-" + id);
    ASSERT_EQ(devices_->Start(), "");
    transport_ = vrelkit::NewMqttTransport(broker_->Uri(), "quelvar-" + id, "", "", true, 1, 1);
    ASSERT_FALSE(transport_->Start());
    dir_.WriteFile("site.data", "site-42");
    WriteConfig({{"flex_devices", {"flex_2", "flex_3", "flex_4", "flex_5"}}, {"activated", true}});
  }
  void TearDown() override {
    router_.reset();
    transport_.reset();
    devices_.reset();
    core_.reset();
  }

  // data/config.json from `values` over the database address; loaded into a fresh record.
  void WriteConfig(nlohmann::json values) {
    values["influx_db_url"] = influx_->QueryUrl();
    dir_.WriteFile("data/config.json", values.dump());
    configs_ = model::NewConfigs(dir_.Path().string());
    ASSERT_FALSE(configs_->LoadFromFile());
  }

  RouterOptions Options() {
    RouterOptions o;
    o.welto = welto_;
    o.engine.siteIDFile = (dir_.Path() / "site.data").string();
    o.engine.restoreStep = {};  // sessions end with every device at once
    o.startupRetry = 100ms;
    o.hubCoreTimeout = 2s;
    // Never the real registry: a closed loopback port refuses at once (tests of the registry set their own).
    o.registry.url = "https://127.0.0.1:1";
    if (tuneOptions_) tuneOptions_(o);
    return o;
  }

  VrelRouter& router() {
    if (!router_) {
      router_ = NewVrelRouter(transport_, lifecycle_, configs_, Options());
      // A marker command: when it comes back, everything the device stand-in published before it has
      // been routed (one publisher, one inbound thread, both in order).
      router_->Handle("quelvar", "cmd.test.sync", [this](const vrelkit::Message& m) { (void)synced_.Send(m.Payload->UID); });
    }
    return *router_;
  }
  void start() { router().Start(); }

  // Publishes a marker from the device stand-in and waits until the router has routed it.
  void syncRouter() {
    const std::string uid = "sync-" + vrelkit::NewUUID();
    devices_->PublishRaw(kAppCommandTopic, Marker(uid));
    AwaitMarker(uid);
  }
  static std::string Marker(const std::string& uid) {
    std::string marker = standin::RawEnvelope("cmd.test.sync", "quelvar", "null", "null", "null", "", "", "test");
    // The envelope writer makes its own uid; put ours in its place.
    return marker.substr(0, marker.rfind("\"uid\":\"")) + "\"uid\":\"" + uid + "\"}";
  }
  void AwaitMarker(const std::string& uid, std::chrono::milliseconds deadline = 30s) {
    while (auto got = synced_.ReceiveFor(deadline)) {
      if (*got == uid) return;
    }
    FAIL() << "the router never routed the marker";
  }

  // Waits until the hub-core client's notify router is subscribed and forwarding: notifications
  // published before that are lost. Publishes "set" markers (the router ignores them) until one passes.
  void syncNotifications() {
    // Shared: the notify router may still run a copy of the hook after it is removed.
    auto seen = std::make_shared<vrelkit::Channel<std::string>>(1000);
    router().Api().SetNotifyHook([seen](const vrelkit::primevrel::Notify& n) {
      if (n.Id.is_string()) (void)seen->TrySend(n.Id.get<std::string>());
    });
    bool passed = false;
    for (int i = 0; i < 100 && !passed; ++i) {
      const std::string marker = "marker-" + vrelkit::NewUUID();
      core_->PublishNotify("set", "device", nullptr, marker);
      while (auto got = seen->ReceiveFor(300ms)) {
        if (*got == marker) {
          passed = true;
          break;
        }
      }
    }
    router().Api().SetNotifyHook(nullptr);
    ASSERT_TRUE(passed) << "the notify router never forwarded";
  }

  // A copy of the engine's record of a flexible device; a default record when there is none.
  dudevazar::FlexDevice device(int64_t id) {
    return router().Engine().WithDeviceData([&](const dudevazar::DeviceData& d) {
      if (d.Flexdevices) {
        for (const auto& f : *d.Flexdevices) {
          if (f->DeviceID == id) return *f;
        }
      }
      return dudevazar::FlexDevice{};
    });
  }
  bool hasDevice(int64_t id) { return device(id).DeviceID == id; }

  standin::SentrelStandin& core() { return *core_; }
  standin::DeviceStandin& devices() { return *devices_; }
  static quelvar::testing::MosquittoBroker& Broker() { return *broker_; }

  static inline std::unique_ptr<quelvar::testing::MosquittoBroker> broker_;
  static inline std::unique_ptr<quelvar::testing::InfluxServer> influx_;

  nlohmann::json site_;
  quelvar::testing::TempDir dir_{"quelvar-router"};
  std::unique_ptr<standin::SentrelStandin> core_;
  std::unique_ptr<standin::DeviceStandin> devices_;
  std::shared_ptr<vrelkit::MqttTransport> transport_;
  model::Lifecycle lifecycle_;
  std::shared_ptr<model::Configs> configs_;
  // The value of the next switch-state report sent to the company, or nothing by the deadline.
  std::optional<double> NextSwitchState(std::chrono::milliseconds deadline = 20s) {
    for (;; ++seen_) {
      if (!welto_->WaitFor(seen_ + 1, deadline)) return std::nullopt;
      const auto m = welto_->Sent().at(seen_).msg;
      if (m.Type == "SwitchState") {
        ++seen_;
        return m.Value;
      }
    }
  }
  // True when nothing was sent to the company since the last NextSwitchState.
  bool NothingSent() { return welto_->Sent().size() == seen_; }

  std::shared_ptr<quelvar::testing::RecordingWelto> welto_ = std::make_shared<quelvar::testing::RecordingWelto>();
  std::size_t seen_ = 0;
  vrelkit::Channel<std::string> synced_{100};
  std::unique_ptr<VrelRouter> router_;
  // Changes the options of the router made next.
  std::function<void(RouterOptions&)> tuneOptions_;
};

}  // namespace quelvar::router::testing
