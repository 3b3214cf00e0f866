#include "vrelkit/utils/topic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vrelkit::utils {
namespace {

TEST(RouteIncludesTopic, Table) {
  const std::string appRoute = fmt::format("pt:j1/+/rt:app/rn:{}/ad:1", "quelvar");
  struct Case {
    std::string route, topic;
    bool want;
  } cases[] = {
      {appRoute, "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", true},
      {appRoute, "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:2", false},
      {appRoute, "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1/x", false},
      {"pt:j1/mt:evt/#", "pt:j1/mt:evt", true},
      {"pt:j1/mt:evt/#", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1", true},
      {"pt:j1/mt:evt/#", "pt:j1/mt:cmd/rt:dev", false},
      {"a/#/z", "a/b/c", true},  // "#" ends the comparison wherever it stands
      {"#", "", true},
      {"#", "a/b", true},
      {"a/+", "a", false},
      {"a/+", "a/", true},  // "+" matches an empty component
      {"a/+/c", "a//c", true},
      {"a", "a/b", false},
      {"a/b", "a", false},
      {"", "", true},
      {"", "a", false},
      {"a", "A", false},
      {"+", "", true},
      {"a//b", "a//b", true},
      {"a/b/", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want) << c.route << " vs " << c.topic;
}

}  // namespace
}  // namespace vrelkit::utils
