/*
 * Turns the company's order text into a WeltoCommand and writes orders, answers and sensor reports
 * as JSON. Decoding parses the whole body first, then checks each member's kind before reading it,
 * and the first member that fails ends it with an error naming its key. Writing goes through
 * WriteJson overloads that name each key explicitly, so the members' own names never reach the
 * JSON. No state is kept between calls.
 */
#include "dudevazar/welto.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>
#include <vrelkit/json_fields.hpp>
#include <vrelkit/rfc3339.hpp>

#include "dudevazar/dudevazar.hpp"
#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

// A report value: the number text of toNumber, passed through as a JSON number.
struct NumberText {
  double v;
};

// The wrapper type selects this overload for a report's value, where a bare double would be
// written by the writer's own rule: 3 goes out as 3.0000, not 3.
void WriteJson(vrelkit::JsonWriter& w, const NumberText& n) {
  if (!std::isfinite(n.v)) {
    w.Double(n.v);  // records the writer's error: the message cannot be encoded
    return;
  }
  w.Raw(toNumber(n.v));
}

using json = nlohmann::json;

// The kind of a JSON value as the order errors name it.
const char* kindOf(const json& v) {
  // The default covers the library's three number types: signed, unsigned and floating.
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

vrelkit::Error wrongKind(std::string_view key, const json& v, std::string_view want) {
  return vrelkit::Error::Format("order: \"{}\" is a {}, not a {}", key, kindOf(v), want);
}

// A text member; null or absent leaves `out` as it is.
vrelkit::Error readText(const json& obj, const char* key, std::string& out) {
  // Leaving on null or a wrong kind comes before get, which throws on a value that is not a
  // string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongKind(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

vrelkit::Error readParams(const json& p, WeltoCmdParams& out) {
  if (auto it = p.find("AssetId"); it != p.end() && !it->is_null()) {
    // Must come before the is_number_integer test, which is true for unsigned values too. The
    // parser stores non-negative whole numbers as unsigned, so 9223372036854775808 arrives here
    // and is refused; the cast would turn it negative.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return vrelkit::Error::Format("order: \"AssetId\" {} is beyond 64 bits", it->get<uint64_t>());
      out.AssetID = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      out.AssetID = it->get<int64_t>();
    } else {
      // 1.5, 1e3 and numbers beyond 64 bits come here as floats: none is a whole number to the company.
      return it->is_number() ? vrelkit::Error::Format("order: \"AssetId\" {} is not a whole number", it->dump())
                             : wrongKind("AssetId", *it, "number");
    }
  }
  if (auto it = p.find("TimeStamp"); it != p.end() && !it->is_null()) {
    if (!it->is_string()) return wrongKind("TimeStamp", *it, "string");
    auto t = vrelkit::ParseRfc3339(it->get_ref<const std::string&>());
    if (t.err) return vrelkit::Error::Format("order: \"TimeStamp\": {}", t.err.Text());
    // Instant and offset are kept apart: "2021-09-01T14:05:03+02:00" gives the instant 12:05:03
    // UTC and an offset of 7200 s, from which WriteJson can restore the order's own clock time.
    out.Timestamp = t.value.instant;
    out.TimestampOffset = t.value.offset;
  }
  return {};
}

}  // namespace

std::string WithoutSecret(std::string text, std::string_view secret) {
  // An empty text is found at every position, so the loop below would insert stars without end.
  if (secret.empty()) return text;
  // The search resumes behind the three stars just written. With the secret "*", starting again at
  // the same place would match the replacement itself and never finish.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

vrelkit::Result<std::optional<WeltoCommand>> DecodeWeltoCommand(std::string_view body) {
  vrelkit::Result<std::optional<WeltoCommand>> r;
  // No exceptions: a parse failure gives a discarded value.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) {
    r.err = vrelkit::Error("order: not JSON");
    return r;
  }
  // Success without a command: the optional stays empty and so does the error, so callers must
  // test both.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    r.err = vrelkit::Error::Format("order: a {}, not an object", kindOf(doc));
    return r;
  }
  // Filled locally and moved into the result only at the end, so a failure halfway never hands out
  // a partly read order.
  WeltoCommand c;
  if ((r.err = readText(doc, "CommandName", c.CommandName))) return r;
  if (auto it = doc.find("Parameters"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      r.err = wrongKind("Parameters", *it, "object");
      return r;
    }
    if ((r.err = readParams(*it, c.Parameters))) return r;
  }
  if ((r.err = readText(doc, "RequestId", c.RequestID))) return r;
  if ((r.err = readText(doc, "ClassName", c.ClassName))) return r;
  r.value = std::move(c);
  return r;
}

void WriteJson(vrelkit::JsonWriter& w, const WeltoCmdParams& p) {
  using vrelkit::Field;
  const std::string timestamp = timeutil::FormatRfc3339(p.Timestamp, p.TimestampOffset, timeutil::Fraction::Nanos);
  vrelkit::WriteObject(w, Field("AssetId", p.AssetID), Field("TimeStamp", timestamp));
}

void WriteJson(vrelkit::JsonWriter& w, const WeltoCommand& c) {
  using vrelkit::Field;
  vrelkit::WriteObject(w, Field("CommandName", c.CommandName), Field("Parameters", c.Parameters),
                       Field("RequestId", c.RequestID), Field("ClassName", c.ClassName));
}

void WriteJson(vrelkit::JsonWriter& w, const WeltoResponse& r) {
  using vrelkit::Field;
  vrelkit::WriteObject(w, Field("DeviceId", r.DeviceID), Field("RequestId", r.RequestID), Field("State", r.State),
                       Field("ErrorMessage", r.ErrorMessage), Field("ClassName", r.ClassName));
}

void WriteJson(vrelkit::JsonWriter& w, const WeltoSensorMessage& m) {
  using vrelkit::Field;
  const NumberText value{m.Value};
  const std::string timestamp = timeutil::FormatRfc3339(m.Timestamp, m.TimestampZone, timeutil::Fraction::Nanos);
  vrelkit::WriteObject(w, Field("Unit", m.Unit), Field("Type", m.Type), Field("SensorId", m.SensorID),
                       Field("DeviceId", m.DeviceID), Field("Value", value), Field("TimeStamp", timestamp),
                       Field("ClassName", m.ClassName));
}

}  // namespace quelvar::dudevazar
