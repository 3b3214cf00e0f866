// Helpers for the bus tests: a log capture on the process-wide logger and a bare MQTT peer.
//
//   LogCapture log;                                   // replaces the default logger until destroyed
//   ...
//   EXPECT_TRUE(log.WaitFor("<MqttAd> Channel is not read for "));
//
//   RawPeer peer(broker.Uri());                       // a plain client beside the transport under test
//   peer.Subscribe("pt:j1/mt:evt/#");
//   peer.Publish("pt:j1/mt:cmd/rt:discovery", "{}");
//   auto msg = peer.Next();                           // topic and payload, or nothing after the deadline
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mqtt/async_client.h>

#include "fixtures/log_capture.hpp"
#include "vrelkit/channel.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit::testing {

using namespace std::chrono_literals;

// The shared log capture of the test fixtures; the bus tests match parts of "<level> <text>".
using quelvar::testing::LogCapture;

struct RawMessage {
  std::string topic;
  std::string payload;
};

// A plain MQTT client: publishes raw bytes and collects what it receives.
class RawPeer {
 public:
  explicit RawPeer(const std::string& uri, mqtt::connect_options options = {})
      : client_(uri, "peer-" + NewUUID(), mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      (void)received_.Send(RawMessage{m->get_topic(), m->get_payload_str()});
    });
    options.set_clean_session(true);
    client_.connect(options)->wait();
  }
  ~RawPeer() {
    received_.Close();
    try {
      client_.disable_callbacks();
      client_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
  }

  void Subscribe(const std::string& topic) { client_.subscribe(topic, 1)->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }
  std::optional<RawMessage> Next(std::chrono::milliseconds deadline = 20s) { return received_.ReceiveFor(deadline); }

 private:
  mqtt::async_client client_;
  Channel<RawMessage> received_{10000};
};

}  // namespace vrelkit::testing
