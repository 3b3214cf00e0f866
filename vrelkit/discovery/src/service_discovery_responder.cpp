/*
 * Answers discovery requests from one thread, which the transport wakes through a channel. The
 * loop copies the registered description and publishes it as a report. Register the description
 * before starting, or early requests are answered with empty fields.
 */
#include "vrelkit/discovery/service_discovery_responder.hpp"

#include <spdlog/spdlog.h>

#include "vrelkit/message.hpp"

namespace vrelkit::discovery {

ServiceDiscoveryResponder::ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> mqt) : mqt_(std::move(mqt)) {}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() { Stop(); }

void ServiceDiscoveryResponder::RegisterResource(Resource resource) {
  std::lock_guard lock(mu_);
  resource_ = std::move(resource);
}

void ServiceDiscoveryResponder::Start() {
  (void)mqt_->Subscribe(discoveryRequestTopic_);
  mqt_->RegisterChannelWithFilter(kChannelName, requestsCh_,
                                  VrelFilter{.Topic = discoveryRequestTopic_, .Service = "*", .Interface = "*"});
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { responder(stop); });
}

void ServiceDiscoveryResponder::Stop() {
  if (!thread_.joinable()) return;
  mqt_->UnregisterChannel(kChannelName);
  // Ends a Receive that is still waiting; the channel is never closed, so without this the join
  // would hang.
  thread_.request_stop();
  thread_.join();
}

void ServiceDiscoveryResponder::responder(std::stop_token stop) {
  while (requestsCh_->Receive(stop)) {
    // Caught inside the loop, so a throw costs one report and not the thread.
    try {
      spdlog::debug("New responder request");
      Resource resource;
      {
        // Held for the copy alone, so RegisterResource never waits for a publish.
        std::lock_guard lock(mu_);
        resource = resource_;
      }
      Result<VrelMessage> report = NewObjectMessage("evt.discovery.report", "system", resource);
      if (report.err) continue;  // a description holds no floats: cannot happen
      Address to;
      to.MsgType = "evt";
      to.ResourceType = "discovery";
      (void)mqt_->Publish(to, report.value);
    } catch (const std::exception& e) {
      spdlog::error("<discovery> responder CRASHED with error :{}", e.what());
    }
  }
}

}  // namespace vrelkit::discovery
