/*
 * Keeps the service's configuration record in memory and in data/config.json under the work
 * directory. One table ties each JSON key to a member of ConfigValues, and both directions walk
 * it: Decoder checks and stores a parsed value, Encoder writes it back. NewConfigs makes sure that
 * a file exists, after which LoadFromFile must run before the values mean anything. Loading and
 * saving both work on a copy and replace the shared record, guarded by mu_, only after the last
 * step that can fail.
 */
#include "model/configs.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <vrelkit/json_writer.hpp>

#include <vrelkit/files.hpp>
#include "timeutil/rfc3339.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::model {
namespace {

using Text = std::string ConfigValues::*;
using Flag = bool ConfigValues::*;
using Int = std::int64_t ConfigValues::*;
using Float = double ConfigValues::*;
using List = std::optional<std::vector<std::string>> ConfigValues::*;

// The member pointer's type picks the Decoder and Encoder overload through std::visit, so a new
// key of a listed type needs just one more row in kFields.
struct Field {
  const char* key;
  std::variant<Text, Flag, Int, Float, List> member;
};

// The file's keys in their written order.
const Field kFields[] = {
    {"instance_address", &ConfigValues::InstanceAddress},
    {"mqtt_server_uri", &ConfigValues::MqttServerURI},
    {"mqtt_server_username", &ConfigValues::MqttUsername},
    {"mqtt_server_password", &ConfigValues::MqttPassword},
    {"mqtt_client_id_prefix", &ConfigValues::MqttClientIdPrefix},
    {"log_file", &ConfigValues::LogFile},
    {"log_level", &ConfigValues::LogLevel},
    {"log_format", &ConfigValues::LogFormat},
    {"configured_at", &ConfigValues::ConfiguredAt},
    {"configured_by", &ConfigValues::ConfiguredBy},
    {"meter_id", &ConfigValues::MeterID},
    {"flex_devices", &ConfigValues::FlexDevices},
    {"welto_device_id", &ConfigValues::WeltoDeviceID},
    {"signature", &ConfigValues::Signature},
    {"activated", &ConfigValues::Activated},
    {"n_days", &ConfigValues::Ndays},
    {"trust_percent", &ConfigValues::TrustPercent},
    {"available_times", &ConfigValues::AvailableTimes},
    {"lat", &ConfigValues::Latitude},
    {"lon", &ConfigValues::Longitude},
    {"installer_id", &ConfigValues::InstallerID},
    {"provider_id", &ConfigValues::ProviderID},
    {"flex_code", &ConfigValues::FlexCode},
    {"max_flex", &ConfigValues::MaxFlex},
    {"min_rest_time", &ConfigValues::MinRestTime},
    {"max_flex_duration", &ConfigValues::MaxFlexDuration},
    {"influx_db_url", &ConfigValues::InfluxDBUrl},
};

// Integers, signed or unsigned, take the default branch; only fractions get a name of their own,
// because they are what an integer key refuses.
const char* kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

// Names the kind of the value but not the value, so a mistyped password does not end up in the
// error text.
vrelkit::Error wrongKind(const char* key, const nlohmann::json& v, const char* want) {
  return vrelkit::Error::Format("config key \"{}\": {} where {} is expected", key, kindOf(v), want);
}

// Decodes one key's value into `out`. It holds references, so it must not outlive the parsed
// document. A null leaves text, flag and number members as they were; a list is different, see
// below.
struct Decoder {
  const char* key;
  const nlohmann::json& v;
  ConfigValues& out;

  vrelkit::Error operator()(Text m) const {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrongKind(key, v, "a string");
    out.*m = v.get<std::string>();
    return {};
  }
  vrelkit::Error operator()(Flag m) const {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return wrongKind(key, v, "a boolean");
    out.*m = v.get<bool>();
    return {};
  }
  vrelkit::Error operator()(Int m) const {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      // Non-negative integers arrive as unsigned. 9223372036854775807 still fits, while
      // 9223372036854775808 would turn negative in the conversion below and is refused.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return outOfRange();
      }
    } else if (v.is_number_float()) {
      // The parser keeps an integer too large for 64 bits as a double, which then has no fraction.
      // -2^63 itself arrives as a double only when its text was not a 64-bit integer.
      double d = v.get<double>();
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // 18446744073709551616 arrives as about 1.8e19 and is reported as out of range. 1.5 and
      // 1000.0 lie inside the limits and are reported as the wrong kind, even though 1000.0 has no
      // fraction.
      if (d == std::trunc(d) && (d >= kLimit || d <= -kLimit)) return outOfRange();
      return wrongKind(key, v, "an integer");
    } else if (!v.is_number_integer()) {
      return wrongKind(key, v, "an integer");
    }
    out.*m = v.get<std::int64_t>();
    return {};
  }
  vrelkit::Error outOfRange() const {
    return vrelkit::Error::Format("config key \"{}\": number {} out of range", key, v.dump());
  }
  vrelkit::Error operator()(Float m) const {
    if (v.is_null()) return {};
    if (!v.is_number()) return wrongKind(key, v, "a number");
    double d = v.get<double>();
    if (!std::isfinite(d)) return vrelkit::Error::Format("config key \"{}\": number out of range", key);
    out.*m = d;
    return {};
  }
  vrelkit::Error operator()(List m) const {
    // Null is a real value for a list: it unsets the member, whereas a missing key keeps the
    // earlier list.
    if (v.is_null()) {
      (out.*m).reset();
      return {};
    }
    if (!v.is_array()) return wrongKind(key, v, "an array of strings");
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_null()) {
        list.emplace_back();  // a null entry reads as the empty text
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return wrongKind(key, e, "a string in the array");
      }
    }
    out.*m = std::move(list);
    return {};
  }
};

// Writes one member in the form Decoder reads back. An unset list becomes null and an empty one
// [], so the difference survives a save and a load.
struct Encoder {
  const ConfigValues& in;
  vrelkit::JsonWriter& w;

  void operator()(Text m) const { w.String(in.*m); }
  void operator()(Flag m) const { w.Bool(in.*m); }
  void operator()(Int m) const { w.Int(in.*m); }
  void operator()(Float m) const { w.Double(in.*m); }
  void operator()(List m) const {
    if (in.*m) {
      w.Value(*(in.*m));
    } else {
      w.Null();
    }
  }
};

}  // namespace

// All or nothing: the first bad key returns its error and leaves `into` untouched. Keys missing
// from the text keep the value `into` already had, keys not in the table are ignored, and a
// document that is just null changes nothing and succeeds.
vrelkit::Error DecodeConfigValues(std::string_view json, ConfigValues& into) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {  // parse errors and number overflow
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return vrelkit::Error(std::string(what));
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return vrelkit::Error::Format("config: {} where an object is expected", kindOf(doc));
  ConfigValues next = into;
  for (const Field& f : kFields) {
    auto it = doc.find(f.key);
    if (it == doc.end()) continue;
    if (auto err = std::visit(Decoder{f.key, *it, next}, f.member)) return err;
  }
  into = std::move(next);
  return {};
}

// Writes each key of the table, empty or not. Errors are not checked along the way; the result of
// Finish carries them.
vrelkit::Result<std::string> EncodeConfigValues(const ConfigValues& v) {
  vrelkit::JsonWriter w;
  w.BeginObject();
  for (const Field& f : kFields) {
    w.Key(f.key);
    std::visit(Encoder{v, w}, f.member);
  }
  w.EndObject();
  return std::move(w).Finish();
}

vrelkit::Error CheckSetting(std::string_view name, std::string_view value) {
  // The limit is inclusive and counts bytes, so text outside ASCII reaches it with fewer
  // characters.
  if (value.size() <= kMaxSettingBytes) return {};
  return vrelkit::Error::Format("{} is too long ({} bytes, at most {})", name, value.size(), kMaxSettingBytes);
}

// An unset list passes. The count is checked before the entries, and the first entry that is too
// long ends the check.
vrelkit::Error CheckSetting(std::string_view name, const std::optional<std::vector<std::string>>& list) {
  if (!list) return {};
  if (list->size() > kMaxSettingEntries) {
    return vrelkit::Error::Format("{} has too many entries ({}, at most {})", name, list->size(), kMaxSettingEntries);
  }
  for (const auto& entry : *list) {
    if (entry.size() > kMaxSettingBytes) {
      return vrelkit::Error::Format("{} has an entry that is too long ({} bytes, at most {})", name, entry.size(),
                                    kMaxSettingBytes);
    }
  }
  return {};
}

std::string JoinPath(const std::string& workDir, std::string_view a, std::string_view b) {
  namespace fs = std::filesystem;
  // Normalising works on the text alone and does not touch the disk: "./" with "data" and
  // "config.json" gives "data/config.json".
  return (fs::path(workDir) / a / b).lexically_normal().string();
}

// path_ is built from the member workDir_, as the parameter has been moved from by then. That
// requires workDir_ to be declared before path_.
Configs::Configs(std::string workDir)
    : workDir_(std::move(workDir)), path_(JoinPath(workDir_, "data", "config.json")) {}

vrelkit::Error Configs::LoadFromFile() {
  std::lock_guard lock(mu_);
  // A save or a first copy killed part-way leaves its temporary file beside the record; the record
  // itself is whole (the old or the new one). Under the lock, so no save of this record is under way.
  if (const int stale = vrelkit::RemoveStaleTemporaries(path_); stale > 0) {
    spdlog::info("Removed {} unfinished writes of the config file", stale);
  }
  auto file = vrelkit::ReadFile(path_, kMaxConfigBytes);
  if (file.err) return file.err;
  // Starting from the current values means that on a repeated load a key dropped from the file
  // keeps its value in memory.
  ConfigValues next = values_;
  if (auto err = DecodeConfigValues(file.value, next)) return err;
  // Filled in after decoding, so a key that is present but "" gets the default as well as a
  // missing one. The file itself gets these values only at the next save.
  if (next.MaxFlex.empty()) next.MaxFlex = "5000";
  if (next.MaxFlexDuration.empty()) next.MaxFlexDuration = "3";
  if (next.MinRestTime.empty()) next.MinRestTime = "2";
  if (next.InfluxDBUrl.empty()) next.InfluxDBUrl = kDefaultInfluxDBUrl;
  values_ = std::move(next);
  return {};
}

vrelkit::Error Configs::SaveToFile() {
  std::lock_guard lock(mu_);
  return saveLocked(values_);
}

// The caller must hold mu_. `next` is stamped, encoded and written before it becomes the current
// record, so when a step fails, values_ still holds the old one, stamp included.
vrelkit::Error Configs::saveLocked(ConfigValues next) {
  next.ConfiguredBy = "auto";
  next.ConfiguredAt =
      timeutil::FormatRfc3339(std::chrono::system_clock::now(), timeutil::Local(), timeutil::Fraction::None);
  auto bytes = EncodeConfigValues(next);
  if (bytes.err) return bytes.err;
  // LoadFromFile reads with the same limit; a larger file written here could not be loaded at the
  // next start.
  if (bytes.value.size() > kMaxConfigBytes) {
    return vrelkit::Error::Format("config would be {} bytes, more than the {} that are read", bytes.value.size(),
                                  kMaxConfigBytes);
  }
  // Owner-only mode, because the file holds the broker password and the signature in plain text.
  if (auto err = vrelkit::WriteFileAtomic(path_, bytes.value, 0600)) return err;
  values_ = std::move(next);
  return {};
}

// Needs at least one flex device, a meter, a signature and a device id; the Activated flag plays
// no part. Each negative answer logs a warning, which matters to a caller that polls.
bool Configs::IsConfigured() const {
  bool ok;
  {
    std::lock_guard lock(mu_);
    ok = values_.FlexDevices && !values_.FlexDevices->empty() && !values_.MeterID.empty() &&
         !values_.Signature.empty() && !values_.WeltoDeviceID.empty();
  }
  // Logged after the lock is released, so a slow log write does not hold up other users of the
  // record.
  if (!ok) spdlog::warn("Not configured yet");
  return ok;
}

ConfigValues Configs::Get() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock: the caller can read it freely, but it does not follow later saves.
  return values_;
}

// Does not load the values; that is left to the caller. An existing file is never replaced by the
// default, and a failed copy ends the process with status 1, so a returned pointer is not null.
std::shared_ptr<Configs> NewConfigs(const std::string& workDir) {
  auto cfg = std::make_shared<Configs>(workDir);
  if (vrelkit::FileExists(cfg->Path())) return cfg;
  spdlog::info("Config file doesn't exist.Loading default config");
  if (auto err = vrelkit::CopyFile(JoinPath(workDir, "defaults", "config.json"), cfg->Path())) {
    std::fputs(err.Text().c_str(), stdout);
    std::fflush(stdout);
    spdlog::critical("Can't copy config file.");
    std::exit(1);
  }
  return cfg;
}

}  // namespace quelvar::model
