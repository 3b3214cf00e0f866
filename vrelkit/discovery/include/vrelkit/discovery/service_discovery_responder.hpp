// ServiceDiscoveryResponder: answers the hub's discovery broadcast.
//
// Services find each other by a request on "pt:j1/mt:cmd/rt:discovery"; every service answers on
// "pt:j1/mt:evt/rt:discovery" with an "evt.discovery.report" envelope (service "system", value type
// "object") carrying its `Resource`. The content of a request is not looked at: each request, of any
// type or service, gets exactly one report.
//
//   vrelkit::discovery::ServiceDiscoveryResponder responder(mqt);
//   responder.RegisterResource(quelvar::model::GetDiscoveryResource());
//   responder.Start();
//
// Thread-safety: all operations may be called from any thread. The responder thread runs until Stop()
// or destruction.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vrelkit/discovery/resource.hpp"
#include "vrelkit/mqtt_transport.hpp"

namespace vrelkit::discovery {

class ServiceDiscoveryResponder {
 public:
  explicit ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> mqt);
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  void RegisterResource(Resource resource);
  // Subscribes to the request topic, registers the request channel and starts the responder thread;
  // returns at once. A failed subscription is not reported (the transport logs it).
  void Start();
  // Unregisters the request channel and ends the responder thread.
  void Stop();

  static constexpr const char* kChannelName = "discovery-responder";

 private:
  void responder(std::stop_token stop);

  std::shared_ptr<MqttTransport> mqt_;
  std::mutex mu_;
  Resource resource_;
  const std::string discoveryRequestTopic_ = "pt:j1/mt:cmd/rt:discovery";
  const std::string responderTopic_ = "pt:j1/mt:evt/rt:discovery";
  // No buffer: a request is handed over only while the responder waits for one.
  MessageChPtr requestsCh_ = std::make_shared<MessageCh>(0);
  std::jthread thread_;
};

}  // namespace vrelkit::discovery
