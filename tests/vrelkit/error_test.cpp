#include "vrelkit/error.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vrelkit {
namespace {

// Refused input is quoted in error texts whatever its bytes: escapes for what cannot be shown, and
// never a byte of a broken UTF-8 character passed on.
TEST(QuoteText, EscapesWhatCannotBeShown) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", R"("")"},
      {"2021-08-26 17:47", R"("2021-08-26 17:47")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x14\x7f", 3), R"("\x00\x14\x7f")"},
      {"Fjordstr\xc3\xb8m \xe2\x82\xac \xf0\x9f\x98\x80", "\"Fjordstr\xc3\xb8m \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xcf\xd2\xcf", R"("\xcf\xd2\xcf")"},          // no continuation bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"230-/\xcf\xd2\xcf\x14--00:00\xda", R"("230-/\xcf\xd2\xcf\x14--00:00\xda")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace vrelkit
