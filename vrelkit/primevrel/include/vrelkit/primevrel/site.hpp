// Site records of the hub's core service ("sentrel") and the in-memory site cache operations.
//
// The core service owns the site database: devices, things, rooms, areas, shortcuts, modes, timers and
// the house record. These records are read from its JSON answers and notifications and are never
// written back, so they only decode. Decoding follows the core's own reader: member names match
// without regard to letter case, unknown members are ignored, a null or missing member leaves the field
// at its zero value (or empty, for optional fields), and "any" members are kept as JSON values. A member
// of the wrong JSON kind anywhere makes the whole decode fail.
//
//   nlohmann::json j = nlohmann::json::parse(bytes);
//   vrelkit::primevrel::Device d;
//   if (auto err = vrelkit::primevrel::Decode(j, d)) { /* err.Text() says which member */ }
//
// `Site` also carries the cache edits applied from change notifications: `FindIndex`, `RemoveWithID`
// (which moves the last record into the freed place, so order changes), `Add…` (only when the id is
// new) and `Update…` (replace, or append when the id is unknown).
//
// Thread-safety: plain values. A `Site` is not synchronised; `ApiClient` serialises access to its cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrelkit/error.hpp"

namespace vrelkit::primevrel {

// Map from text to an arbitrary JSON value, as the core sends it.
using AnyMap = std::map<std::string, nlohmann::json>;

struct Vrel {
  std::string Adapter;  // "adapter": the adapter that owns the device
  std::string Address;  // "address": its address within the adapter
  std::string Group;    // "group"
};

struct Client {
  std::optional<std::string> Name;           // "name": the user's name for it
  std::optional<std::string> OpenStateType;  // "openStateType"
};

// One service of a device.
struct Service {
  std::string Addr;                     // "addr"
  bool Enabled = false;                 // "enabled"
  std::vector<std::string> Interfaces;  // "intf"
  AnyMap Props;                         // "props"
};

// One device as the core knows it.
struct Device {
  struct Vrel Vrel;                            // "vrel"
  struct Client Client;                        // "client"
  std::optional<std::string> Functionality;    // "functionality"
  std::map<std::string, struct Service> Service;  // "services"
  std::int64_t ID = 0;                         // "id"
  bool Lrn = false;                            // "lrn"
  std::string Model;                           // "model"
  std::string ModelAlias;                      // "modelAlias"
  AnyMap Param;                                // "param"
  bool Problem = false;                        // "problem"
  std::optional<std::int64_t> Room;            // "room"
  AnyMap Changes;                              // "changes"
  std::optional<std::int64_t> ThingID;         // "thing"
  AnyMap Type;                                 // "type"
};

struct Thing {
  std::int64_t ID = 0;                        // "id"
  std::string Address;                        // "addr"
  std::string Name;                           // "name"
  std::vector<std::int64_t> Devices;          // "devices"
  std::map<std::string, std::string> Props;   // "props"
  std::int64_t RoomID = 0;                    // "room"
};

struct RoomHeating {
  double Desired = 0;       // "desired"
  double Target = 0;        // "target"
  bool Thermostat = false;  // "thermostat"
  bool Actuator = false;    // "actuator"
  std::string Power;        // "power"
};

struct RoomParams {
  RoomHeating Heating;               // "heating"
  nlohmann::json Lighting;           // "lighting"
  nlohmann::json Security;           // "security"
  std::vector<std::string> Sensors;  // "sensors"
  nlohmann::json Shading;            // "shading"
  nlohmann::json Triggers;           // "triggers"
};

struct Room {
  std::string Alias;                 // "alias"
  std::int64_t ID = 0;               // "id"
  RoomParams Param;                  // "param"
  struct Client Client;              // "client"
  std::optional<std::string> Type;   // "type"
  std::optional<std::int64_t> Area;  // "area"
  bool Outside = false;              // "outside"
};

struct AreaProps {
  std::string HNumber;  // "hNumber"
  std::string TransNr;  // "transNr"
};

struct Area {
  std::int64_t ID = 0;  // "id"
  std::string Name;     // "name"
  std::string Type;     // "type"
  AreaProps Props;      // "props"
};

struct House {
  nlohmann::json Learning;                                  // "learning"
  std::string Mode;                                         // "mode"
  std::chrono::system_clock::time_point Time;               // "time", RFC 3339 text
};

struct HubMode {
  std::string Current;   // "current"
  std::string Previous;  // "prev"
};

struct Hub {
  HubMode Mode;  // "mode"
};

using ActionDevice = AnyMap;
using ActionRoom = AnyMap;

struct ShortcutAction {
  std::map<std::int64_t, ActionDevice> Device;  // "device": keys are decimal ids
  std::map<std::int64_t, ActionRoom> Room;      // "room"
};

struct Shortcut {
  std::int64_t ID = 0;    // "id"
  struct Client Client;   // "client"
  ShortcutAction Action;  // "action"
};

struct ModeAction {
  AnyMap Device;  // "device"
  AnyMap Room;    // "room"
};

struct Mode {
  std::string Id;     // "id"
  ModeAction Action;  // "action"
};

struct TimerAction {
  std::string Type;              // "Type"
  std::int64_t Shortcut = 0;     // "Shortcut"
  std::string Mode;              // "Mode"
  ShortcutAction Action;         // "Action"
};

struct Timer {
  TimerAction Action;    // "Action"
  struct Client Client;  // "client"
  bool Enabled = false;  // "enabled"
  AnyMap Time;           // "time"
  std::int64_t ID = 0;   // "id"
};

struct SentrelServices {
  AnyMap FireAlarm;  // "fireAlarm"
};

// The whole site. Cache edits name a list by its component name: "area", "room", "thing", "timer",
// "device", "shortcut".
struct Site {
  std::int64_t ID = 0;                // "id"
  std::vector<Device> Devices;        // "device"
  std::vector<Thing> Things;          // "thing"
  std::vector<Room> Rooms;            // "room"
  std::optional<struct House> House;  // "house"
  std::optional<struct Hub> Hub;      // "hub"
  std::vector<Area> Areas;            // "area"
  std::vector<Shortcut> Shortcuts;    // "shortcut"
  SentrelServices Services;           // "service"
  std::vector<Mode> Modes;            // "mode"
  std::vector<Timer> Timers;          // "timer"
  bool Problem = false;               // "problem"

  // Position of the first record of the component's list with this id, or -1 (also for a component
  // without a list, which is logged).
  int FindIndex(std::string_view component, std::int64_t id) const;
  // Removes the record by moving the last one into its place; errors when absent or unsupported.
  Error RemoveWithID(std::string_view component, std::int64_t id);

  void AddDevice(const Device& d);
  void AddThing(const Thing& t);
  void AddRoom(const Room& r);
  void AddArea(const Area& a);
  void AddShortcut(const Shortcut& s);
  void AddTimer(const Timer& t);

  void UpdateDevice(const Device& d);
  void UpdateThing(const Thing& t);
  void UpdateRoom(const Room& r);
  void UpdateArea(const Area& a);
  void UpdateShortcut(const Shortcut& s);
  void UpdateTimer(const Timer& t);
};

// Decoders from a parsed JSON value. On error `out` is unspecified and the error names the member.
Error Decode(const nlohmann::json& j, Device& out);
Error Decode(const nlohmann::json& j, Thing& out);
Error Decode(const nlohmann::json& j, Room& out);
Error Decode(const nlohmann::json& j, Area& out);
Error Decode(const nlohmann::json& j, House& out);
Error Decode(const nlohmann::json& j, Hub& out);
Error Decode(const nlohmann::json& j, Shortcut& out);
Error Decode(const nlohmann::json& j, Mode& out);
Error Decode(const nlohmann::json& j, Timer& out);
Error Decode(const nlohmann::json& j, SentrelServices& out);
Error Decode(const nlohmann::json& j, Site& out);
Error Decode(const nlohmann::json& j, std::vector<Device>& out);
Error Decode(const nlohmann::json& j, std::vector<Thing>& out);
Error Decode(const nlohmann::json& j, std::vector<Room>& out);
Error Decode(const nlohmann::json& j, std::vector<Area>& out);
Error Decode(const nlohmann::json& j, std::vector<Shortcut>& out);
Error Decode(const nlohmann::json& j, std::vector<Mode>& out);
Error Decode(const nlohmann::json& j, std::vector<Timer>& out);

}  // namespace vrelkit::primevrel
