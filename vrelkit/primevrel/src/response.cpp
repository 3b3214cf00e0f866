// Request writing, response reading and the response getters.
#include "vrelkit/primevrel/response.hpp"

#include "json_read.hpp"
#include "vrelkit/json_fields.hpp"

namespace vrelkit::primevrel {

void WriteJson(JsonWriter& w, const RequestParam& p) {
  WriteObject(w, OmitEmpty("id", p.Id), OmitEmpty("components", p.Components));
}

// The id of the request is written as "requestId", while the response reader asks for "RequestID";
// the reader's fallback to a match without regard to case accepts both spellings.
void WriteJson(JsonWriter& w, const Request& r) {
  WriteObject(w, Field("cmd", r.Cmd), Field("component", r.Component), OmitEmpty("param", r.Param),
              OmitEmpty("requestId", r.RequestID), OmitEmpty("id", r.Id));
}

namespace internal {
void read(const json& j, Response& o, Reader& r, std::string_view p) {
  readRecord(j, r, p, [&](auto&& f) {
    f("errors", o.Errors);
    f("cmd", o.Cmd);
    // Each component stays raw JSON under its name until a getter asks for it, so one malformed
    // component does not fail the whole response.
    f("param", o.ParamRaw);
    f("RequestID", o.RequestID);
    f("success", o.Success);
    f("id", o.Id);
  });
}
}  // namespace internal

Result<Response> ResponseFromJson(const nlohmann::json& val) {
  Response out;
  if (Error err = internal::decodeAs(val, out, "Response")) return {{}, err};
  return {std::move(out), {}};
}

// The type is checked before the payload is parsed, so other messages cost no decoding.
Result<Response> VrelToResponse(const VrelMessage& msg) {
  if (msg.Type != "evt.pd7.response") return {{}, Error("wrong vrel msg type")};
  nlohmann::json val;
  if (Error err = msg.GetObjectValue(val)) return {{}, err};
  return ResponseFromJson(val);
}

namespace {
// A missing component or any decoding error gives the zero value: the caller cannot tell them apart.
template <typename T>
T component(const Response& r, const char* name) {
  T out{};
  // This lookup is exact, unlike the reader's member matching: a component sent as "Device" is not
  // found under "device".
  auto it = r.ParamRaw.find(name);
  if (it == r.ParamRaw.end()) return out;
  // A fresh value is returned because a failed list decode leaves the earlier elements in place.
  // If the second of three devices is bad, out holds one, yet the caller gets an empty list.
  if (Decode(it->second, out)) return T{};
  return out;
}
}  // namespace

std::vector<Device> Response::GetDevices() const { return component<std::vector<Device>>(*this, "device"); }
std::vector<Thing> Response::GetThings() const { return component<std::vector<Thing>>(*this, "thing"); }
std::vector<Room> Response::GetRooms() const { return component<std::vector<Room>>(*this, "room"); }
std::vector<Area> Response::GetAreas() const { return component<std::vector<Area>>(*this, "area"); }
std::vector<Shortcut> Response::GetShortcuts() const { return component<std::vector<Shortcut>>(*this, "shortcut"); }
std::vector<Mode> Response::GetModes() const { return component<std::vector<Mode>>(*this, "mode"); }
std::vector<Timer> Response::GetTimers() const { return component<std::vector<Timer>>(*this, "timer"); }

std::optional<House> Response::GetHouse() const {
  auto it = ParamRaw.find("house");
  // Decoding a null succeeds without touching the target, so without this test a null house would
  // come back as a default record instead of none.
  if (it == ParamRaw.end() || it->second.is_null()) return std::nullopt;
  House h;
  if (Decode(it->second, h)) return std::nullopt;
  return h;
}

AnyMap Response::GetSentrelServices() const { return component<SentrelServices>(*this, "service").FireAlarm; }

// Builds the cache from one full response. A component that is missing or fails to decode leaves
// its part empty while the others are still filled, and no error is reported. The site's ID, Hub
// and Problem are not set here.
Site SiteFromResponse(const Response& r) {
  Site s;
  s.Devices = r.GetDevices();
  s.Things = r.GetThings();
  s.Rooms = r.GetRooms();
  s.Areas = r.GetAreas();
  s.House = r.GetHouse();
  s.Shortcuts = r.GetShortcuts();
  s.Modes = r.GetModes();
  s.Timers = r.GetTimers();
  s.Services.FireAlarm = r.GetSentrelServices();
  return s;
}

}  // namespace vrelkit::primevrel
