#include "timeutil/zones.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <date/tz.h>

// ptz.h defines a non-inline function, so it is included in this one file only. Under C++20 its
// unqualified hh_mm_ss is ambiguous with std::chrono's; an alias that only date has settles it.
namespace date {
template <class Duration>
using ptz_hh_mm_ss = hh_mm_ss<Duration>;
}  // namespace date
#define hh_mm_ss ptz_hh_mm_ss
#include <date/ptz.h>
#undef hh_mm_ss

namespace quelvar::timeutil {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Zone::Rules {
  std::variant<const date::time_zone*, Posix::time_zone> zone;

  date::sys_info Info(date::sys_time<nanoseconds> t) const {
    return std::visit([&](const auto& z) { return z->get_info(t); }, zone);
  }
  date::local_info Info(date::local_time<nanoseconds> t) const {
    return std::visit([&](const auto& z) { return z->get_info(t); }, zone);
  }
};

std::optional<Zone> Zone::FromDatabase(std::string_view name) {
  try {
    const date::time_zone* tz = date::locate_zone(name);
    return Zone(std::make_shared<Rules>(Rules{tz}), std::string(name));
  } catch (const std::exception&) {
    return std::nullopt;  // no zone database, or no such zone in it
  }
}

std::optional<Zone> Zone::FromPosixRule(std::string_view rule, std::string name) {
  try {
    Posix::time_zone tz{std::string(rule)};
    return Zone(std::make_shared<Rules>(Rules{std::move(tz)}), name.empty() ? std::string(rule) : std::move(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Zone Zone::Utc() { return *FromPosixRule("UTC0", "UTC"); }

bool Zone::IsPosixRule() const { return std::holds_alternative<Posix::time_zone>(rules_->zone); }

seconds Zone::Offset(std::chrono::system_clock::time_point t) const {
  return rules_->Info(date::sys_time<nanoseconds>(t.time_since_epoch())).offset;
}

date::local_time<nanoseconds> Zone::ToLocal(std::chrono::system_clock::time_point t) const {
  auto sys = date::sys_time<nanoseconds>(t.time_since_epoch());
  return date::local_time<nanoseconds>(sys.time_since_epoch() + rules_->Info(sys).offset);
}

std::chrono::system_clock::time_point Zone::FromLocal(date::local_time<nanoseconds> t) const {
  auto info = rules_->Info(t);
  // Skipped time: the offset before the gap moves it forward by the gap. Ambiguous time: the offset
  // after the change (standard time) gives the later instant. Both as the hub's own runtime resolves
  // a wall-clock date.
  seconds offset = info.result == date::local_info::ambiguous ? info.second.offset : info.first.offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch() - offset));
}

namespace {

bool hasZoneFile(const ZoneSources& sources, std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(sources.zoneinfoDir / name, ec);
}

std::optional<Zone> fromDatabase(const ZoneSources& sources, std::string_view name) {
  if (!hasZoneFile(sources, name)) return std::nullopt;
  return Zone::FromDatabase(name);
}

// A TZif file of version 2 or later ends with "\n<POSIX rule>\n" for the times after its table.
std::optional<Zone> fromTzifFooter(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data.back() != '\n') return std::nullopt;
  auto start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  std::string rule = data.substr(start + 1, data.size() - start - 2);
  if (rule.empty()) return std::nullopt;
  return Zone::FromPosixRule(rule, name);
}

Zone resolveLocal(const ZoneSources& sources) {
  if (const auto& tz = sources.tzVariable) {
    std::string_view v = *tz;
    if (v.empty()) return Zone::Utc();
    if (v.front() == ':') v.remove_prefix(1);
    if (auto z = fromDatabase(sources, v)) return *z;
    if (auto z = Zone::FromPosixRule(v)) return *z;
  }
  // /etc/localtime is normally a link into the zone database; its target names the zone.
  std::error_code ec;
  std::string name;
  if (std::filesystem::is_symlink(sources.localtimeFile, ec)) {
    auto target = std::filesystem::read_symlink(sources.localtimeFile, ec).string();
    auto at = target.rfind("zoneinfo/");
    if (!ec && at != std::string::npos) name = target.substr(at + 9);
    if (auto z = fromDatabase(sources, name)) return *z;
  }
  if (auto z = fromTzifFooter(sources.localtimeFile, name)) return *z;
  return Zone::Utc();
}

}  // namespace

std::optional<std::string> TzVariable() {
  const char* env = std::getenv("TZ");
  return env != nullptr ? std::optional<std::string>(env) : std::nullopt;
}

ZoneSet::ZoneSet(const ZoneSources& sources)
    : oslo_([&] {
        if (auto z = fromDatabase(sources, "Europe/Oslo")) return *z;
        return *Zone::FromPosixRule(kOsloPosixRule, "Europe/Oslo");
      }()),
      local_(resolveLocal(sources)) {}

const ZoneSet& DefaultZones() {
  static const ZoneSet zones;
  return zones;
}

}  // namespace quelvar::timeutil
