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

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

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

#include "vrelkit/channel.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit::testing {

using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Number of lines that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(sink_->linesMu);
    return static_cast<int>(std::count_if(sink_->lines.begin(), sink_->lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Waits until at least `n` lines contain `text`.
  bool WaitFor(std::string_view text, int n = 1, std::chrono::milliseconds deadline = 20s) const {
    std::unique_lock lock(sink_->linesMu);
    return sink_->changed.wait_for(lock, deadline, [&] {
      return std::count_if(sink_->lines.begin(), sink_->lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; }) >= n;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->linesMu);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex linesMu;
    std::condition_variable changed;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = std::string(spdlog::level::to_string_view(msg.level).data(),
                                     spdlog::level::to_string_view(msg.level).size()) +
                         " " + std::string(msg.payload.data(), msg.payload.size());
      {
        std::lock_guard lock(linesMu);
        lines.push_back(std::move(line));
      }
      changed.notify_all();
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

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
