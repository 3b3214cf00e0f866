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

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "bus_client.hpp"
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
  explicit RawPeer(const std::string& uri, standin::BusTls tls = {})
      : client_(uri, "peer-" + NewUUID(), {},
                [this](const std::string& topic, const std::string& payload) {
                  (void)received_.Send(RawMessage{topic, payload});
                },
                std::move(tls)) {
    if (auto err = client_.Start(); !err.empty()) throw std::runtime_error("peer: " + err);
  }
  ~RawPeer() {
    received_.Close();
    client_.Stop();
  }

  void Subscribe(const std::string& topic) {
    if (!client_.Subscribe(topic)) throw std::runtime_error("peer: not subscribed to " + topic);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    if (!client_.Publish(topic, payload, 30s)) throw std::runtime_error("peer: not published on " + topic);
  }
  std::optional<RawMessage> Next(std::chrono::milliseconds deadline = 20s) { return received_.ReceiveFor(deadline); }

 private:
  Channel<RawMessage> received_{10000};
  standin::BusClient client_;
};

}  // namespace vrelkit::testing
