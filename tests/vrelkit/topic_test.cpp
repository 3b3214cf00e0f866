/*
 * Checks two sets of topic rules with tables: which topics a subscription route covers, and which
 * topics may be published to or named as a response address. The route table includes the corners
 * of the "+" and "#" wildcards, such as empty components and a "#" that also covers its parent
 * level. The publish table compares the exact error text, so it also fixes which reason wins when
 * a topic breaks several rules.
 */
#include "vrelkit/utils/topic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vrelkit::utils {
namespace {

// A "+" needs a component to stand for, even an empty one: "a/" has two components and matches
// "a/+", while "a" has one and does not.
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
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want) << c.route << " vs " << c.topic;
}

// What may be published: every form the hub uses, up to the bounds; beyond them, or with what MQTT
// forbids in a publish topic, the reason (the topic cut after 100 bytes).
TEST(CheckPublishTopic, Table) {
  // Builds a topic of n levels, the first being "pt:j1": levels(3) gives "pt:j1/a/a".
  const auto levels = [](std::size_t n) {
    std::string t = "pt:j1";
    for (std::size_t i = 1; i < n; ++i) t += "/a";
    return t;
  };
  // 5 + 29999 * 2 = 60003 bytes, still under the length bound, so the number of levels is what
  // gets refused. With "/#" added, the wildcard is reported instead.
  const std::string deep = levels(30000);
  const std::string cut = deep.substr(0, 100) + "...";
  struct Case {
    // A std::string, so that the last row can hold a NUL: 12 bytes, the NUL and "/x" make 15.
    std::string topic;
    std::string want;  // "" when it may be published
    bool responseOnly = false;  // refused as a response topic only
  } cases[] = {
      {"pt:j1/mt:rsp/rt:app/rn:tester/ad:1", ""},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0", ""},
      {"site7/pt:j1/mt:cmd/rt:discovery", ""},
      {"pt:j1/mt:evt/rt:app/rn:quelvar/ad:", ""},
      {levels(32), ""},
      {std::string(65535, 'a'), ""},
      {"", "empty publish topic"},
      {levels(33), "publish topic has 33 levels (at most 32): " + levels(33)},
      {deep, "publish topic has 30000 levels (at most 32): " + cut},
      {std::string(65536, 'a'), "publish topic too long: 65536 bytes (at most 65535): " + std::string(100, 'a') + "..."},
      {"pt:j1/mt:rsp/rt:app/rn:tester/+", "wildcards are not allowed in a publish topic: pt:j1/mt:rsp/rt:app/rn:tester/+"},
      {"pt:j1/#", "wildcards are not allowed in a publish topic: pt:j1/#"},
      {deep + "/#", "wildcards are not allowed in a publish topic: " + cut},
      {"/pt:j1/mt:rsp", "empty level in a publish topic: /pt:j1/mt:rsp", true},
      {"pt:j1//mt:rsp", "empty level in a publish topic: pt:j1//mt:rsp", true},
      {"pt:j1/mt:rsp/", "empty level in a publish topic: pt:j1/mt:rsp/", true},
      {std::string("pt:j1/mt:rsp\0/x", 15), "NUL in a publish topic after: pt:j1/mt:rsp"},
  };
  for (const auto& c : cases) {
    // Rows marked responseOnly have an empty level: publishing there is allowed, while the same
    // topic as a response address is refused.
    EXPECT_EQ(CheckPublishTopic(c.topic).Text(), c.responseOnly ? "" : c.want) << c.topic.substr(0, 100);
    EXPECT_EQ(CheckResponseTopic(c.topic).Text(), c.want) << c.topic.substr(0, 100);
  }
}

}  // namespace
}  // namespace vrelkit::utils
