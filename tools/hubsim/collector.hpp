// The hub's statistics collector: writes what passes on the bus into InfluxDB 1.x, database
// "historian", as the hub's statistics app does, so that the app finds its history there.
//
//   - "evt.meter.report" of a "meter_elec" service: "gen_raw"."electricity_meter_power" for a "W" or
//     "kW" reading, "gen_raw"."electricity_meter_energy" for "kWh"; tags "dir" "import" and "dev_id",
//     fields "value" and "unit".
//   - "evt.sensor.report" of a "sensor_power" service: "gen_raw"."sensor_power.evt.sensor.report", with
//     the same tags and fields (unit "W" when the report names none).
//   - "cmd.binary.set" sent to an "out_bin_switch" service: "gen_default"."out_bin_switch.cmd.binary.set"
//     with tag "dev_id" and the boolean field "value".
//
// Points are taken on the MQTT library's thread and written once a second from a thread of its own.
// The database and both retention policies must exist.
//
//   hubsim::Collector collector(broker, "http://127.0.0.1:8086", devices.Services(), print);
//   collector.SeedHistory({1, 2, 3}, 24h);   // a day of readings for the baselines
//   collector.Start();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bus_client.hpp"
#include "device_standin.hpp"

namespace hubsim {

class Collector {
 public:
  using Printer = std::function<void(const std::string&)>;

  // `influxUrl`: "http://host:port", without a path.
  Collector(std::string brokerUri, std::string influxUrl, const std::vector<standin::DeviceService>& services,
            Printer print, std::string clientId = "hubsim-collector");
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::string Start();
  void Stop();

  // Writes line-protocol text into "historian" under the retention policy; "" or why not.
  std::string Write(const std::string& retentionPolicy, const std::string& lines);
  // Power readings in W every 10 minutes over `span` before now for each (device, watts), and the
  // energy counter that follows from them; "" or why not.
  // `kwh` (may be null) receives each counter's last value, from which live readings go on.
  std::string SeedHistory(const std::map<int64_t, double>& watts, std::chrono::hours span,
                          std::map<int64_t, double>* kwh = nullptr);
  // Points written so far.
  std::size_t Written() const;

 private:
  void onMessage(const std::string& topic, const std::string& payload);
  void writerLoop(std::stop_token stop);

  std::string influxUrl_;
  Printer print_;
  std::map<std::string, const standin::DeviceService*> byTopic_;  // event and command topics
  std::vector<standin::DeviceService> services_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::string> pending_;  // retention policy -> lines
  std::size_t written_ = 0;
  std::string lastError_;

  standin::BusClient bus_;
  std::jthread writer_;  // last: stopped first
};

}  // namespace hubsim
