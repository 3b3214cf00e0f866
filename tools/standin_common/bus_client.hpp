// One plain MQTT client for the stand-ins, the simulated hub's listeners and the test peers: it
// publishes and receives raw bytes, no envelopes.
//
//   standin::BusClient bus(broker, "hubsim-collector", {"pt:j1/mt:evt/rt:dev/#"},
//                          [](const std::string& topic, const std::string& payload) { ... });
//   if (auto err = bus.Start(); !err.empty()) ...
//   bus.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", "{}");          // waits until the broker took it
//   bus.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", "{}", 0ms);     // hands it over and returns
//
// A clean session that reconnects quickly (1 to 5 s) and takes its subscriptions (QoS 1) again on every
// connection, so it outlives a broker restart.
//
// Thread-safety: Publish may be called from any thread; the handler runs on the library's thread, where
// publishing without waiting is allowed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct mosquitto;

namespace standin {

// The files of a TLS connection, all PEM; empty: a plain connection.
struct BusTls {
  std::string caFile, certFile, keyFile;
};

class BusClient {
 public:
  using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

  // `brokerUri` is "tcp://host:port" or, with `tls`, "ssl://host:port".
  BusClient(std::string brokerUri, std::string clientId, std::vector<std::string> topics, Handler handler,
            BusTls tls = {});
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Connects and subscribes, waiting for both (10 s); returns an error text, empty on success.
  std::string Start();
  void Stop();
  // Subscribes (QoS 1) now, waiting for the broker's answer (10 s), and after every reconnection.
  bool Subscribe(const std::string& topic);
  // QoS 1; waits up to `wait` until the broker has taken it (not at all for 0). False when it could not
  // be handed over, or was not taken in time.
  bool Publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Waits until at most `atMost` publications are still unacknowledged; false when not in time.
  bool WaitForAcks(std::size_t atMost, std::chrono::milliseconds deadline);

 private:
  static void onConnect(mosquitto*, void* obj, int rc);
  static void onSubscribe(mosquitto*, void* obj, int mid, int, const int*);
  static void onPublish(mosquitto*, void* obj, int mid);

  std::string host_;
  int port_ = 1883;
  Handler handler_;
  mosquitto* client_ = nullptr;
  bool started_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::vector<std::string> topics_;
  std::set<int> pendingSubscriptions_;  // message ids not answered yet
  std::size_t unacked_ = 0;
};

}  // namespace standin
