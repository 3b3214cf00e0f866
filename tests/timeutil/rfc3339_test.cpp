/*
 * Checks how system-clock instants are written as RFC 3339 text under each fraction setting. Each
 * table row is formatted and compared with the wanted text, which vrelkit then parses to recover
 * the offset. A last check passes a zone in place of a fixed offset.
 */
#include "timeutil/rfc3339.hpp"

#include <gtest/gtest.h>
#include <vrelkit/rfc3339.hpp>

#include "fixtures/fake_clock.hpp"

namespace quelvar::timeutil {
namespace {

using quelvar::testing::UtcTime;
using namespace std::chrono_literals;

TEST(Rfc3339, FormatsEachFractionRule) {
  auto t = UtcTime(2021, 10, 5, 12, 3, 7);
  struct Case {
    std::chrono::system_clock::time_point t;
    std::chrono::seconds offset;
    Fraction fraction;
    // Trailing zeros are trimmed: 250 ms is written .25. The last row lies half a second before
    // the epoch, so rounding toward zero would land on the wrong second.
    std::string want;
  } cases[] = {
      {t + 250ms, 2h, Fraction::Millis, "2021-10-05T14:03:07.25+02:00"},
      {t, 2h, Fraction::Millis, "2021-10-05T14:03:07+02:00"},
      {t + 1ms, 0s, Fraction::Millis, "2021-10-05T12:03:07.001Z"},
      {t + 999999us, 0s, Fraction::Millis, "2021-10-05T12:03:07.999Z"},  // truncated, not rounded
      {t + 123456789ns, 0s, Fraction::Nanos, "2021-10-05T12:03:07.123456789Z"},
      {t + 120ms, 1h, Fraction::Nanos, "2021-10-05T13:03:07.12+01:00"},
      {t + 500ms, 2h, Fraction::None, "2021-10-05T14:03:07+02:00"},
      {t, -(3h + 30min), Fraction::None, "2021-10-05T08:33:07-03:30"},
      {UtcTime(2021, 12, 31, 23, 30), 1h, Fraction::None, "2022-01-01T00:30:00+01:00"},
      {UtcTime(1969, 12, 31, 23, 59, 59) + 500ms, 0s, Fraction::Millis, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339(c.t, c.offset, c.fraction), c.want);
    auto back = vrelkit::ParseRfc3339(c.want);
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value.offset, c.offset) << c.want;
  }
  // Summer time applies on 1 September, so 12:05 UTC becomes 14:05.
  EXPECT_EQ(FormatRfc3339(UtcTime(2021, 9, 1, 12, 5), Oslo(), Fraction::None), "2021-09-01T14:05:00+02:00");
}

}  // namespace
}  // namespace quelvar::timeutil
