/*
 * Plays the cloud backend on a broker: it records each command and answers registrations and
 * updates after a set delay. Commands arrive in onMessage on the MQTT library's thread, which
 * stores them and puts a finished answer into due_; timerLoop, on its own thread, publishes each
 * answer when its time comes. Both threads and the public methods share their state under mu_, and
 * cv_ wakes the timer as well as callers waiting for a count. Neither publishing nor the listener
 * runs with mu_ held.
 */
#include "backend_standin.hpp"

#include <utility>

#include "program.hpp"

namespace standin {

BackendStandin::BackendStandin(std::string brokerUri, std::string clientId)
    : brokerUri_(std::move(brokerUri)),
      client_(std::make_unique<BusClient>(brokerUri_, clientId, std::vector<std::string>{kBackendCommandTopic},
                                          [this](const std::string& topic, const std::string& payload) {
                                            onMessage(topic, payload);
                                          })) {
  // Started once all members exist; it sleeps until a first answer is queued.
  timer_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
}

BackendStandin::~BackendStandin() {
  // The timer ends before the client stops, so it cannot publish through a stopped client here.
  // Answers not yet due are dropped.
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  Stop();
}

std::string BackendStandin::Start() {
  return client_->Start();
}

void BackendStandin::Stop() {
  if (client_) client_->Stop();
}

void BackendStandin::SetAnswer(BackendAnswer answer) {
  std::lock_guard lock(mu_);
  // Affects later commands only: an answer already queued keeps its contents and its time.
  answer_ = std::move(answer);
}

void BackendStandin::SetListener(std::function<void(const std::string&, const std::string&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::vector<ReceivedRequest> BackendStandin::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool BackendStandin::WaitForCommands(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // Counts from construction, not from this call, so it returns at once if n were received before.
  return cv_.wait_for(lock, deadline, [&] { return commands_.size() >= n; });
}

std::size_t BackendStandin::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

bool BackendStandin::WaitForAnswers(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return answered_ >= n; });
}

void BackendStandin::PublishReport(const nlohmann::ordered_json& val) {
  // Sent with an empty text where an answer carries the command's uid, and not counted in
  // answered_.
  PublishRaw(kBackendEventTopic,
             Envelope("evt.dudevazar.device_registration_report", "welto-dudevazar", val, "", "", "welto-dudevazar"));
}

void BackendStandin::PublishRaw(const std::string& topic, const std::string& payload) {
  // Not connected: nothing reaches the app.
  (void)client_->Publish(topic, payload, std::chrono::seconds(20));
}

// Runs on the MQTT library's thread: records, and queues the answer for the timer thread.
void BackendStandin::onMessage(const std::string& topic, const std::string& payload) {
  // Parsing without exceptions turns bad JSON into a discarded value: the command is still
  // recorded, but gets no answer.
  ReceivedRequest cmd{topic, payload, nlohmann::json::parse(payload, nullptr, false)};
  std::function<void(const std::string&, const std::string&)> listener;
  {
    // Recording and queueing share one lock, so a caller woken by WaitForCommands finds the answer
    // already queued.
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
    listener = listener_;
    const auto& e = cmd.envelope;
    const std::string type = e.is_object() ? e.value("type", "") : "";
    if ((type == "cmd.dudevazar.register_device" || type == "cmd.dudevazar.update_device") &&
        answer_.kind != BackendAnswer::Kind::kSilent) {
      nlohmann::ordered_json val;
      const auto& v = e.value("val", nlohmann::json::object());
      val["deviceName"] = v.is_object() && v.contains("name") && v["name"].is_string() ? v["name"] : "";
      // A refusal sends neither ID nor key; kNoKey sends the ID and success with an empty key.
      val["hubDeviceId"] = answer_.kind == BackendAnswer::Kind::kRefuse ? "" : answer_.deviceId;
      val["sasKey"] = answer_.kind == BackendAnswer::Kind::kKey ? answer_.key : "";
      val["success"] = answer_.kind != BackendAnswer::Kind::kRefuse;
      val["errorMessage"] = answer_.kind == BackendAnswer::Kind::kRefuse ? answer_.errorText : "";
      const std::string uid = e.contains("uid") && e["uid"].is_string() ? e["uid"].get<std::string>() : "";
      // The map sorts by due time, and answers due at the same instant keep their order of
      // arrival.
      due_.emplace(std::chrono::steady_clock::now() + answer_.delay,
                   Envelope("evt.dudevazar.device_registration_report", "welto-dudevazar", val, uid, "",
                            "welto-dudevazar"));
    }
  }
  cv_.notify_all();
  if (listener) listener("command", cmd.payload);
}

void BackendStandin::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      // Also returns on a stop request, which the loop condition then sees.
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      cv_.wait_until(lock, stop, next, [] { return false; });
      continue;
    }
    std::string payload = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    auto listener = listener_;
    // Publishing can wait for the broker, and holding the lock meanwhile would block onMessage on
    // the MQTT library's thread.
    lock.unlock();
    PublishRaw(kBackendEventTopic, payload);  // counted once the broker has it
    if (listener) listener("answer", payload);
    lock.lock();
    // Raised after the listener has run, so whoever WaitForAnswers wakes can rely on the listener
    // having seen that answer.
    ++answered_;
    cv_.notify_all();
  }
}

}  // namespace standin
