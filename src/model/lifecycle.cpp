/*
 * Keeps the current states and fans events out to named bounded queues, all under `busMux`.
 * `SetAppState` and `Publish` offer each event to every queue in the table without waiting, so a
 * slow listener cannot hold up the caller. `WaitForState` is itself a temporary subscriber that
 * reads its queue until the wanted state arrives.
 */
#include "model/lifecycle.hpp"

#include <spdlog/spdlog.h>

namespace quelvar::model {

Lifecycle::Lifecycle()
    : appState("STARTING"), connectionState("NA"), authState("NA"), configState("NOT_CONFIGURED") {}

void Lifecycle::SetAppState(const State& state, std::optional<EventParams> params) {
  // Held through the sends as well, so every queue gets "STATE" events in the order the states
  // were set.
  std::lock_guard lock(busMux);
  // Setting the state already held still counts as a change: both fields become equal and an event
  // goes out.
  previousAppState = appState;
  appState = state;
  spdlog::debug("<sysEvt> New system state = {}", state);
  for (const auto& [name, ch] : systemEventBus) {
    if (!ch->TrySend(SystemEvent{"STATE", "", state, "sys", params})) {
      spdlog::warn("<sysEvt> State listener {} is busy , event dropped", name);
    }
  }
}

void Lifecycle::Publish(SystemEvent event, std::optional<EventParams> params) {
  {
    std::lock_guard lock(busMux);
    event.Type = "EVENT";
    // This is the state before any reaction: "CONFIGURED" published in "NOT_CONFIGURED" carries
    // "NOT_CONFIGURED", and a "STATE" event with "RUNNING" follows.
    event.State = appState;
    event.Params = std::move(params);
    for (const auto& [name, ch] : systemEventBus) {
      if (!ch->TrySend(event)) spdlog::warn("<sysEvt> Event listener {} is busy , event dropped", name);
    }
  }
  // After the lock: the reactions set the application state, which takes it again.
  if (event.Name == "CONFIGURED") {
    // Set before the application state, so a listener woken by "RUNNING" does not find the older
    // configuration state.
    SetConfigState("CONFIGURED");
    SetAppState("RUNNING");
  } else if (event.Name == "CONF_ERROR" || event.Name == "CONFIGURING") {
    SetAppState("NOT_CONFIGURED");
  }
}

// The caller must hold `busMux`. A replaced queue stays alive while its receiver holds it, but
// gets no further events.
SystemEventChannel Lifecycle::subscribeLocked(const std::string& name, std::size_t capacity) {
  auto ch = std::make_shared<vrelkit::Channel<SystemEvent>>(capacity);
  systemEventBus[name] = ch;
  return ch;
}

SystemEventChannel Lifecycle::Subscribe(const std::string& name, std::size_t capacity) {
  std::lock_guard lock(busMux);
  return subscribeLocked(name, capacity);
}

void Lifecycle::Unsubscribe(const std::string& name) {
  std::lock_guard lock(busMux);
  systemEventBus.erase(name);
}

bool Lifecycle::WaitForState(const std::string& name, const State& state, std::stop_token stop) {
  SystemEventChannel ch;
  {
    // The check and the registration are one step, so no change slips between them.
    std::lock_guard lock(busMux);
    spdlog::debug("<sysEvt> Waiting for state = {} , current state = {}", state, appState);
    if (appState == state) return true;
    ch = subscribeLocked(name, 5);
  }
  bool reached = false;
  while (auto ev = ch->Receive(stop)) {
    // An "EVENT" carries a state too, so the type must match as well; anything else is discarded
    // and the wait goes on.
    if (ev->Type == "STATE" && ev->State == state) {
      reached = true;
      break;
    }
  }
  spdlog::debug("Unsubscribing...");
  Unsubscribe(name);
  return reached;
}

State Lifecycle::AppState() const {
  std::lock_guard lock(busMux);
  return appState;
}
State Lifecycle::PreviousAppState() const {
  std::lock_guard lock(busMux);
  return previousAppState;
}
State Lifecycle::ConnectionState() const {
  std::lock_guard lock(busMux);
  return connectionState;
}
State Lifecycle::AuthState() const {
  std::lock_guard lock(busMux);
  return authState;
}
State Lifecycle::ConfigState() const {
  std::lock_guard lock(busMux);
  return configState;
}
LifecycleStates Lifecycle::States() const {
  std::lock_guard lock(busMux);
  return {appState, connectionState, authState, configState};
}
void Lifecycle::SetConnectionState(const State& s) {
  std::lock_guard lock(busMux);
  connectionState = s;
}
void Lifecycle::SetAuthState(const State& s) {
  std::lock_guard lock(busMux);
  authState = s;
}
void Lifecycle::SetConfigState(const State& s) {
  std::lock_guard lock(busMux);
  configState = s;
}
std::size_t Lifecycle::SubscriberCount() const {
  std::lock_guard lock(busMux);
  return systemEventBus.size();
}

}  // namespace quelvar::model
