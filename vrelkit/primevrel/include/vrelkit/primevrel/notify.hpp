// Change notifications of the core service.
//
// The core announces every change of the site database as an "evt.pd7.notify" envelope on
// "pt:j1/mt:evt/rt:app/rn:sentrel/ad:1": a command ("add", "edit", "delete", "set", ...), the component
// it concerns ("device", "thing", "room", "area", ...), the new record in "param" and, for a delete, the
// record's id in "id". `ApplyNotify` applies one notification to a site cache; `ApiClient` runs it for
// every notification it receives and forwards the notification to its subscribers.
//
//   vrelkit::Result<Notify> n = VrelToNotify(message);
//   if (!n.err) if (auto d = n.value.GetDevice()) use(*d);
//
// Thread-safety: plain values and pure functions; `ApplyNotify` edits the site it is given.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vrelkit/error.hpp"
#include "vrelkit/mqtt_transport.hpp"
#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel {

// The topic of the core's change notifications.
inline constexpr const char* kSentrelEventTopic = "pt:j1/mt:evt/rt:app/rn:sentrel/ad:1";

struct Notify {
  nlohmann::json Errors;      // "errors"
  std::string Cmd;            // "cmd": "add", "edit", "delete", "set", ...
  std::string Component;      // "component": "device", "thing", "room", "area", "shortcut", "timer", ...
  nlohmann::json ParamRaw;    // "param": the new or changed record
  nlohmann::json ChangesRaw;  // "changes"
  bool Success = false;       // "success"
  nlohmann::json Id;          // "id"; a number is held as a double

  // The record in "param" when Component names exactly that kind and it decodes; otherwise none.
  std::optional<Device> GetDevice() const;
  std::optional<Thing> GetThing() const;
  std::optional<Room> GetRoom() const;
  std::optional<Area> GetArea() const;
  std::optional<Shortcut> GetShortcut() const;
  std::optional<Timer> GetTimer() const;
};

// Selects the notifications a subscriber receives (both texts must match exactly).
struct NotifyFilter {
  std::string Cmd;
  std::string Component;
};

// A subscriber queue; each subscriber receives its own copy of every notification.
using NotifyCh = Channel<Notify>;
using NotifyChPtr = std::shared_ptr<NotifyCh>;

// Decodes a notification value; on error there is no notification.
Result<Notify> NotifyFromJson(const nlohmann::json& val);
// Reads the "val" of an "evt.pd7.notify" envelope; "wrong vrel msg type" for any other type (or none).
Result<Notify> VrelToNotify(const Message& msg);

// Applies one notification to a site, with the log lines of the cache maintenance. Without
// `appsSyncEnabled` only "area", "device", "thing" and "room" are handled ("Component skipped").
void ApplyNotify(Site& site, const Notify& n, bool appsSyncEnabled);

}  // namespace vrelkit::primevrel
