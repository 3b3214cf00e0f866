// RFC 3339 time texts as the hub and its peers write them: "YYYY-MM-DDThh:mm:ss[.f…](Z|+hh:mm|-hh:mm)".
//
// `ParseRfc3339` checks every field's range and never throws. The fraction of a second has one digit or
// more; digits past the ninth (finer than a nanosecond) are read and dropped, as the peers' own readers
// do. The time, and its wall time in the written offset, must lie within what the system clock holds
// (the years 1678 to 2261 with libstdc++'s nanoseconds). Anything else, lower-case "t" and "z"
// included, is an error "parsing time "<text>": <why>".
//
//   auto r = vrelkit::ParseRfc3339("2021-10-05T14:03:07.25+02:00");
//   // r.value.instant == 12:03:07.25 UTC, r.value.offset == 2h
//
// Thread-safety: a plain function.
#pragma once

#include <chrono>
#include <string_view>

#include "vrelkit/error.hpp"

namespace vrelkit {

struct ParsedTime {
  std::chrono::system_clock::time_point instant;
  std::chrono::seconds offset{0};  // the offset written in the text
};

Result<ParsedTime> ParseRfc3339(std::string_view text);

}  // namespace vrelkit
