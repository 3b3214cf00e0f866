/*
 * Checks conversion between UTC instants and Oslo wall-clock time, and how the local zone is
 * picked from a TZ value, a localtime link or plain UTC. A default ZoneSet works from the
 * machine's zone database, which must be installed for these tests. A ZoneSet built from sources
 * in an empty temporary directory has no database and must use POSIX rules instead. The first two
 * tests hold both kinds to the same answers, while the last varies the sources row by row.
 */
#include "timeutil/zones.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_clock.hpp"
#include "fixtures/process.hpp"

namespace quelvar::timeutil {
namespace {

using quelvar::testing::UtcTime;
using namespace std::chrono_literals;

// Both paths lead into the empty directory and TZ is unset, so a ZoneSet built from this finds no
// source until a test changes a field or places a localtime link there.
ZoneSources noZoneinfo(const quelvar::testing::TempDir& empty) {
  ZoneSources s;
  s.zoneinfoDir = empty.Path();
  s.localtimeFile = empty.Path() / "localtime";
  s.tzVariable = std::nullopt;
  return s;
}

// Plain addition with no zone involved, so it can also express times that a zone skips, such as
// 02:30 on 28 March 2021.
date::local_seconds wall(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// Europe/Oslo must give the same answers from the zone database and from the POSIX fallback.
TEST(Zones, OsloFromDatabaseAndFromFallbackAgree) {
  quelvar::testing::TempDir empty;
  ZoneSet withDb;
  ZoneSet fallback(noZoneinfo(empty));
  // These two checks make the comparison meaningful: without them both sets could be running on
  // the same kind of rule.
  ASSERT_FALSE(withDb.Oslo().IsPosixRule()) << "zone database missing on the test machine";
  ASSERT_TRUE(fallback.Oslo().IsPosixRule());
  EXPECT_EQ(fallback.Oslo().Name(), "Europe/Oslo");

  struct Case {
    std::chrono::system_clock::time_point utc;
    std::chrono::seconds offset;
    date::local_seconds local;
  } cases[] = {
      {UtcTime(2021, 1, 15, 12), 1h, wall(2021, 1, 15, 13)},
      {UtcTime(2021, 3, 28, 0, 59, 59), 1h, wall(2021, 3, 28, 1, 59, 59)},  // last second of winter time
      {UtcTime(2021, 3, 28, 1), 2h, wall(2021, 3, 28, 3)},                  // 02:00 is skipped
      {UtcTime(2021, 7, 1, 22, 30), 2h, wall(2021, 7, 2, 0, 30)},           // another day in Oslo
      {UtcTime(2021, 10, 31, 0, 59, 59), 2h, wall(2021, 10, 31, 2, 59, 59)},
      {UtcTime(2021, 10, 31, 1), 1h, wall(2021, 10, 31, 2)},                // 02:00-03:00 twice
      {UtcTime(2030, 3, 31, 1), 2h, wall(2030, 3, 31, 3)},
  };
  // The spring rows sit one second apart in UTC: 00:59:59 plus 1 h is 01:59:59, then 01:00:00 plus
  // 2 h is 03:00:00.
  for (const auto& c : cases) {
    for (const ZoneSet* set : {&withDb, &fallback}) {
      SCOPED_TRACE(date::format("%FT%TZ", date::floor<std::chrono::seconds>(c.utc)) + " " +
                   (set == &withDb ? "database" : "fallback"));
      EXPECT_EQ(set->Oslo().Offset(c.utc), c.offset);
      EXPECT_EQ(date::floor<std::chrono::seconds>(set->Oslo().ToLocal(c.utc)), c.local);
    }
  }
}

TEST(Zones, WallClockTimesAroundTheChanges) {
  quelvar::testing::TempDir empty;
  for (const ZoneSet& set : {ZoneSet(), ZoneSet(noZoneinfo(empty))}) {
    // Both odd cases below amount to subtracting the winter offset: 02:30 less 1 h is 01:30 UTC.
    const Zone& oslo = set.Oslo();
    EXPECT_EQ(oslo.FromLocal(wall(2021, 6, 1, 12)), UtcTime(2021, 6, 1, 10));
    // 02:30 does not exist on the spring day: moved forward by the gap, to 03:30 summer time.
    EXPECT_EQ(oslo.FromLocal(wall(2021, 3, 28, 2, 30)), UtcTime(2021, 3, 28, 1, 30));
    // 02:30 happens twice on the autumn day: the later one, in winter time.
    EXPECT_EQ(oslo.FromLocal(wall(2021, 10, 31, 2, 30)), UtcTime(2021, 10, 31, 1, 30));
  }
}

TEST(Zones, LocalZoneSources) {
  quelvar::testing::TempDir empty;
  auto link = [&](const std::string& target) {
    // Creating a symlink fails if the name is already taken.
    std::filesystem::remove(empty.Path() / "localtime");
    std::filesystem::create_symlink(target, empty.Path() / "localtime");
  };
  struct Case {
    const char* what;
    std::optional<std::string> tz;
    bool zoneinfo;
    const char* localtimeTarget;  // nullptr: no /etc/localtime
    std::string name;
    // True for TZ rule strings, for the fallback without a database, and for UTC.
    bool posix;
    std::chrono::seconds summerOffset;
  } cases[] = {
      {"TZ zone name", "Europe/Helsinki", true, nullptr, "Europe/Helsinki", false, 3h},
      {"TZ with colon", ":America/New_York", true, nullptr, "America/New_York", false, -4h},
      {"TZ rule", "EST5EDT,M3.2.0,M11.1.0", true, nullptr, "EST5EDT,M3.2.0,M11.1.0", true, -4h},
      {"TZ empty is UTC", "", true, nullptr, "UTC", true, 0h},
      {"localtime link", std::nullopt, true, "/usr/share/zoneinfo/Europe/Oslo", "Europe/Oslo", false, 2h},
      {"localtime rule without zoneinfo", std::nullopt, false, "/usr/share/zoneinfo/Europe/Oslo", "Europe/Oslo", true,
       2h},
      {"TZ name without zoneinfo falls to localtime", "Europe/Helsinki", false, "/usr/share/zoneinfo/Europe/Oslo",
       "Europe/Oslo", true, 2h},
      {"nothing at all is UTC", std::nullopt, false, nullptr, "UTC", true, 0h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZoneSources s = noZoneinfo(empty);
    s.tzVariable = c.tz;
    if (c.zoneinfo) s.zoneinfoDir = "/usr/share/zoneinfo";
    // A link left by the previous row would give the last row Europe/Oslo instead of UTC.
    std::filesystem::remove(empty.Path() / "localtime");
    if (c.localtimeTarget != nullptr) link(c.localtimeTarget);
    ZoneSet set(s);
    EXPECT_EQ(set.Local().Name(), c.name);
    EXPECT_EQ(set.Local().IsPosixRule(), c.posix);
    EXPECT_EQ(set.Local().Offset(UtcTime(2021, 7, 1, 12)), c.summerOffset);
  }
}

}  // namespace
}  // namespace quelvar::timeutil
