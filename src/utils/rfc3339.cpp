/*
 * Converts between system clock instants and RFC 3339 text. Formatting adds the zone offset to the
 * instant before splitting it into date and time of day, and parsing subtracts it again. The Zone
 * overload only looks up the offset in force at that instant and delegates. Parsing reads the
 * fixed-width date and time first, then moves a cursor over the optional fraction and the
 * mandatory offset, failing at the first check that does not hold.
 */
#include "utils/rfc3339.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quelvar::utils {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string FormatRfc3339(std::chrono::system_clock::time_point t, seconds offset, Fraction fraction) {
  auto local = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + offset;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 1969-12-31 at 23:59:59.
  auto days = date::floor<date::days>(date::sys_time<nanoseconds>(local));
  date::year_month_day ymd(days);
  date::hh_mm_ss<nanoseconds> tod(local - days.time_since_epoch());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (fraction != Fraction::None) {
    auto ns = tod.subseconds().count();
    // Zero padding holds each digit's place before trailing zeros are cut: 50 ms becomes "050",
    // then ".05". Millis truncates, and an all-zero fraction writes no dot.
    std::string digits = fraction == Fraction::Millis ? fmt::format("{:03}", ns / 1000000) : fmt::format("{:09}", ns);
    auto last = digits.find_last_not_of('0');
    if (last != std::string::npos) out += "." + digits.substr(0, last + 1);
  }
  if (offset == seconds(0)) {
    out += 'Z';
  } else {
    auto abs = offset < seconds(0) ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < seconds(0) ? '-' : '+', abs.count() / 3600, abs.count() / 60 % 60);
  }
  return out;
}

std::string FormatRfc3339(std::chrono::system_clock::time_point t, const Zone& zone, Fraction fraction) {
  return FormatRfc3339(t, zone.Offset(t), fraction);
}

namespace {

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // Text that is too short gives -1 as well, so the parser can probe fixed columns without
  // checking the length first.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

vrelkit::Result<ParsedTime> ParseRfc3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return vrelkit::Result<ParsedTime>{{}, vrelkit::Error::Format("parsing time {:?}: {}", text, why)};
  };
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || !expect(text, 4, '-') || !expect(text, 7, '-') ||
      !expect(text, 10, 'T') || !expect(text, 13, ':') || !expect(text, 16, ':'))
    return fail("not of the form YYYY-MM-DDThh:mm:ss");
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // Needs all three fields together: 2021-02-29 has valid digits but is no calendar day.
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23 || mi > 59 || s > 59) return fail("time of day out of range");

  size_t pos = 19;
  nanoseconds frac{0};
  if (expect(text, pos, '.')) {
    size_t start = ++pos;
    int64_t ns = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) ns = ns * 10 + (text[pos++] - '0');
    size_t n = pos - start;
    if (n == 0) return fail("empty fraction of a second");
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return fail("more than nine fractional digits");
    // Scales to nanoseconds by the count of digits read: ".25" gives n = 2, so 25 is multiplied by
    // ten seven times, to 250000000.
    for (size_t i = n; i < 9; ++i) ns *= 10;
    frac = nanoseconds(ns);
  }

  seconds offset{0};
  if (expect(text, pos, 'Z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || !expect(text, pos + 3, ':')) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = seconds(oh * 3600 + om * 60);
    // The sign must be read before pos moves past the six characters of the offset.
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != text.size()) return fail("extra text after the time");

  // The fields are wall clock time, so 12:00 at +02:00 becomes 10:00 UTC once the offset is
  // subtracted.
  auto local = date::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
               seconds(s) + frac;
  auto instant = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(local - offset));
  return {{instant, offset}, {}};
}

}  // namespace quelvar::utils
