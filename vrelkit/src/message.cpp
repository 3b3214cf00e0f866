/*
 * Creates message envelopes, writes them as JSON and gives typed access to their values. The typed
 * constructors pass through NewMessage, which stamps the version, creation time and a new UID.
 * SerializeToJson feeds the members to a JsonWriter in a fixed order. A value lives in the Value
 * variant, except for a decoded object, which stays as raw JSON text in ValueObj while Value is
 * empty; both the writer and GetObjectValue handle that text, including the case where it is the
 * inside of a JSON string.
 */
#include "vrelkit/message.hpp"

#include <ctime>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "vrelkit/uuid.hpp"

namespace vrelkit {
namespace {

// Joins several lambdas into one visitor for std::visit. Overload resolution prefers a lambda
// naming the exact type to the generic auto one, which therefore serves as the fallback.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

void writeValue(JsonWriter& w, const VrelMessage& m) {
  std::visit(overloaded{
                 [&](const std::monostate&) {
                   // An empty ValueObj can still be a value: with ValueObjIsString set it is the
                   // JSON string "". Without the flag, empty means there is nothing to write, and
                   // null is used.
                   if (m.ValueType == "object" && (!m.ValueObj.empty() || m.ValueObjIsString)) {
                     if (m.ValueObjIsString) {
                       // ValueObj holds the string's content with its escapes still in place and
                       // the outer quotes removed. Putting the quotes back and writing it raw
                       // restores the JSON; String would escape the backslashes a second time.
                       std::string quoted;
                       quoted.reserve(m.ValueObj.size() + 2);
                       quoted += '"';
                       quoted += m.ValueObj;
                       quoted += '"';
                       w.Raw(quoted);
                     } else {
                       w.Raw(m.ValueObj);
                     }
                   } else {
                     w.Null();
                   }
                 },
                 [&](const RawJson& r) { w.Raw(r.json); },
                 [&](const nlohmann::json& j) { w.Json(j); },
                 [&](const auto& v) { w.Value(v); },
             },
             m.Value);
}

// The value as the getters' error text shows it: text as itself, numbers in decimal.
std::string plain(const Value& v) {
  const auto item = [](const auto& x) -> std::string {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return x;
    } else {
      return fmt::format("{}", x);
    }
  };
  return std::visit(overloaded{
                        [](const std::monostate&) -> std::string { return "<nil>"; },
                        [](const RawJson& r) { return r.json; },
                        [](const nlohmann::json& j) { return j.dump(); },
                        [&](const BoolArray& xs) {
                          std::string out = "[";
                          // The cast hands item a plain bool, whatever type the element access
                          // yields, so elements print as true or false.
                          for (size_t i = 0; i < xs.size(); ++i) out += (i ? " " : "") + item(bool(xs[i]));
                          return out + "]";
                        },
                        [&]<typename T>(const std::vector<T>& xs) {
                          // Elements are separated by spaces, as in [1 2 3].
                          std::string out = "[";
                          for (size_t i = 0; i < xs.size(); ++i) out += (i ? " " : "") + item(xs[i]);
                          return out + "]";
                        },
                        [&]<typename T>(const std::map<std::string, T>& m) {
                          // A map with a=1 and b=2 prints as map[a:1 b:2]; std::map yields the
                          // keys in sorted order.
                          std::string out = "map[";
                          bool first = true;
                          for (const auto& [k, x] : m) {
                            out += (first ? "" : " ") + k + ":" + item(x);
                            first = false;
                          }
                          return out + "]";
                        },
                        [&](const auto& x) { return item(x); },
                    },
                    v);
}

// Succeeds when the variant holds exactly T; nothing is converted, so an int64 read as a double is
// an error. GetIntValue on the text abc gives 0 with "wrong value type. expected int64, got abc".
template <typename T>
Result<T> typed(const Value& v, const char* expected) {
  if (const T* x = std::get_if<T>(&v)) return {*x, {}};
  return {T{}, Error::Format("wrong value type. expected {}, got {}", expected, plain(v))};
}

}  // namespace

Result<std::string> VrelMessage::SerializeToJson() const {
  // The fixed members take about 200 bytes; one allocation covers most envelopes.
  JsonWriter w(256 + Type.size() + Service.size() + ResponseToTopic.size() + Topic.size() + ValueObj.size());
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("serv");
  w.String(Service);
  w.Key("val_t");
  w.String(ValueType);
  w.Key("val");
  writeValue(w, *this);
  w.Key("tags");
  // Absent tags and props are written as null, whereas resp_to, src and topic are left out when
  // empty.
  if (Tags) {
    w.Value(*Tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (Properties) {
    w.Value(*Properties);
  } else {
    w.Null();
  }
  w.Key("ver");
  w.String(Version);
  w.Key("corid");
  w.String(CorrelationID);
  if (!ResponseToTopic.empty()) {
    w.Key("resp_to");
    w.String(ResponseToTopic);
  }
  if (!Source.empty()) {
    w.Key("src");
    w.String(Source);
  }
  w.Key("ctime");
  w.String(CreationTime);
  w.Key("uid");
  w.String(UID);
  if (!Topic.empty()) {
    w.Key("topic");
    w.String(Topic);
  }
  w.EndObject();
  // An error noted while writing, such as a NaN inside a nlohmann::json value, surfaces here and
  // no text is returned.
  return std::move(w).Finish();
}

Result<int64_t> VrelMessage::GetIntValue() const { return typed<int64_t>(Value, "int64"); }
Result<std::string> VrelMessage::GetStringValue() const { return typed<std::string>(Value, "string"); }
Result<bool> VrelMessage::GetBoolValue() const { return typed<bool>(Value, "bool"); }
Result<double> VrelMessage::GetFloatValue() const { return typed<double>(Value, "float64"); }

// Parses the raw text in ValueObj, not Value. The parser throws on malformed or empty text; that
// becomes the returned error, and target keeps its old content because the assignment is not
// reached.
Error VrelMessage::GetObjectValue(nlohmann::json& target) const {
  try {
    if (ValueObjIsString) {
      std::string quoted;
      quoted.reserve(ValueObj.size() + 2);
      quoted += '"';
      quoted += ValueObj;
      quoted += '"';
      target = nlohmann::json::parse(quoted);
    } else {
      target = nlohmann::json::parse(ValueObj);
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return {};
}

// Common end of the typed constructors. valueType is stored as given, without a check against
// value, so the two must agree: a receiver chooses how to read "val" from it.
VrelMessage NewMessage(std::string type, std::string service, std::string valueType, ::vrelkit::Value value,
                       std::optional<Props> props, std::optional<Tags> tags, const VrelMessage* request) {
  VrelMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = "1";
  m.CreationTime = CurrentCreationTime();
  m.UID = NewUUID();
  // A reply carries the UID of its request, which lets the two be matched. Without a request there
  // is no correlation to set.
  if (request) m.CorrelationID = request->UID;
  return m;
}

VrelMessage NewStringMessage(std::string type, std::string service, std::string value, std::optional<Props> props,
                             std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", std::move(value), std::move(props),
                    std::move(tags), request);
}

VrelMessage NewBoolMessage(std::string type, std::string service, bool value, std::optional<Props> props,
                           std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "bool", value, std::move(props), std::move(tags), request);
}

VrelMessage NewFloatMessage(std::string type, std::string service, double value, std::optional<Props> props,
                            std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "float", value, std::move(props), std::move(tags), request);
}

VrelMessage NewStrMapMessage(std::string type, std::string service, StrMap value, std::optional<Props> props,
                             std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "str_map", std::move(value), std::move(props),
                    std::move(tags), request);
}

// The text is written to the envelope as it stands, so it must already be valid JSON.
VrelMessage NewObjectMessage(std::string type, std::string service, RawJson value, std::optional<Props> props,
                             std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "object", std::move(value), std::move(props),
                    std::move(tags), request);
}

// This overload keeps the parsed tree, which is walked and written afresh on serialization.
VrelMessage NewObjectMessage(std::string type, std::string service, nlohmann::json value, std::optional<Props> props,
                             std::optional<Tags> tags, const VrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "object", std::move(value), std::move(props),
                    std::move(tags), request);
}

// Gives t as local date and time at utcOffset, with the fraction and the offset at the end, such
// as 2024-03-01T09:05:00.05+02:00.
std::string FormatCreationTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // floor rounds down even before 1970, where a plain cast would round towards zero. With the same
  // rounding for the day, the time of day is never negative.
  const auto local = floor<milliseconds>(t) + utcOffset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto ms = static_cast<int>(hms.subseconds().count());
  if (ms != 0) {
    // ms is 1 to 999 here, so a nonzero digit is sure to stop the trimming: 50 becomes 050 and
    // then ".05".
    char frac[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                    static_cast<char>('0' + ms % 10), 0};
    int n = 3;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, static_cast<size_t>(n));
  }
  if (utcOffset == seconds{0}) {
    out += 'Z';
  } else {
    // The sign is taken off first, or both the hours and the minutes would carry it: -12600
    // seconds is 210 minutes and prints as -03:30.
    const auto mins = duration_cast<minutes>(utcOffset < seconds{0} ? -utcOffset : utcOffset).count();
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", utcOffset < seconds{0} ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

std::string CurrentCreationTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills our own tm instead of a buffer shared between threads. tm_gmtoff is the
  // offset in force at that moment, summer time included.
  localtime_r(&secs, &tm);
  return FormatCreationTime(now, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace vrelkit
