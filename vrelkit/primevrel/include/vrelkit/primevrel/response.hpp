// The core service's "pd7" request and response values.
//
// A request travels as the "val" of a "cmd.pd7.request" envelope and asks for some components of the
// site ("device", "thing", ...); the answer is the "val" of an "evt.pd7.response" envelope whose
// "param" holds each component's records. The answer's components are kept as JSON and decoded on
// demand by the getters: a component that is missing or holds anything undecodable (a wrong kind in any
// element) gives an empty list or no record, without error — the whole list is lost, not only the
// faulty element.
//
//   vrelkit::Result<Response> r = VrelToResponse(envelope);
//   if (!r.err) for (const Device& d : r.value.GetDevices()) use(d);
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrelkit/error.hpp"
#include "vrelkit/json_writer.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/primevrel/site.hpp"

namespace vrelkit::primevrel {

struct RequestParam {
  std::int64_t Id = 0;                  // "id", left out when 0
  std::vector<std::string> Components;  // "components", left out when empty
};

// Written with members in this order: "cmd", "component" (null when absent), then "param",
// "requestId" and "id", each left out when absent.
struct Request {
  std::string Cmd;
  std::optional<nlohmann::json> Component;
  std::optional<RequestParam> Param;
  std::optional<nlohmann::json> RequestID;
  std::optional<nlohmann::json> Id;
};
void WriteJson(JsonWriter& w, const RequestParam& p);
void WriteJson(JsonWriter& w, const Request& r);

struct Response {
  nlohmann::json Errors;                          // "errors"
  std::string Cmd;                                // "cmd"
  std::map<std::string, nlohmann::json> ParamRaw;  // "param": component name to its JSON
  nlohmann::json RequestID;                       // "RequestID" (so "requestId" fills it); unread
  bool Success = false;                           // "success"
  nlohmann::json Id;                              // "id"

  std::vector<Device> GetDevices() const;
  std::vector<Thing> GetThings() const;
  std::vector<Room> GetRooms() const;
  std::vector<Area> GetAreas() const;
  std::vector<Shortcut> GetShortcuts() const;
  std::vector<Mode> GetModes() const;
  std::vector<Timer> GetTimers() const;
  std::optional<House> GetHouse() const;
  AnyMap GetSentrelServices() const;  // the fire-alarm map
};

// Decodes a response value; on error there is no response.
Result<Response> ResponseFromJson(const nlohmann::json& val);
// Reads the "val" of an "evt.pd7.response" envelope; "wrong vrel msg type" for any other type.
Result<Response> VrelToResponse(const VrelMessage& msg);
// A new site from the answer's components; ID, Hub and Problem stay unset.
Site SiteFromResponse(const Response& r);

}  // namespace vrelkit::primevrel
