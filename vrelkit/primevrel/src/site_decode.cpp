// Decoding of the site records. Member names are the core's JSON keys.
#include <chrono>
#include <string>

#include "json_read.hpp"
#include "vrelkit/rfc3339.hpp"
#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel::internal {

// Accepts only text, and a null keeps the earlier time. On a parse failure the target is not
// written either.
void read(const json& j, std::chrono::system_clock::time_point& out, Reader& r, std::string_view path) {
  if (r.failed() || j.is_null()) return;
  if (!j.is_string()) return r.fail(path, "RFC 3339 time text", j);
  // Taking a reference avoids copying the text and relies on the string check above, since the
  // library throws when the kind does not match.
  Result<ParsedTime> t = ParseRfc3339(j.get_ref<const std::string&>());
  if (t.err) return r.failText("cannot decode " + std::string(path) + ": not an RFC 3339 time");
  out = t.value.instant;
}

// The templates in json_read.hpp find these overloads through the Reader argument, whose namespace
// is this one. A reader for a new record type therefore belongs in this namespace too.
void read(const json& j, Vrel& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("adapter", o.Adapter);
    f("address", o.Address);
    f("group", o.Group);
  });
}
void read(const json& j, Client& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("name", o.Name);
    f("openStateType", o.OpenStateType);
  });
}
// The member names differ from the field names here: "addr" fills Addr and "intf" fills
// Interfaces. Renaming a field is harmless, but changing a quoted name changes what is read from
// the core.
void read(const json& j, Service& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("addr", o.Addr);
    f("enabled", o.Enabled);
    f("intf", o.Interfaces);
    f("props", o.Props);
  });
}
// Members are read in the order listed, and the first error turns the remaining calls into no-ops.
// Note that "services" fills the field Service and "thing" fills ThingID.
void read(const json& j, Device& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("vrel", o.Vrel);
    f("client", o.Client);
    f("functionality", o.Functionality);
    f("services", o.Service);
    f("id", o.ID);
    f("lrn", o.Lrn);
    f("model", o.Model);
    f("modelAlias", o.ModelAlias);
    f("param", o.Param);
    f("problem", o.Problem);
    f("room", o.Room);
    f("changes", o.Changes);
    f("thing", o.ThingID);
    f("type", o.Type);
  });
}
// Here "room" fills RoomID and "addr" fills Address.
void read(const json& j, Thing& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("id", o.ID);
    f("addr", o.Address);
    f("name", o.Name);
    f("devices", o.Devices);
    f("props", o.Props);
    f("room", o.RoomID);
  });
}
void read(const json& j, RoomHeating& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("desired", o.Desired);
    f("target", o.Target);
    f("thermostat", o.Thermostat);
    f("actuator", o.Actuator);
    f("power", o.Power);
  });
}
void read(const json& j, RoomParams& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("heating", o.Heating);
    f("lighting", o.Lighting);
    f("security", o.Security);
    f("sensors", o.Sensors);
    f("shading", o.Shading);
    f("triggers", o.Triggers);
  });
}
void read(const json& j, Room& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("alias", o.Alias);
    f("id", o.ID);
    f("param", o.Param);
    f("client", o.Client);
    f("type", o.Type);
    f("area", o.Area);
    f("outside", o.Outside);
  });
}
void read(const json& j, AreaProps& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("hNumber", o.HNumber);
    f("transNr", o.TransNr);
  });
}
// A wrong kind is reported with its path: an "id" sent as text gives "cannot decode Area.id:
// expected integer, got string".
void read(const json& j, Area& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("id", o.ID);
    f("name", o.Name);
    f("type", o.Type);
    f("props", o.Props);
  });
}
void read(const json& j, House& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("learning", o.Learning);
    f("mode", o.Mode);
    f("time", o.Time);
  });
}
// The key for Previous is the short form "prev".
void read(const json& j, HubMode& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("current", o.Current);
    f("prev", o.Previous);
  });
}
void read(const json& j, Hub& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) { f("mode", o.Mode); });
}
void read(const json& j, ShortcutAction& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("device", o.Device);
    f("room", o.Room);
  });
}
void read(const json& j, Shortcut& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("id", o.ID);
    f("client", o.Client);
    f("action", o.Action);
  });
}
// Has the same members as the shortcut action but stays a separate type, so a change to one must
// be repeated in the other if both are to follow.
void read(const json& j, ModeAction& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("device", o.Device);
    f("room", o.Room);
  });
}
void read(const json& j, Mode& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("id", o.Id);
    f("action", o.Action);
  });
}
// These keys start with a capital letter. An exact match is tried first, then one without regard
// to case, so "type" is accepted as well.
void read(const json& j, TimerAction& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("Type", o.Type);
    f("Shortcut", o.Shortcut);
    f("Mode", o.Mode);
    f("Action", o.Action);
  });
}
// Only "Action" is capitalised among these keys; the others are lower case.
void read(const json& j, Timer& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("Action", o.Action);
    f("client", o.Client);
    f("enabled", o.Enabled);
    f("time", o.Time);
    f("id", o.ID);
  });
}
// Only the fire alarm member is kept; other services in the object are ignored.
void read(const json& j, SentrelServices& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) { f("fireAlarm", o.FireAlarm); });
}
// The list keys are singular, matching the component names used in notifications. A missing or
// null list keeps what the site already holds, while a list that is present replaces the old one
// completely.
void read(const json& j, Site& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("id", o.ID);
    f("device", o.Devices);
    f("thing", o.Things);
    f("room", o.Rooms);
    f("house", o.House);
    f("hub", o.Hub);
    f("area", o.Areas);
    f("shortcut", o.Shortcuts);
    f("service", o.Services);
    f("mode", o.Modes);
    f("timer", o.Timers);
    f("problem", o.Problem);
  });
}

}  // namespace vrelkit::primevrel::internal

namespace vrelkit::primevrel {

using internal::decodeAs;

// The name passed on serves only as the start of the path in error texts. On failure the target
// may be partly filled, because members read before the error stay written, so callers should
// discard it.
Error Decode(const nlohmann::json& j, Device& out) { return decodeAs(j, out, "Device"); }
Error Decode(const nlohmann::json& j, Thing& out) { return decodeAs(j, out, "Thing"); }
Error Decode(const nlohmann::json& j, Room& out) { return decodeAs(j, out, "Room"); }
Error Decode(const nlohmann::json& j, Area& out) { return decodeAs(j, out, "Area"); }
Error Decode(const nlohmann::json& j, House& out) { return decodeAs(j, out, "House"); }
Error Decode(const nlohmann::json& j, Hub& out) { return decodeAs(j, out, "Hub"); }
Error Decode(const nlohmann::json& j, Shortcut& out) { return decodeAs(j, out, "Shortcut"); }
Error Decode(const nlohmann::json& j, Mode& out) { return decodeAs(j, out, "Mode"); }
Error Decode(const nlohmann::json& j, Timer& out) { return decodeAs(j, out, "Timer"); }
Error Decode(const nlohmann::json& j, SentrelServices& out) { return decodeAs(j, out, "SentrelServices"); }
// Decoding into a site that already holds data merges at the top level: members missing from the
// JSON keep their old values. Start from a fresh object to get only what the JSON contains.
Error Decode(const nlohmann::json& j, Site& out) { return decodeAs(j, out, "Site"); }
// The list overloads expect the array itself, and a null succeeds without changing the list. Paths
// carry the element index: a text id in the second device is reported at "device[1].id".
Error Decode(const nlohmann::json& j, std::vector<Device>& out) { return decodeAs(j, out, "device"); }
Error Decode(const nlohmann::json& j, std::vector<Thing>& out) { return decodeAs(j, out, "thing"); }
Error Decode(const nlohmann::json& j, std::vector<Room>& out) { return decodeAs(j, out, "room"); }
Error Decode(const nlohmann::json& j, std::vector<Area>& out) { return decodeAs(j, out, "area"); }
Error Decode(const nlohmann::json& j, std::vector<Shortcut>& out) { return decodeAs(j, out, "shortcut"); }
Error Decode(const nlohmann::json& j, std::vector<Mode>& out) { return decodeAs(j, out, "mode"); }
Error Decode(const nlohmann::json& j, std::vector<Timer>& out) { return decodeAs(j, out, "timer"); }

}  // namespace vrelkit::primevrel
