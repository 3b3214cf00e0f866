#include "vrelkit/rfc3339.hpp"

#include <cstdint>

namespace vrelkit {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// Whole seconds that, with any fraction below a second added, the system clock can hold.
bool inClockRange(seconds t) {
  using std::chrono::system_clock;
  constexpr seconds lowest = std::chrono::duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  constexpr seconds highest = std::chrono::duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  return t >= lowest && t <= highest;
}

}  // namespace

Result<ParsedTime> ParseRfc3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Result<ParsedTime>{{}, Error::Format("parsing time {}: {}", QuoteText(text), why)};
  };
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || !expect(text, 4, '-') || !expect(text, 7, '-') ||
      !expect(text, 10, 'T') || !expect(text, 13, ':') || !expect(text, 16, ':'))
    return fail("not of the form YYYY-MM-DDThh:mm:ss");
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                 std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23 || mi > 59 || s > 59) return fail("time of day out of range");

  size_t pos = 19;
  nanoseconds frac{0};
  if (expect(text, pos, '.')) {
    size_t start = ++pos;
    int64_t ns = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) ns = ns * 10 + (text[pos++] - '0');
    const size_t n = pos - start;
    if (n == 0) return fail("empty fraction of a second");
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;  // finer than a nanosecond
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
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != text.size()) return fail("extra text after the time");

  // Whole seconds first: they cannot overflow for any year of four digits, while the clock's own
  // unit (nanoseconds) spans only the years 1678-2261. Both the instant and its wall time must fit, so
  // that the time can be written back with its offset.
  const seconds local = std::chrono::duration_cast<seconds>(std::chrono::sys_days(ymd).time_since_epoch()) +
                        std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s);
  const seconds utc = local - offset;
  if (!inClockRange(local) || !inClockRange(utc)) return fail("outside the years the clock can hold");
  auto instant = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(utc) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(frac));
  return {{instant, offset}, {}};
}

}  // namespace vrelkit
