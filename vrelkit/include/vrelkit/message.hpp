// The message envelope of the hub's bus.
//
// Every message on the bus is one JSON object, the envelope, carried as the whole MQTT payload of a
// "pt:j1" topic. `VrelMessage` is its in-memory form:
//
//   auto msg = vrelkit::NewBoolMessage("cmd.binary.set", "out_bin_switch", true);
//   msg.Source = "quelvar-app";
//   vrelkit::Result<std::string> json = msg.SerializeToJson();
//   // {"type":"cmd.binary.set","serv":"out_bin_switch","val_t":"bool","val":true,"tags":null,
//   //  "props":null,"ver":"1","corid":"","src":"quelvar-app","ctime":"…","uid":"…"}
//
//   vrelkit::Result<vrelkit::VrelMessage> in = vrelkit::NewMessageFromBytes(payload);
//
// Decoding looks the keys up directly in the received bytes and resolves string escapes. "ver" and
// "tags" are not read. An "object" value is not parsed: `ValueObj` is a view of its bytes inside the
// received payload (kept alive by `Payload`, so copies of the message stay valid), decoded on demand by
// `GetObjectValue` and written back verbatim by `SerializeToJson`.
//
// NewMessageFromBytes gives one of: a message and no error; a message and an error (a lookup or a
// conversion failed, the message is partly filled); no message (`value` empty) and an error (the input
// is not well-formed JSON, or walking the "val" map or array or the "props" object failed).
// Well-formed means the structure holds as far as decoding walks it: input that is empty, cut short,
// unbalanced, invalid UTF-8, has a member without its value or anything after the closing brace gives no
// message. Values that are not read ("ver", "tags", unknown keys, the inside of an "object" value) are
// skipped by their brackets only. A scalar that does not convert is a conversion failure, not a
// structural one. Integers ("int" and integer map and array members) are an optional minus sign and
// decimal digits; leading zeros are accepted.
//
// Thread-safety: a message is a plain value. A received message is shared read-only between receivers;
// all const members may be called concurrently. Decoding keeps one reusable buffer and parser per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vrelkit/error.hpp"
#include "vrelkit/json_writer.hpp"

namespace vrelkit {

using IntMap = std::map<std::string, int64_t>;
using StrMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;
using FloatMap = std::map<std::string, double>;
using IntArray = std::vector<int64_t>;
using StrArray = std::vector<std::string>;
using BoolArray = std::vector<bool>;
using FloatArray = std::vector<double>;

using Props = std::map<std::string, std::string>;
using Tags = std::vector<std::string>;

// One JSON value, written verbatim (made by JsonWriter or ToJson; the producer vouches for it).
struct RawJson {
  std::string json;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// The dynamically typed "val" of an envelope. std::monostate is the absent value (written as null).
// An "object" value built here is a RawJson (a record's own JSON) or an nlohmann::json.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool, IntMap, StrMap, BoolMap,
                           FloatMap, IntArray, StrArray, BoolArray, FloatArray, RawJson, nlohmann::json>;

struct VrelMessage {
  std::string Type;       // "type"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  ::vrelkit::Value Value;  // "val"
  // The raw JSON of a received "object" value, a view into *Payload. For a JSON string it is the
  // content between the quotes, escapes left as they are (ValueObjIsString is then set, so that the
  // quotes are put back when the message is written or decoded).
  std::string_view ValueObj;
  std::optional<::vrelkit::Tags> Tags;         // "tags", null when absent
  std::optional<Props> Properties;             // "props", null when absent
  std::string Version;                          // "ver"
  std::string CorrelationID;                    // "corid", always written
  std::string ResponseToTopic;                  // "resp_to", left out when empty
  std::string Source;                           // "src", left out when empty
  std::string CreationTime;                     // "ctime"
  std::string UID;                              // "uid"
  std::string Topic;                            // "topic", left out when empty

  // Keeps the bytes that ValueObj points into alive: the shared received payload, or a copy of just
  // the "object" value when the message was decoded from a string_view.
  std::shared_ptr<const std::string> Payload;
  bool ValueObjIsString = false;

  // The envelope as JSON: keys in the order above, no whitespace. A received "object" envelope is
  // written back with its "val" exactly as it arrived. Fails (and gives no bytes) when Value holds a
  // NaN or an infinity.
  Result<std::string> SerializeToJson() const;

  // Typed getters: succeed only when Value holds exactly that kind, else the zero value and
  // "wrong value type. expected <int64|string|bool|float64>, got <the value held>".
  Result<int64_t> GetIntValue() const;
  Result<std::string> GetStringValue() const;
  Result<bool> GetBoolValue() const;
  Result<double> GetFloatValue() const;

  // Decodes ValueObj into `target`; returns the reader's error.
  Error GetObjectValue(nlohmann::json& target) const;
  // Decodes ValueObj into any type nlohmann can read (from_json); returns the reader's error.
  template <typename T>
  Error GetObjectValue(T& target) const {
    nlohmann::json j;
    if (Error err = GetObjectValue(j)) return err;
    try {
      j.get_to(target);
    } catch (const nlohmann::json::exception& e) {
      return Error(e.what());
    }
    return {};
  }
};

// Builds an outgoing message: Version "1", CreationTime now (local time), UID a new UUID v4, and
// CorrelationID the request's UID when a request is given.
VrelMessage NewMessage(std::string type, std::string service, std::string valueType, ::vrelkit::Value value,
                       std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                       const VrelMessage* request = nullptr);

VrelMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                             const VrelMessage* request = nullptr);
VrelMessage NewBoolMessage(std::string type, std::string service, bool value,
                           std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                           const VrelMessage* request = nullptr);
VrelMessage NewFloatMessage(std::string type, std::string service, double value,
                            std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                            const VrelMessage* request = nullptr);
VrelMessage NewStrMapMessage(std::string type, std::string service, StrMap value,
                             std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                             const VrelMessage* request = nullptr);
// "object" messages: a record's own JSON, an nlohmann::json, or any record with WriteJson (json_writer.hpp).
VrelMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                             const VrelMessage* request = nullptr);
VrelMessage NewObjectMessage(std::string type, std::string service, nlohmann::json value,
                             std::optional<Props> props = std::nullopt, std::optional<Tags> tags = std::nullopt,
                             const VrelMessage* request = nullptr);
// Fails only when the record cannot be written (a non-finite float).
template <JsonWritable T>
Result<VrelMessage> NewObjectMessage(std::string type, std::string service, const T& value,
                                     std::optional<Props> props = std::nullopt,
                                     std::optional<Tags> tags = std::nullopt, const VrelMessage* request = nullptr) {
  Result<std::string> json = ToJson(value);
  if (json.err) return {{}, json.err};
  return {NewObjectMessage(std::move(type), std::move(service), RawJson{std::move(json.value)}, std::move(props),
                           std::move(tags), request),
          {}};
}

// Decodes an envelope. Copies the bytes of an "object" value once into a shared buffer for ValueObj.
// Input that is not even structurally JSON (unbalanced brackets, an unclosed string, invalid UTF-8)
// fails every look-up: an empty message and the reader's error. Of a repeated top-level key the first
// occurrence counts; of a repeated map member the last.
Result<std::optional<VrelMessage>> NewMessageFromBytes(std::string_view bytes);
// Decodes an envelope whose bytes are already shared (e.g. the received MQTT payload); ValueObj then
// points into *bytes, nothing is copied for it. A null pointer decodes as empty input.
Result<std::optional<VrelMessage>> NewMessageFromBytes(std::shared_ptr<const std::string> bytes);

// The creation-time layout: 2021-10-05T14:03:07.25+02:00 — local wall time of `t` at `utcOffset`,
// milliseconds truncated with trailing zeros dropped (no dot when zero), "Z" for a zero offset.
std::string FormatCreationTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);
// The current local time in that layout.
std::string CurrentCreationTime();

}  // namespace vrelkit
