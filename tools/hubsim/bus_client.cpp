/*
 * Wraps one Paho client in blocking calls, with Start and Publish turning the library's exceptions
 * into return values. The constructor installs the message callback before anything connects;
 * Start then connects and subscribes to one topic after another, waiting for each.
 */
#include "bus_client.hpp"

#include <chrono>
#include <utility>

#include "program.hpp"

namespace hubsim {

BusClient::BusClient(std::string brokerUri, std::string clientId, std::vector<std::string> topics, Handler handler)
    : topics_(std::move(topics)),
      handler_(std::move(handler)),
      client_(std::make_unique<mqtt::async_client>(brokerUri, clientId, mqtt::create_options(MQTTVERSION_3_1_1))) {
  client_->set_message_callback([this](mqtt::const_message_ptr msg) {
    if (handler_) handler_(msg->get_topic(), msg->get_payload_str());
  });
  standin::ResubscribeOnConnect(*client_, topics_);
}

BusClient::~BusClient() {
  Stop();
  // The message callback captures this, so it is switched off before the members go.
  try {
    client_->disable_callbacks();
  } catch (const std::exception&) {
    // Refused while a reconnect is under way; the client goes next anyway.
  }
}

std::string BusClient::Start() {
  try {
    client_->connect(standin::ConnectOptions())->wait();
    for (const auto& t : topics_) client_->subscribe(t, 1)->wait();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void BusClient::Stop() {
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
    // Already gone: nothing to undo.
  }
}

bool BusClient::Publish(const std::string& topic, const std::string& payload) {
  try {
    // False also when the broker has not acknowledged within 10 seconds, though the message may
    // still arrive later.
    return client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(std::chrono::seconds(10));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace hubsim
