#include "vrelkit/connection_pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vrelkit {

MqttConnectionPool::MqttConnectionPool(MqttConnectionConfigs connTemplate, std::string clientIdPrefix, int maxSize)
    : connTemplate_(std::move(connTemplate)), clientIdPrefix_(std::move(clientIdPrefix)), maxSize_(maxSize) {}

std::shared_ptr<MqttConnectionPool> NewMqttConnectionPool(MqttConnectionConfigs connTemplate,
                                                          std::string clientIdPrefix, int maxSize) {
  return std::make_shared<MqttConnectionPool>(std::move(connTemplate), std::move(clientIdPrefix), maxSize);
}

int MqttConnectionPool::Size() const {
  std::shared_lock lock(mux_);
  return static_cast<int>(connPool_.size());
}

BorrowedConnection MqttConnectionPool::BorrowConnection() {
  std::unique_lock lock(mux_);
  for (auto& [id, conn] : connPool_) {
    if (!conn.isIdle) continue;
    // Only the first idle connection is looked at; a disconnected one means a new connection is made.
    if (!conn.mqConnection->IsConnected()) break;
    conn.isIdle = false;
    return {id, conn.mqConnection, {}};
  }
  created c = createConnection();
  BorrowedConnection out{c.id, nullptr, c.err};
  // Only a connection created just now is handed out: when the pool was full the id is 0, which may
  // belong to a connection that someone else is using.
  if (c.stored) out.transport = connPool_.at(c.id).mqConnection;
  return out;
}

MqttConnectionPool::created MqttConnectionPool::createConnection() {
  int64_t id = genConnId();
  if (static_cast<int>(connPool_.size()) >= maxSize_) {
    spdlog::error("<mq-pool> Too many connections");
    return {0, Error("too many connections"), false};
  }
  MqttConnectionConfigs configs = connTemplate_;
  configs.ClientID = fmt::format("{}_{}", clientIdPrefix_, id);
  std::shared_ptr<MqttTransport> transport = NewMqttTransportFromConfigs(std::move(configs));
  if (transportSetup_) transportSetup_(*transport);
  Error err = transport->Start();
  connPool_[id] = connection{transport, false, std::chrono::system_clock::now(), {}};
  spdlog::debug("New connection {} created . Pool size = {}", id, connPool_.size());
  return {id, err, true};
}

int64_t MqttConnectionPool::genConnId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  rng_.seed(static_cast<uint64_t>((now % std::chrono::seconds(1)) / std::chrono::nanoseconds(1)));
  for (;;) {
    auto id = static_cast<int64_t>(rng_() >> 1);
    if (!connPool_.contains(id)) return id;
  }
}

void MqttConnectionPool::ReturnConnection(int64_t id) {
  std::shared_ptr<MqttTransport> transport;
  {
    std::shared_lock lock(mux_);
    auto it = connPool_.find(id);
    if (it == connPool_.end()) return;
    transport = it->second.mqConnection;
  }
  // The connection is still busy, so nobody else touches it while it unsubscribes.
  transport->UnsubscribeAll();
  {
    std::unique_lock lock(mux_);
    auto it = connPool_.find(id);
    if (it == connPool_.end()) return;
    it->second.isIdle = true;
    it->second.idleSince = std::chrono::system_clock::now();
  }
  spdlog::debug("Connection {} returned to pool.", id);
}

}  // namespace vrelkit
