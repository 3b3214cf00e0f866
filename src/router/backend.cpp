// Registration with the maker's backend: the records and the two sending operations of the router.
#include "router/backend.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/json_fields.hpp>

#include "dudevazar/config.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {

// What is sent when a setting is not a number.
constexpr double kFallbackMaxFlex = 0.005;
// Two hours, in the unit the record carries; the setting itself is in hours.
constexpr int64_t kFallbackRestSeconds = 7200;
constexpr int64_t kFallbackDurationSeconds = 10800;

// A whole number of hours as seconds; nothing when the text is not a whole number or the seconds do
// not fit in 64 bits.
std::optional<int64_t> hoursAsSeconds(const std::string& text) {
  int64_t hours = 0;
  // A default-constructed `errc` means success, so each parse failure ends here and the caller
  // picks its own fallback.
  if (dudevazar::ParseWholeNumber(text, hours) != std::errc()) return std::nullopt;
  int64_t seconds = 0;
  // The checked multiplication avoids signed overflow, which would be undefined behaviour. "2"
  // gives 7200, while an hour count above about 2.5e15 yields nothing.
  if (__builtin_mul_overflow(hours, int64_t{3600}, &seconds)) return std::nullopt;
  return seconds;
}

// The parser's message without the excerpt of the input it may quote.
std::string withoutExcerpt(std::string_view what) {
  if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception")) {
    what.remove_prefix(p + 2);
  }
  // Everything from this marker on is cut, because the text after it is copied from the input and
  // may contain part of the key.
  if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
  return std::string(what);
}

// The text as an error quotes it: at most 64 bytes (cut before a character, not inside one), so a
// huge value does not make a huge log line or reply.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return fmt::format("\"{}\"", text);
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back until it stands on a
  // character's first byte. With a three-byte character at bytes 63 to 65, it moves from 64 to 63
  // and the whole character is left out.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("\"{}\"...", text.substr(0, cut));
}

}  // namespace

void WriteJson(vrelkit::JsonWriter& w, const Event& e) {
  using vrelkit::Field;
  using vrelkit::OmitEmpty;
  vrelkit::WriteObject(w, OmitEmpty("installerId", e.InstallerId), Field("name", e.DeviceName),
                       Field("deviceId", e.DeviceId), Field("meterPointId", e.MeterPointId),
                       Field("providerId", e.ProviderId), Field("latitude", e.Latitude),
                       Field("longitude", e.Longitude), Field("flexCode", e.FlexCode), Field("maxFlex", e.MaxFlex),
                       Field("restTimeSeconds", e.RestTimeSeconds), Field("maxDurationSeconds", e.MaxDurationSeconds),
                       OmitEmpty("sasKey", e.SasKey));
}

// Each failure returns NaN beside the error, so a caller that overlooks the error does not get a
// plausible number.
vrelkit::Result<double> getFloat(std::string_view text) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string_view digits = text;
  // from_chars takes a minus but no plus.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `from_chars` stops at the first character it cannot use, so the end must be compared too:
  // "12abc" reads 12 but is refused. Syntax is judged before range, so "1e999" is out of range
  // while "1e999x" is invalid syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return {nan, vrelkit::Error::Format("parsing {}: invalid syntax", quoted(text))};
  }
  if (ec == std::errc::result_out_of_range) {
    return {nan, vrelkit::Error::Format("parsing {}: value out of range", quoted(text))};
  }
  // "inf" and "nan" read, but no record can carry them.
  if (!std::isfinite(v)) return {nan, vrelkit::Error::Format("parsing {}: not a finite number", quoted(text))};
  return {v, {}};
}

// Text goes through the strict reader above, so "1.5" and 1.5 give the same result; booleans,
// null, arrays and objects are refused.
vrelkit::Result<double> getFloat(const nlohmann::json& v) {
  if (v.is_number()) return {v.get<double>(), {}};
  if (v.is_string()) return getFloat(std::string_view(v.get_ref<const std::string&>()));
  return {std::numeric_limits<double>::quiet_NaN(), vrelkit::Error("getFloat: unknown value is of incompatible type")};
}

// Refuses an unsuitable answer before anything is returned, so a caller gets either a complete
// record or an empty one with an error. Only the parse can throw here; the later reads check the
// JSON type first, which is why they can stand outside the try block.
vrelkit::Result<ResponseToHub> DecodeResponseToHub(const vrelkit::VrelMessage& msg) {
  nlohmann::json doc;
  try {
    if (msg.ValueObjIsString) return {{}, vrelkit::Error("registration answer: a string where an object is expected")};
    if (msg.ValueObj.empty()) return {{}, vrelkit::Error("registration answer: no object value")};
    doc = nlohmann::json::parse(msg.ValueObj);
  } catch (const nlohmann::json::exception& e) {
    return {{}, vrelkit::Error(withoutExcerpt(e.what()))};
  }
  if (!doc.is_object()) return {{}, vrelkit::Error("registration answer: not an object")};
  ResponseToHub r;
  // Absent and null both leave the member empty without an error. A wrong type is reported by key
  // name only, never with the value, since one of these members is the key.
  auto text = [&](const char* key, std::string& out) -> vrelkit::Error {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return vrelkit::Error::Format("registration answer: \"{}\" is not a text", key);
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"deviceName", &r.DeviceName}, std::pair{"hubDeviceId", &r.HubDeviceID},
                          std::pair{"sasKey", &r.SasKey}, std::pair{"errorMessage", &r.ErrorMessage}}) {
    if (auto err = text(key, *out)) return {{}, err};
  }
  // There is no default for this flag: guessing false or true would turn a malformed answer into a
  // refusal or an acceptance.
  auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean()) {
    return {{}, vrelkit::Error("registration answer: \"success\" is missing or not a boolean")};
  }
  r.Success = success->get<bool>();
  if (r.Success && !r.SasKey.empty() && r.HubDeviceID.empty()) {
    return {{}, vrelkit::Error("registration answer: a key without \"hubDeviceId\"")};
  }
  return {std::move(r), {}};
}

// Builds the record both sending operations share. `SasKey` stays empty here, so it is left out of
// the message unless the caller fills it in.
vrelkit::Result<Event> VrelRouter::backendEvent(const model::ConfigValues& cfg) {
  auto lat = getFloat(std::string_view(cfg.Latitude));
  auto lon = getFloat(std::string_view(cfg.Longitude));
  auto maxFlex = getFloat(std::string_view(cfg.MaxFlex));
  // A position that cannot be read stops the sending, as there is no sensible substitute for it;
  // an unreadable flex or duration setting is replaced by a fallback below.
  if (lat.err) return {{}, lat.err};
  if (lon.err) return {{}, lon.err};
  Event e;
  e.InstallerId = cfg.InstallerID;
  e.DeviceName = dudevazar_->GetSiteID();
  e.DeviceId = cfg.WeltoDeviceID;
  e.MeterPointId = cfg.MeterID;
  e.ProviderId = cfg.ProviderID;
  e.Latitude = lat.value;
  e.Longitude = lon.value;
  e.FlexCode = cfg.FlexCode;
  // The setting is divided by a million, so "5000" is sent as 0.005, which equals the fallback.
  // The fallback is already in the sent unit and must not be divided.
  e.MaxFlex = maxFlex.err ? kFallbackMaxFlex : maxFlex.value / 1000000;
  e.RestTimeSeconds = hoursAsSeconds(cfg.MinRestTime).value_or(kFallbackRestSeconds);
  e.MaxDurationSeconds = hoursAsSeconds(cfg.MaxFlexDuration).value_or(kFallbackDurationSeconds);
  return {std::move(e), {}};
}

// A record that cannot be serialised is returned as an error and nothing is published; otherwise
// the result is that of the publish call.
vrelkit::Error VrelRouter::publishBackend(const std::string& type, const Event& e) {
  auto msg = vrelkit::NewObjectMessage(type, kBackendService, e);
  if (msg.err) return msg.err;
  return mqt_->PublishToTopic(kBackendCommandTopic, msg.value);
}

vrelkit::Error VrelRouter::SendBackendInfo() {
  // The configuration is copied once, so the record and the choice of command below rest on the
  // same values even if a setting changes meanwhile.
  const model::ConfigValues cfg = configs_->Get();
  auto e = backendEvent(cfg);
  if (e.err) return e.err;
  // Both the signature and the device ID are needed to count as registered; with only one of them
  // the installation registers again.
  const bool registered = !cfg.Signature.empty() && !cfg.WeltoDeviceID.empty();
  return publishBackend(registered ? "cmd.dudevazar.update_device" : "cmd.dudevazar.register_device", e.value);
}

vrelkit::Error VrelRouter::SendBackendConfigFullSync() {
  const model::ConfigValues cfg = configs_->Get();
  // Without credentials there is nothing to synchronise, and no error either.
  if (cfg.Signature.empty() || cfg.WeltoDeviceID.empty()) return {};
  auto e = backendEvent(cfg);
  if (e.err) return e.err;
  // Set after the shared record is built, so this is the one command here that carries the key.
  e.value.SasKey = cfg.Signature;
  return publishBackend("cmd.dudevazar.config_full_sync", e.value);
}

}  // namespace quelvar::router
