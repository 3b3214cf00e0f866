// Lifecycle: the app's four states and a small in-process bus of system events.
//
// The application state moves through `SetAppState`, which offers a "STATE" event to every subscriber;
// `Publish` offers a named "EVENT" and then lets the lifecycle react to its name ("CONFIGURED",
// "CONF_ERROR", "CONFIGURING"). The connection, authorisation and configuration states are plain values
// set by their owners without events. Delivery never blocks: a subscriber whose queue is full loses the
// event and a warn line says so.
//
//   model::Lifecycle lc;
//   lc.SetAppState("NOT_CONFIGURED");
//   lc.WaitForState("main", "RUNNING");   // blocks until some thread sets "RUNNING"
//
// Thread-safety: every member may be called from any thread. One lock (`busMux`) guards the subscriber
// table and the four states, so `States()` gives a consistent set and `WaitForState` cannot miss a change
// that happens between its check and its registration.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <vrelkit/channel.hpp>

namespace quelvar::model {

using State = std::string;
using EventParams = std::map<std::string, std::string>;

struct SystemEvent {
  std::string Type;  // "STATE" or "EVENT"
  std::string Name;  // the event's name; empty for "STATE"
  model::State State;  // the new application state, or the state when the event was published
  std::string Info;  // "sys" for "STATE"; the publisher's text for "EVENT"
  std::optional<EventParams> Params;
};

using SystemEventChannel = std::shared_ptr<vrelkit::Channel<SystemEvent>>;

// The four states, copied together.
struct LifecycleStates {
  State App;
  State Connection;
  State Auth;
  State Config;
};

class Lifecycle {
 public:
  // Application "STARTING", connection "NA", authorisation "NA", configuration "NOT_CONFIGURED".
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  void SetAppState(const State& state, std::optional<EventParams> params = std::nullopt);
  void Publish(SystemEvent event, std::optional<EventParams> params = std::nullopt);

  // Registers a new queue of `capacity` under `name`, replacing any queue already there.
  SystemEventChannel Subscribe(const std::string& name, std::size_t capacity);
  void Unsubscribe(const std::string& name);

  // Blocks until the application state equals `state`, subscribed as `name` meanwhile. False when a stop
  // request ended the wait first.
  bool WaitForState(const std::string& name, const State& state, std::stop_token stop = {});

  State AppState() const;
  State PreviousAppState() const;
  State ConnectionState() const;
  State AuthState() const;
  State ConfigState() const;
  LifecycleStates States() const;

  void SetConnectionState(const State& s);
  void SetAuthState(const State& s);
  void SetConfigState(const State& s);

  // The number of subscribers, for checks.
  std::size_t SubscriberCount() const;

 private:
  SystemEventChannel subscribeLocked(const std::string& name, std::size_t capacity);

  mutable std::mutex busMux;
  std::map<std::string, SystemEventChannel> systemEventBus;
  State appState;
  State previousAppState;
  State connectionState;
  State authState;
  State configState;
};

}  // namespace quelvar::model
