// Numbers with a fixed count of decimals, as the engine's log lines print them ("%.2f"), with the
// texts those lines have always shown for NaN and infinities.
//
//   fixedText(2500, 2) == "2500.00"    fixedText(NaN, 2) == "NaN"    fixedText(-inf, 4) == "-Inf"
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace quelvar::dudevazar {

inline std::string fixedText(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace quelvar::dudevazar
