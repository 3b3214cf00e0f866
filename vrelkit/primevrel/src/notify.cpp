// Notification reading and the cache maintenance applied from notifications.
#include "vrelkit/primevrel/notify.hpp"

#include <cmath>

#include <spdlog/spdlog.h>

#include "json_read.hpp"

namespace vrelkit::primevrel {

namespace internal {
// Unlike the scalar readers, the raw JSON reader used for "param" and "id" stores a null as it is.
// The typed getters decode "param" later, once the component name says which record it holds.
void read(const json& j, Notify& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("errors", o.Errors);
    f("cmd", o.Cmd);
    f("component", o.Component);
    f("param", o.ParamRaw);
    f("changes", o.ChangesRaw);
    f("success", o.Success);
    f("id", o.Id);
  });
}
}  // namespace internal

// A null value passes as a default notification without an error, because the record reader leaves
// its target alone on null; an array or a string fails.
Result<Notify> NotifyFromJson(const nlohmann::json& val) {
  Notify out;
  if (Error err = internal::decodeAs(val, out, "Notify")) return {{}, err};
  // The core's peers hold every number of an "any" member as a double.
  if (out.Id.is_number()) out.Id = out.Id.get<double>();
  return {std::move(out), {}};
}

Result<Notify> VrelToNotify(const Message& msg) {
  // The pointer test has to come first, since the type is read through it. A message without a
  // payload gets the same error as one of the wrong type.
  if (!msg.Payload || msg.Payload->Type != "evt.pd7.notify") return {{}, Error("wrong vrel msg type")};
  nlohmann::json val;
  if (Error err = msg.Payload->GetObjectValue(val)) return {{}, err};
  return NotifyFromJson(val);
}

namespace {
// A null or missing "param" carries no record, so it gives none rather than a zero record.
template <typename T>
std::optional<T> record(const Notify& n, const char* component) {
  if (n.Component != component || n.ParamRaw.is_null()) return std::nullopt;
  T out;
  // The decode error is dropped here, so a caller sees the same empty result for a bad record as
  // for another component.
  if (Decode(n.ParamRaw, out)) return std::nullopt;
  return out;
}

// The integer part of a numeric id; none for anything else or a number beyond the id range.
std::optional<std::int64_t> numericId(const nlohmann::json& id) {
  if (!id.is_number()) return std::nullopt;
  // Truncation goes toward zero: 12.9 gives 12 and -3.7 gives -3.
  double d = std::trunc(id.get<double>());
  // The bounds lie just inside the 64-bit range of about 9.223e18, as casting a double outside
  // that range is undefined. NaN passes both comparisons, so it needs the finite test.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}
}  // namespace

std::optional<Device> Notify::GetDevice() const { return record<Device>(*this, "device"); }
std::optional<Thing> Notify::GetThing() const { return record<Thing>(*this, "thing"); }
std::optional<Room> Notify::GetRoom() const { return record<Room>(*this, "room"); }
std::optional<Area> Notify::GetArea() const { return record<Area>(*this, "area"); }
std::optional<Shortcut> Notify::GetShortcut() const { return record<Shortcut>(*this, "shortcut"); }
std::optional<Timer> Notify::GetTimer() const { return record<Timer>(*this, "timer"); }

void ApplyNotify(Site& site, const Notify& n, bool appsSyncEnabled) {
  spdlog::trace("Command: {} & Component:{}", n.Cmd, n.Component);
  const std::string& c = n.Component;
  // With app sync off, timers and shortcuts stop here for every command, including "delete".
  if (!appsSyncEnabled && c != "area" && c != "device" && c != "thing" && c != "room") {
    spdlog::debug("Component skipped");
    return;
  }
  // An "add" for an id already cached keeps the cached record, so a repeated one changes nothing.
  if (n.Cmd == "add") {
    if (c == "area") {
      if (auto r = n.GetArea()) site.AddArea(*r);
    } else if (c == "room") {
      if (auto r = n.GetRoom()) site.AddRoom(*r);
    } else if (c == "thing") {
      if (auto r = n.GetThing()) site.AddThing(*r);
    } else if (c == "timer") {
      if (auto r = n.GetTimer()) site.AddTimer(*r);
    } else if (c == "device") {
      if (auto r = n.GetDevice()) site.AddDevice(*r);
    } else if (c == "shortcut" && appsSyncEnabled) {
      if (auto r = n.GetShortcut()) site.AddShortcut(*r);
    } else {
      spdlog::error("Unknown Component:{} cannot be added.", c);
    }
  } else if (n.Cmd == "edit") {
    // An "edit" replaces the whole record: a field missing from "param" loses its cached value. An
    // unknown id is appended.
    if (c == "area") {
      if (auto r = n.GetArea()) site.UpdateArea(*r);
    } else if (c == "room") {
      if (auto r = n.GetRoom()) site.UpdateRoom(*r);
    } else if (c == "thing") {
      if (auto r = n.GetThing()) site.UpdateThing(*r);
    } else if (c == "timer") {
      if (auto r = n.GetTimer()) site.UpdateTimer(*r);
    } else if (c == "device") {
      if (auto r = n.GetDevice()) site.UpdateDevice(*r);
    } else if (c == "shortcut") {
      if (auto r = n.GetShortcut()) site.UpdateShortcut(*r);
    } else {
      spdlog::error("Unknown component update occured. Report this as issue please");
    }
  } else if (n.Cmd == "delete") {
    // Deletion uses the notification's own id, not the one inside "param". An id that is not a
    // number ends the call without a log entry.
    auto id = numericId(n.Id);
    if (!id) return;
    if (Error err = site.RemoveWithID(c, *id)) {
      spdlog::error("{}", err.Text());
    } else {
      spdlog::info("{} with ID:{} is deleted", c, *id);
    }
  }
  // "set" and any other command change nothing.
}

}  // namespace vrelkit::primevrel
