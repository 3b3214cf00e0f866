// RFC 3339 time texts, in the forms the hub and its peers exchange.
//
//   FormatRfc3339(t, Oslo(), Fraction::None)   2021-09-01T14:05:00+02:00     whole seconds
//   FormatRfc3339(t, Local(), Fraction::Millis) 2021-10-05T14:03:07.25+02:00 up to 3 digits, truncated
//   FormatRfc3339(t, Oslo(), Fraction::Nanos)  2021-10-05T12:03:07.123456789Z up to 9 digits
//
// Trailing zeros of the fraction are dropped, and there is no dot when the fraction is zero. A zero
// offset is written "Z"; other offsets as +hh:mm / -hh:mm.
//
// Reading these texts is vrelkit's `ParseRfc3339`, shared with the bus library.
//
// Thread-safety: plain functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <vrelkit/error.hpp>

#include "timeutil/zones.hpp"

namespace quelvar::timeutil {

enum class Fraction { None, Millis, Nanos };

std::string FormatRfc3339(std::chrono::system_clock::time_point t, const Zone& zone, Fraction fraction);
std::string FormatRfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset, Fraction fraction);

}  // namespace quelvar::timeutil
