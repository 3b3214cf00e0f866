// MqttConnectionPool: extra broker connections that a SyncClient can borrow, one per request.
//
// Each connection is an own MqttTransport built from a template configuration with the client id
// "<prefix>_<id>". A borrowed connection is busy until it is returned; returning unsubscribes it from
// all its topics and marks it idle for the next borrower. Connections are never closed by the pool.
//
//   auto pool = vrelkit::NewMqttConnectionPool(templateConfigs, "quelvar-sync", 4);
//   auto [id, mqt, err] = pool->BorrowConnection();
//   if (!err) { ...; pool->ReturnConnection(id); }
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>

#include "vrelkit/error.hpp"
#include "vrelkit/mqtt_transport.hpp"

namespace vrelkit {

struct BorrowedConnection {
  int64_t id = 0;
  std::shared_ptr<MqttTransport> transport;  // null when nothing could be pooled
  Error err;
};

class MqttConnectionPool {
 public:
  MqttConnectionPool(MqttConnectionConfigs connTemplate, std::string clientIdPrefix, int maxSize);
  MqttConnectionPool(const MqttConnectionPool&) = delete;
  MqttConnectionPool& operator=(const MqttConnectionPool&) = delete;

  // An idle connected connection, else a new one (pooled even when it failed to connect, with the
  // connect error). Fails with "too many connections" when the pool is full.
  BorrowedConnection BorrowConnection();
  // Unsubscribes the connection from all its topics and marks it idle. Unknown ids are ignored.
  void ReturnConnection(int64_t id);

  int Size() const;

  // Applied to every transport the pool creates (tests shorten its pauses with it).
  void SetTransportSetup(std::function<void(MqttTransport&)> setup) { transportSetup_ = std::move(setup); }

 private:
  struct connection {
    std::shared_ptr<MqttTransport> mqConnection;
    bool isIdle = false;
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point idleSince;
  };

  // Both expect mux_ held exclusively.
  struct created {
    int64_t id = 0;
    Error err;
    bool stored = false;  // a connection was put into the pool under id
  };
  created createConnection();
  int64_t genConnId();

  mutable std::shared_mutex mux_;
  MqttConnectionConfigs connTemplate_;
  std::map<int64_t, connection> connPool_;
  std::string clientIdPrefix_;
  int maxSize_ = 0;
  std::mt19937_64 rng_;
  std::function<void(MqttTransport&)> transportSetup_;
};

std::shared_ptr<MqttConnectionPool> NewMqttConnectionPool(MqttConnectionConfigs connTemplate,
                                                          std::string clientIdPrefix, int maxSize);

}  // namespace vrelkit
