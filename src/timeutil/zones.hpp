// Time zones: Europe/Oslo, in which reports are stamped, and the hub's local zone.
//
// Zones come from the OS zone database (date/tz over /usr/share/zoneinfo). A hub image may ship
// without zoneinfo; then Europe/Oslo falls back to its POSIX rule "CET-1CEST,M3.5.0,M10.5.0/3",
// which gives the same offsets for every date since 1996. The local zone is taken, in this order,
// from TZ (a zone name or a POSIX rule), from /etc/localtime through the zone database, from the
// rule at the end of the /etc/localtime file itself, and otherwise is UTC, as the C library does.
//
//   const timeutil::Zone& oslo = timeutil::Oslo();
//   auto local = oslo.ToLocal(std::chrono::system_clock::now());   // wall-clock time in Oslo
//   auto offset = oslo.Offset(std::chrono::system_clock::now());   // +01:00 or +02:00
//
// Tests build a `ZoneSet` over their own sources, e.g. an empty folder to see the fallback.
//
// Thread-safety: zones and zone sets are immutable after construction; `Oslo()`, `Local()` and
// `DefaultZones()` build the process-wide set once, on first use, and may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace quelvar::timeutil {

class Zone {
 public:
  // A zone of the OS zone database looked up by name, or nothing when the database lacks it.
  static std::optional<Zone> FromDatabase(std::string_view name);
  // A zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3"; nothing when it does not parse.
  static std::optional<Zone> FromPosixRule(std::string_view rule, std::string name = {});
  static Zone Utc();

  // The zone's name ("Europe/Oslo"); for a rule, the name given or else the rule itself.
  const std::string& Name() const { return name_; }
  // True when the zone comes from a POSIX rule rather than the zone database.
  bool IsPosixRule() const;

  // Offset from UTC in effect at `t`.
  std::chrono::seconds Offset(std::chrono::system_clock::time_point t) const;
  // Wall-clock time of `t` in this zone.
  date::local_time<std::chrono::nanoseconds> ToLocal(std::chrono::system_clock::time_point t) const;
  // The instant of a wall-clock time. A time that does not exist (skipped at the spring change) is
  // moved forward by the gap; an ambiguous one (the autumn change) takes the later instant, in
  // standard time.
  std::chrono::system_clock::time_point FromLocal(date::local_time<std::chrono::nanoseconds> t) const;

 private:
  struct Rules;
  Zone(std::shared_ptr<const Rules> rules, std::string name) : rules_(std::move(rules)), name_(std::move(name)) {}

  std::shared_ptr<const Rules> rules_;
  std::string name_;
};

// The POSIX rule used for Europe/Oslo when the zone database lacks it.
inline constexpr std::string_view kOsloPosixRule = "CET-1CEST,M3.5.0,M10.5.0/3";

// The TZ environment variable, nothing when it is not set.
std::optional<std::string> TzVariable();

// Where zones are looked up. The defaults are the machine's own.
struct ZoneSources {
  std::filesystem::path zoneinfoDir = "/usr/share/zoneinfo";  // a zone is used only when its file is here
  std::filesystem::path localtimeFile = "/etc/localtime";
  std::optional<std::string> tzVariable = TzVariable();         // nothing: TZ is not set
};

// Europe/Oslo and the local zone, resolved once from one set of sources.
class ZoneSet {
 public:
  explicit ZoneSet(const ZoneSources& sources = {});
  const Zone& Oslo() const { return oslo_; }
  const Zone& Local() const { return local_; }

 private:
  Zone oslo_;
  Zone local_;
};

const ZoneSet& DefaultZones();
inline const Zone& Oslo() { return DefaultZones().Oslo(); }
inline const Zone& Local() { return DefaultZones().Local(); }

}  // namespace quelvar::timeutil
