// One MQTT client of the simulated hub for the peers that only listen and publish (the collector, the
// notification and timeline services, the app screen).
//
//   hubsim::BusClient bus(broker, "hubsim-collector", {"pt:j1/mt:evt/rt:dev/#"},
//                         [](const std::string& topic, const std::string& payload) { ... });
//   if (auto err = bus.Start(); !err.empty()) ...
//
// It connects as the stand-ins do (clean session, quick automatic reconnect) and takes its
// subscriptions again after every reconnect, so it outlives a broker restart.
//
// Thread-safety: Publish may be called from any thread; the handler runs on the MQTT library's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

namespace hubsim {

class BusClient {
 public:
  using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

  BusClient(std::string brokerUri, std::string clientId, std::vector<std::string> topics, Handler handler);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Connects and subscribes; returns an error text, empty on success.
  std::string Start();
  void Stop();
  // QoS 1; waits until the broker has taken it. False when it could not be sent.
  bool Publish(const std::string& topic, const std::string& payload);

 private:
  std::vector<std::string> topics_;
  Handler handler_;
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace hubsim
