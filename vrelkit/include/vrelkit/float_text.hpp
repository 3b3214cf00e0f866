// The general text form of a number used in log lines and report values: the fewest digits that
// read back to the same double, in plain notation when the decimal exponent is from -4 to 5 and in
// exponent notation otherwise, with at least two exponent digits.
//
//   FormatGeneral(812.5) == "812.5"    FormatGeneral(0.00005) == "5e-05"    FormatGeneral(1e6) == "1e+06"
//   FormatGeneral(NaN) == "NaN"        FormatGeneral(-inf) == "-Inf"
#pragma once

#include <string>

namespace vrelkit {

std::string FormatGeneral(double v);

}  // namespace vrelkit
