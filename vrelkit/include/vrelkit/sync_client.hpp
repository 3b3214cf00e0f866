// SyncClient: a blocking request/response exchange over the asynchronous bus.
//
// A request envelope is published on one topic; the answer is the first envelope that arrives whose
// "corid" equals the request's "uid", or whose type, service and topic equal the expected ones. Each
// exchange registers its own channel (named by a fresh UUID, no filter) on the transport for as long as
// it runs, so it sees every message the transport receives; a listener thread per exchange keeps that
// channel drained and is joined before the exchange returns.
//
//   vrelkit::SyncClient sc(mqt);
//   auto req = vrelkit::NewStringMessage("cmd.pd7.request", "sentrel", "x");
//   req.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:quelvar/ad:1";
//   auto [resp, err] = sc.SendVrelWithTopicResponse("pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1", req,
//                                                   req.ResponseToTopic, "", "", 10);
//   // err is "request timed out" when nothing answered within 10 s
//
// Thread-safety: several exchanges may run at once from different threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vrelkit/connection_pool.hpp"
#include "vrelkit/error.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/mqtt_transport.hpp"

namespace vrelkit {

class SyncClient {
 public:
  explicit SyncClient(std::shared_ptr<MqttTransport> transport);

  // Subscribes the transport to `topic`; a failure is logged, not returned.
  void AddSubscription(const std::string& topic);

  // Publishes `request` on `requestTopic` and waits up to `timeoutSec` seconds for its answer.
  // Errors: "request timed out", or the pool's error when a pooled connection cannot be had.
  Result<std::optional<VrelMessage>> SendVrelWithTopicResponse(const std::string& requestTopic,
                                                               const VrelMessage& request,
                                                               const std::string& responseTopic,
                                                               const std::string& responseService,
                                                               const std::string& responseType, int timeoutSec);

  // Borrow a pooled connection per exchange instead of using the shared transport.
  void EnableConnectionPool(std::shared_ptr<MqttConnectionPool> pool);

  // The exchange itself; with `autoSubscribe` the response topic is subscribed for its duration.
  Result<std::optional<VrelMessage>> sendVrelWithTopicResponse(const std::string& requestTopic,
                                                               const VrelMessage& request,
                                                               const std::string& responseTopic,
                                                               const std::string& responseService,
                                                               const std::string& responseType,
                                                               std::chrono::milliseconds timeout, bool autoSubscribe);

 private:
  using ResponseCh = Channel<std::shared_ptr<const VrelMessage>>;
  // Starts the listener of one exchange: it reads `inbound` until it is closed and offers each answer
  // on `responses` (unbuffered), waiting at most `timeout` for the requester to take it.
  std::jthread startResponseListener(MessageChPtr inbound, std::shared_ptr<ResponseCh> responses,
                                     const VrelMessage& request, const std::string& responseTopic,
                                     const std::string& responseService, const std::string& responseType,
                                     std::chrono::milliseconds timeout);

  std::shared_ptr<MqttTransport> mqttTransport_;
  std::shared_ptr<MqttConnectionPool> mqttConnPool_;
  bool isConnPoolEnabled_ = false;
};

inline SyncClient NewSyncClient(std::shared_ptr<MqttTransport> transport) { return SyncClient(std::move(transport)); }

}  // namespace vrelkit
