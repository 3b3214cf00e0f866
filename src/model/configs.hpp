// Configs: the app's one persistent record, data/config.json in the work directory.
//
// One `Configs` is created at start-up by `NewConfigs` and shared by reference for the life of the
// process. Its values are a plain `ConfigValues`; every access goes through the record's one lock, so a
// group of field changes and the save after it never interleave with another:
//
//   auto cfg = model::NewConfigs(workDir);             // copies defaults/config.json when missing
//   if (auto err = cfg->LoadFromFile()) { ... }
//   std::string uri = cfg->Get().MqttServerURI;        // locked copy
//   cfg->UpdateAndSave([&](model::ConfigValues& v) { v.MeterID = id; });
//
// The file form is compact JSON with every key in declared order, lists written as null when absent,
// and `path` and `WorkDir` never written. Saving replaces the file atomically with mode 0600, because it
// holds the broker password and the flexibility company's shared key.
//
// Thread-safety: every member may be called from any thread. The callbacks of `Update`/`UpdateAndSave`
// run under the lock and must not call back into the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vrelkit/error.hpp>

namespace quelvar::model {

struct ConfigValues {
  std::string InstanceAddress;
  std::string MqttServerURI;
  std::string MqttUsername;
  std::string MqttPassword;
  std::string MqttClientIdPrefix;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  std::string ConfiguredAt;
  std::string ConfiguredBy;
  std::string MeterID;
  std::optional<std::vector<std::string>> FlexDevices;  // absent: written as null
  std::string WeltoDeviceID;
  std::string Signature;
  bool Activated = false;
  std::int64_t Ndays = 0;
  double TrustPercent = 0;
  std::optional<std::vector<std::string>> AvailableTimes;  // absent: written as null
  std::string Latitude;
  std::string Longitude;
  std::string InstallerID;
  std::string ProviderID;
  std::string FlexCode;
  std::string MaxFlex;
  std::string MinRestTime;
  std::string MaxFlexDuration;
  std::string InfluxDBUrl;

  friend bool operator==(const ConfigValues&, const ConfigValues&) = default;
};

// The largest configuration file that is read: 1 MB. The record is a few hundred bytes; the limit
// keeps a path that leads to an endless or huge file from filling the memory.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The longest text, and the most entries of a list, that a setting taken from the bus may have.
// Identifiers, positions, codes and device entries are far shorter; the bounds keep the file well
// within `kMaxConfigBytes`, so a peer cannot make it too large to load at the next start.
inline constexpr std::size_t kMaxSettingBytes = 256;
inline constexpr std::size_t kMaxSettingEntries = 256;

// Whether a value from the bus may be stored as the setting called `name` (the name the error shows):
// "<name> is too long (<n> bytes, at most 256)" when it may not.
vrelkit::Error CheckSetting(std::string_view name, std::string_view value);
// The same for a list: "<name> has too many entries (<n>, at most 256)", or "<name> has an entry that
// is too long (<n> bytes, at most 256)". An absent list may be stored.
vrelkit::Error CheckSetting(std::string_view name, const std::optional<std::vector<std::string>>& list);

// The forecast settings the engine can work with: a window of at least one day (none leaves the
// baseline without a day to average) and a trust factor above 0 (nothing would be offered) and at
// most 1. These rules hold for the file's values at start; the days' rule for its command too.
inline bool UsableNDays(std::int64_t n) { return n >= 1; }
inline bool UsableTrustPercent(double t) { return t > 0 && t <= 1; }  // false for NaN

// The database URL used when the file has none.
inline constexpr std::string_view kDefaultInfluxDBUrl = "http://localhost:8086/query";

// Decodes the file form over `into`: keys present overwrite their fields, absent keys leave them,
// unknown keys are ignored. A null leaves a text, number or boolean field as it is and makes a list
// absent. A value of the wrong kind, or anything but an object (or null) at the top, is an error, and
// then `into` is unchanged.
vrelkit::Error DecodeConfigValues(std::string_view json, ConfigValues& into);

// The file form: compact, keys in field order, lists null when absent. Fails only for a trust factor
// that JSON cannot hold (NaN or infinite), with "json: unsupported value: NaN" (or +Inf/-Inf).
vrelkit::Result<std::string> EncodeConfigValues(const ConfigValues& v);

class Configs {
 public:
  // Binds the record to <workDir>/data/config.json; every value empty. Does not touch the file.
  explicit Configs(std::string workDir);
  Configs(const Configs&) = delete;
  Configs& operator=(const Configs&) = delete;

  const std::string& WorkDir() const { return workDir_; }
  const std::string& Path() const { return path_; }

  // Reads the file over the record, then fills "max_flex", "max_flex_duration", "min_rest_time" and
  // "influx_db_url" when empty. The file must be a regular file (a symbolic link to one will do) of at
  // most `kMaxConfigBytes`; anything else is an error at once, without opening it. On any error the
  // record is unchanged and no default is applied. First removes the temporary files that a save (or
  // the first copy) killed part-way left beside the file (".config.json.tmp-" and six characters),
  // with the info line "Removed <n> unfinished writes of the config file"; nothing else is touched.
  vrelkit::Error LoadFromFile();

  // Stamps "configured_by" "auto" and "configured_at" (local time, RFC 3339) and writes the file; the
  // stamps stay unchanged when the write fails.
  // A record whose file would be larger than `kMaxConfigBytes`, which could not be loaded again, is
  // not written ("config would be <n> bytes, more than the 1048576 that are read").
  vrelkit::Error SaveToFile();

  // True when flexible devices, meter, signature and device identifier are all set; otherwise logs
  // "Not configured yet" and gives false.
  bool IsConfigured() const;

  // A locked copy of every value.
  ConfigValues Get() const;

  // Runs fn(ConfigValues&) under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) Update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(values_);
  }

  // Runs fn(ConfigValues&) on a copy of the values and saves the copy, both under the lock. The record
  // takes the copy only once it is saved: after a failed save it holds what the file holds.
  template <typename Fn>
  vrelkit::Error UpdateAndSave(Fn&& fn) {
    std::lock_guard lock(mu_);
    ConfigValues next = values_;
    fn(next);
    return saveLocked(std::move(next));
  }

 private:
  // Stamps and writes `next`; it becomes the record's values when written.
  vrelkit::Error saveLocked(ConfigValues next);

  const std::string workDir_;
  const std::string path_;
  mutable std::mutex mu_;
  ConfigValues values_;
};

// Creates the record for `workDir`. When its file is missing, logs "Config file doesn't exist.Loading
// default config" and copies <workDir>/defaults/config.json there as a new file (see `vrelkit::CopyFile`:
// created whole or not at all, never through a symbolic link, so a dangling link at the name makes the
// copy fail); if that fails, prints the error to standard output and stops the process with "Can't copy
// config file.".
std::shared_ptr<Configs> NewConfigs(const std::string& workDir);

// <workDir>/<parts...> with redundant separators and "." removed, "./" giving "data/config.json".
std::string JoinPath(const std::string& workDir, std::string_view a, std::string_view b);

}  // namespace quelvar::model
