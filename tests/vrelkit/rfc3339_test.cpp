/*
 * Checks ParseRfc3339 from both sides: texts it must read, with the instant each one means, and
 * texts it must refuse with an error. Most expected instants come from UtcTime, which does the
 * calendar arithmetic with std::chrono, so the parser is not measured against itself. Each table
 * is walked in one loop, and a failure prints the text to show which row broke.
 */
#include "vrelkit/rfc3339.hpp"

#include <gtest/gtest.h>

namespace vrelkit {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point UtcTime(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                                              std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  // The sum stays in whole seconds until frac is added; the cast is needed where the clock ticks
  // more coarsely than nanoseconds.
  return time_point_cast<system_clock::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                                 seconds(s) + frac);
}

TEST(Rfc3339, ParsesTheForms) {
  struct Case {
    const char* text;
    // In UTC, so the offset is taken off: 19:47:40+02:00 and 14:17:40-03:30 both mean 17:47:40.
    std::chrono::system_clock::time_point want;
  } cases[] = {
      {"2021-08-26T17:47:40Z", UtcTime(2021, 8, 26, 17, 47, 40)},
      {"2021-08-26T17:47:40.5Z", UtcTime(2021, 8, 26, 17, 47, 40, 500ms)},
      {"2021-08-26T17:47:40.123456789Z", UtcTime(2021, 8, 26, 17, 47, 40, 123456789ns)},
      {"2021-08-26T19:47:40.000000001+02:00", UtcTime(2021, 8, 26, 17, 47, 40, 1ns)},
      {"2021-08-26T14:17:40-03:30", UtcTime(2021, 8, 26, 17, 47, 40)},
      {"2024-02-29T00:00:00Z", UtcTime(2024, 2, 29)},
      // Digits finer than a nanosecond are read and dropped.
      {"2021-08-26T17:47:40.1234567899999Z", UtcTime(2021, 8, 26, 17, 47, 40, 123456789ns)},
      // The clock's last whole second, and its first.
      {"2262-04-11T23:47:15.999999999Z", UtcTime(2262, 4, 11, 23, 47, 15, 999999999ns)},
      {"1677-09-21T00:12:45Z", std::chrono::system_clock::time_point(std::chrono::seconds(-9223372035))},
  };
  for (const auto& c : cases) {
    auto r = ParseRfc3339(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.Text();
    EXPECT_EQ(r.value.instant, c.want) << c.text;
  }
}

TEST(Rfc3339, RejectsBadText) {
  const char* bad[] = {
      "",
      "2021-08-26",
      "2021-08-26 17:47:40Z",
      "2021-08-26T17:47:40",
      "2021-08-26T17:47:40z",
      "2021-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2021-08-32T00:00:00Z",
      "2021-08-26T24:00:00Z",
      "2021-08-26T23:60:00Z",
      "2021-08-26T23:59:60Z",
      "2021-08-26T17:47:40.Z",
      "2021-08-26T17:47:40+2:00",
      "2021-08-26T17:47:40+24:00",
      "2021-08-26T17:47:40+02:60",
      "2021-08-26T17:47:40+0200",
      "2021-08-26T17:47:40Zjunk",
      "+021-08-26T17:47:40Z",
      "2021-08-26T17:47:4",
      // Beyond the nanosecond clock (years 1678-2261), also by the offset alone.
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "2262-04-12T00:00:00Z",
      "1677-09-21T00:00:00Z",
      "2262-04-11T23:59:00+12:00",
      "2262-04-11T12:00:00-12:00",
  };
  // In the last two rows either side of the offset is enough to refuse: 23:59:00+12:00 means
  // 11:59:00 UTC, which is in range, but is written beyond it; 12:00:00-12:00 is written in range
  // but means the next midnight.
  for (const char* text : bad) {
    auto r = ParseRfc3339(text);
    EXPECT_TRUE(r.err) << text;
    EXPECT_NE(r.err.Text().find("parsing time"), std::string::npos) << r.err.Text();
  }
  // Bytes of no character are quoted escaped, not handed to the formatter (which aborted on these).
  const std::string broken("230-/\xcf\xd2\xcf\x14\0\0\0--00:00\xda", 20);
  // The length 20 is given because a C string would end at the first NUL, after 9 bytes.
  EXPECT_EQ(ParseRfc3339(broken).err.Text(),
            R"(parsing time "230-/\xcf\xd2\xcf\x14\x00\x00\x00--00:00\xda": not of the form YYYY-MM-DDThh:mm:ss)");
}

}  // namespace
}  // namespace vrelkit
