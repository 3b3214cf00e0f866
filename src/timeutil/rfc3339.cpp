/*
 * Writes an instant as local date and time text. The Zone overload looks up the offset in force at
 * that instant and hands it to the other overload, which shifts the time by it and splits the
 * result into calendar fields.
 */
#include "timeutil/rfc3339.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quelvar::timeutil {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string FormatRfc3339(std::chrono::system_clock::time_point t, seconds offset, Fraction fraction) {
  auto local = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + offset;
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 s becomes 1969-12-31
  // 23:59:59.
  auto days = date::floor<date::days>(date::sys_time<nanoseconds>(local));
  date::year_month_day ymd(days);
  date::hh_mm_ss<nanoseconds> tod(local - days.time_since_epoch());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (fraction != Fraction::None) {
    auto ns = tod.subseconds().count();
    std::string digits = fraction == Fraction::Millis ? fmt::format("{:03}", ns / 1000000) : fmt::format("{:09}", ns);
    auto last = digits.find_last_not_of('0');
    // 250 ms gives "250", cut to ".25"; all zeros give npos and no fraction.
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

}  // namespace quelvar::timeutil
