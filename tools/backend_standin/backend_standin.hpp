// A stand-in for the hub maker's cloud backend on a real MQTT broker.
//
// The backend registers an installation at the flexibility company and hands back its credentials; it
// cannot run here, so tests and the simulated hub use this one. It speaks only the messages the app
// exchanges with it:
//
//   - It subscribes to the backend's command topic "pt:j1/mt:cmd/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar"
//     and records every message there.
//   - "cmd.dudevazar.register_device" and "cmd.dudevazar.update_device" are answered, after the set
//     delay, with "evt.dudevazar.device_registration_report" (service "welto-dudevazar", "val_t"
//     "object", "corid" the command's "uid") on the event topic
//     "pt:j1/mt:evt/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar". Its value is the answer record:
//     {"deviceName": the command's "name", "hubDeviceId", "sasKey", "success", "errorMessage"}, as set
//     with SetAnswer: success with a device ID and a key, success without a key, a refusal with a
//     text, or no answer at all.
//   - "cmd.dudevazar.config_full_sync" is recorded only.
//
//   standin::BackendStandin backend(broker.Uri());
//   ASSERT_EQ(backend.Start(), "");
//   backend.SetAnswer(standin::BackendAnswer::Refuse("meter unknown"));
//   ... the app registers ...
//   ASSERT_TRUE(backend.WaitForCommands(1, 20s));
//
// Thread-safety: every member may be called from any thread. Commands are recorded on the MQTT
// library's thread; answers go out from the stand-in's own timer thread, in the order they are due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_client.hpp"

#include "sentrel_standin.hpp"

namespace standin {

inline constexpr const char* kBackendCommandTopic = "pt:j1/mt:cmd/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar";
inline constexpr const char* kBackendEventTopic = "pt:j1/mt:evt/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar";

struct BackendAnswer {
  enum class Kind { kKey, kNoKey, kRefuse, kSilent };
  Kind kind = Kind::kKey;
  std::string deviceId = "standin-device";  // "hubDeviceId" (also sent without a key)
  std::string key = "standin-key";          // "sasKey" of kKey
  std::string errorText;                    // "errorMessage" of kRefuse
  std::chrono::milliseconds delay{0};       // from the command's arrival to the answer

  static BackendAnswer Key(std::string deviceId, std::string key, std::chrono::milliseconds delay = {}) {
    BackendAnswer a;
    a.deviceId = std::move(deviceId);
    a.key = std::move(key);
    a.delay = delay;
    return a;
  }
  static BackendAnswer Refuse(std::string errorText) {
    BackendAnswer a;
    a.kind = Kind::kRefuse;
    a.errorText = std::move(errorText);
    return a;
  }
  static BackendAnswer Silent() {
    BackendAnswer a;
    a.kind = Kind::kSilent;
    return a;
  }
};

class BackendStandin {
 public:
  explicit BackendStandin(std::string brokerUri, std::string clientId = "backend-standin");
  ~BackendStandin();
  BackendStandin(const BackendStandin&) = delete;
  BackendStandin& operator=(const BackendStandin&) = delete;

  // Connects and subscribes; returns an error text, empty on success.
  std::string Start();
  void Stop();

  // How later registrations and updates are answered (success with a key, at once, by default).
  void SetAnswer(BackendAnswer answer);
  // Called for every command received and every answer published, on the thread that handled it,
  // without any lock held.
  void SetListener(std::function<void(const std::string& what, const std::string& payload)> listener);

  std::vector<ReceivedRequest> Commands() const;
  // Waits until at least n commands were received; false after the deadline.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds deadline) const;
  // Answers published so far, each counted once the broker has taken it.
  std::size_t Answered() const;
  bool WaitForAnswers(std::size_t n, std::chrono::milliseconds deadline) const;

  // Publishes a registration report with this value now, as an answer would be, and waits until the
  // broker has taken it: a message another client publishes after that reaches a subscriber after it.
  void PublishReport(const nlohmann::ordered_json& val);
  // Publishes any payload on any topic (QoS 1), waiting as PublishReport does.
  void PublishRaw(const std::string& topic, const std::string& payload);

 private:
  void onMessage(const std::string& topic, const std::string& payload);
  void timerLoop(std::stop_token stop);

  std::string brokerUri_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  BackendAnswer answer_;
  std::vector<ReceivedRequest> commands_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> due_;  // answers to send
  std::size_t answered_ = 0;
  std::function<void(const std::string&, const std::string&)> listener_;

  std::unique_ptr<BusClient> client_;
  std::jthread timer_;  // last: stopped before the rest goes
};

}  // namespace standin
