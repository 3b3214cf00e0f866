// A stand-in for the hub's device adapters on a real MQTT broker.
//
// The adapters that drive the real switches, thermostats and meters cannot run off the hub, so tests and
// the simulated hub use this one. It plays the devices of a site (the same site the hub-core stand-in
// serves) and speaks only the messages the app exchanges with them:
//
//   - Every "out_bin_switch", "thermostat", "meter_elec" and "sensor_power" service of the site's devices
//     is played on the topics the app derives from the service's "addr": events on "pt:j1/mt:evt" + addr,
//     commands on "pt:j1/mt:cmd" + addr. It subscribes to every command topic.
//   - "cmd.binary.set" (a bool) on a switch and "cmd.mode.set" (a text) on a thermostat set the state and
//     are answered with "evt.binary.report" / "evt.mode.report" on the event topic; "cmd.binary.get_report"
//     and "cmd.mode.get_report" report the state unchanged.
//   - "cmd.meter.get_report" on a meter is answered with an "evt.meter.report" in the unit asked for:
//     "W" or "kW" for the current power, "kWh" for the energy counter; props {"unit": that unit}.
//     "cmd.sensor.get_report" on a power sensor is answered with an "evt.sensor.report" in watts.
//   - Each service acts only on the commands above that belong to it (a meter request sent to a power
//     sensor goes unanswered, as the sensor offers none) and only when "val" has the JSON type they take.
//   - Every message on a command topic is recorded, acted on or not. Silent, it records and does nothing
//     else: no state change, no report.
//
// Reports are envelopes in the hub's key order: "type", "serv", "val_t", "val", "tags" (null), "props"
// (null but for the units), "ver" "1", "corid" (the command's "uid" when answering one, else empty),
// "src" (the adapter: the topic's "rn:"), "ctime", "uid".
//
// Initial state, from each device's "param" as the app's discovery reads it: on unless "power" is a text
// other than "on"; a thermostat in "heat" when on, else "off"; power its numeric "wattage" when on, else 0; energy
// 0. Power does not follow the switch: a test sets it.
//
//   standin::DeviceStandin devices(broker.Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"));
//   ASSERT_EQ(devices.Start(), "");
//   ... the app publishes "cmd.binary.set" false to device 2 ...
//   ASSERT_TRUE(devices.WaitForCommands(1, 20s));
//   EXPECT_EQ(devices.Switch(2), false);
//   devices.SetSwitch(2, true);                 // the user turns it back on; reported at once
//   devices.PublishMeterReport(2, 1.8, "kW");
//
// Thread-safety: every member may be called from any thread; commands are handled on the MQTT library's
// thread, one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_client.hpp"

#include "sentrel_standin.hpp"

namespace standin {

// One device service the stand-in plays.
struct DeviceService {
  int64_t deviceId = 0;
  std::string alias;         // the device's "client" "name", may be empty
  std::string name;          // "out_bin_switch", "thermostat", "meter_elec" or "sensor_power"
  std::string commandTopic;  // "pt:j1/mt:cmd" + "addr"
  std::string eventTopic;    // "pt:j1/mt:evt" + "addr"
};

// A message received on a command topic, as the hub-core stand-in records its requests.
using ReceivedCommand = ReceivedRequest;

enum class Traffic { kCommand, kReport };

class DeviceStandin {
 public:
  // Called for every command received and every report published, after the stand-in acted on it,
  // on the thread that handled it and without any lock held.
  using Listener = std::function<void(Traffic, const DeviceService&, const std::string& payload)>;

  // Services without a usable "addr" (missing, not text, or holding a wildcard) are left out, as is a
  // service whose command topic an earlier one already has.
  DeviceStandin(std::string brokerUri, const nlohmann::json& site, std::string clientId = "device-standin");
  ~DeviceStandin();
  DeviceStandin(const DeviceStandin&) = delete;
  DeviceStandin& operator=(const DeviceStandin&) = delete;

  // Connects and subscribes to every command topic; returns an error text, empty on success.
  std::string Start();
  void Stop();

  void SetListener(Listener listener);
  // Records commands but acts on none.
  void SetSilent(bool silent);

  // The services played: devices in site order, the services of a device by name.
  const std::vector<DeviceService>& Services() const { return services_; }
  // The device's service of that name; none when it has no such service.
  std::optional<DeviceService> Service(int64_t deviceId, const std::string& name) const;

  // As if the user switched the device: sets the state and publishes the report, silent or not.
  // False when the device has no switch (no thermostat).
  bool SetSwitch(int64_t deviceId, bool on);
  bool SetMode(int64_t deviceId, const std::string& mode);
  std::optional<bool> Switch(int64_t deviceId) const;
  std::optional<std::string> Mode(int64_t deviceId) const;

  // What the meters answer with; kept only. False for a device not played or a value JSON cannot hold.
  bool SetPower(int64_t deviceId, double watts);
  bool SetEnergy(int64_t deviceId, double kwh);
  // Publishes "evt.meter.report" with props {"unit": unit} on the device's "meter_elec" event topic; "W",
  // "kW" and "kWh" values are kept as its power or energy. False without a "meter_elec" service or for a
  // value JSON cannot hold (NaN, infinities).
  bool PublishMeterReport(int64_t deviceId, double value, const std::string& unit = "W");
  // Publishes "evt.sensor.report" with props {"unit": "W"} on the device's "sensor_power" event topic
  // and keeps the value as its power. False as above.
  bool PublishSensorReport(int64_t deviceId, double watts);
  // Publishes any payload on any topic (QoS 1).
  void PublishRaw(const std::string& topic, const std::string& payload);

  std::vector<ReceivedCommand> Commands() const;
  // Waits until at least n commands were received; false after the deadline.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds deadline) const;
  const std::string& BrokerUri() const { return brokerUri_; }

 private:
  struct State {
    bool on = true;
    std::string mode = "heat";
    double watts = 0;
    double kwh = 0;
  };
  struct Report {
    const DeviceService* service = nullptr;
    std::string payload;
  };

  void onMessage(const std::string& topic, const std::string& payload);
  // The report a command asks for, state updated; none when it is not acted on. Called with mu_ held.
  std::optional<Report> act(const DeviceService& service, const nlohmann::json& command);
  const DeviceService* find(int64_t deviceId, const std::string& name) const;
  void publish(const Report& report);

  std::string brokerUri_;
  std::vector<DeviceService> services_;          // fixed after construction
  std::map<std::string, std::size_t> byCommandTopic_;  // index into services_

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int64_t, State> states_;
  std::vector<ReceivedCommand> commands_;
  bool silent_ = false;
  Listener listener_;

  // Last, so that it is gone, with its callbacks, before the state they use.
  std::unique_ptr<BusClient> client_;
};

}  // namespace standin
