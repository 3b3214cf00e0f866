/*
 * Pins the text FormatGeneral gives a double: the shortest digits that still identify the value,
 * plus names for NaN and the infinities.
 */
#include <vrelkit/float_text.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vrelkit {
namespace {

TEST(FormatGeneral, ShortestDigitsWithTheExponentRule) {
  // 0.0001 stays plain while 0.00005 becomes 5e-05; 123456 stays plain while 1e6 becomes 1e+06.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {812.5, "812.5"},        {0, "0"},
      {-0.0, "-0"},            {3, "3"},
      {0.125, "0.125"},        {0.0001, "0.0001"},
      {0.00005, "5e-05"},      {123456, "123456"},
      {1e6, "1e+06"},          {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},   {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace vrelkit
