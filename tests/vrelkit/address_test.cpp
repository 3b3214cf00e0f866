/*
 * Checks the conversion between topic strings and address structs in both directions, and the two
 * helpers that add or split off a global prefix. A topic is a row of key:value components
 * separated by slashes, optionally led by a prefix. Most tests are tables of input and expected
 * result. Serializing also changes the address it is called on, which the table loop and the round
 * trip depend on.
 */
#include "vrelkit/address.hpp"

#include <gtest/gtest.h>

namespace vrelkit {
namespace {

TEST(Address, SerializeByResourceType) {
  // The resource type decides the shape: discovery leaves out name and address, and an unknown
  // type such as "thing" yields nothing beyond the prefix and its slash. Wildcards stand alone as
  // a component, so "#" replaces mt: and "+" replaces the service's ad:. An empty resource address
  // still leaves a bare "ad:".
  struct Case {
    Address in;
    std::string want;
  } cases[] = {
      {{.MsgType = "evt", .ResourceType = "app", .ResourceName = "quelvar", .ResourceAddress = "1"},
       "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1"},
      {{.MsgType = "cmd", .ResourceType = "discovery", .ResourceName = "x", .ResourceAddress = "2"},
       "pt:j1/mt:cmd/rt:discovery"},
      {{.PayloadType = "j1", .MsgType = "evt", .ResourceType = "dev", .ResourceName = "zw", .ResourceAddress = "1",
        .ServiceName = "meter_elec", .ServiceAddress = "18_0"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0"},
      {{.MsgType = "evt", .ResourceType = "dev", .ResourceName = "zw", .ResourceAddress = "1",
        .ServiceName = "meter_elec", .ServiceAddress = "+"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/+"},
      {{.MsgType = "#", .ResourceType = "cloud", .ResourceName = "backend"}, "pt:j1/#/rt:cloud/rn:backend/ad:"},
      {{.PayloadType = "j2", .MsgType = "evt", .ResourceType = "ad", .ResourceName = "zw", .ResourceAddress = "1"},
       "pt:j2/mt:evt/rt:ad/rn:zw/ad:1"},
      {{.MsgType = "evt", .ResourceType = "thing"}, ""},
      {{.GlobalPrefix = "site", .MsgType = "evt", .ResourceType = "thing"}, "site/"},
      {{.GlobalPrefix = "site", .MsgType = "evt", .ResourceType = "discovery"}, "site/pt:j1/mt:evt/rt:discovery"},
  };
  // The reference is not const because Serialize fills in a missing payload type on the address
  // itself.
  for (auto& c : cases) {
    EXPECT_EQ(c.in.Serialize(), c.want);
    EXPECT_FALSE(c.in.PayloadType.empty()) << "Serialize sets the payload type";
  }
  Address a{.ResourceType = "app"};
  a.Serialize();
  EXPECT_EQ(a.PayloadType, "j1");
}

TEST(Address, Parse) {
  // Unknown keys are skipped and a repeated key takes its last value, so pt:j1/pt:j2 gives j2. A
  // first component without a colon is the prefix. An empty service name does not count as a
  // service, so in "sv:/ad:9" the 9 is still the resource address. An empty topic parses to an
  // empty address without an error.
  struct Case {
    std::string topic;
    Address want;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0",
       {.PayloadType = "j1", .MsgType = "evt", .ResourceType = "dev", .ResourceName = "zw", .ResourceAddress = "1",
        .ServiceName = "meter_elec", .ServiceAddress = "18_0"}},
      {"pfx/pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1",
       {.GlobalPrefix = "pfx", .PayloadType = "j1", .MsgType = "cmd", .ResourceType = "app",
        .ResourceName = "quelvar", .ResourceAddress = "1"}},
      {"pt:j1/mt:evt/xx:5/zz:", {.PayloadType = "j1", .MsgType = "evt"}},
      {"", {}},
      {"pt:j1/pt:j2/mt:", {.PayloadType = "j2", .MsgType = ""}},
      // "ad" before "sv" is the resource address, after it the service address.
      {"ad:1/sv:s/ad:2/ad:3", {.ResourceAddress = "1", .ServiceName = "s", .ServiceAddress = "3"}},
      {"sv:/ad:9", {.ResourceAddress = "9"}},
      {"+", {.GlobalPrefix = "+"}},
      {"/pt:j1", {.PayloadType = "j1"}},  // an empty first component is an empty prefix
  };
  for (const auto& c : cases) {
    auto r = NewAddressFromString(c.topic);
    EXPECT_FALSE(r.err) << c.topic;
    EXPECT_EQ(r.value, c.want) << c.topic;
  }
}

// A component without a colon is accepted only in first place, so a later "+" or "#", a doubled
// slash and a trailing slash all fail. More than one colon in a component fails too, even in the
// first.
TEST(Address, ParseErrors) {
  for (std::string topic : {"pt:j1/+/rt:app", "pt:j1/mt:evt/rt:dev/ad:1:2", "pt:j1/mt:evt/", "a//b", "pt:j1/#",
                            "a:b:c", "pt:j1/mt:evt/rt:app/rn:x/ad:1/"}) {
    auto r = NewAddressFromString(topic);
    EXPECT_EQ(r.err.Text(), "Incorrectly formatted address") << topic;
    // On an error the value is a default address; the components read before the bad one are not
    // handed out.
    EXPECT_EQ(r.value, Address{}) << topic;
  }
}

TEST(Address, SerializeParseRoundTrip) {
  Address a{.GlobalPrefix = "p", .MsgType = "cmd", .ResourceType = "dev", .ResourceName = "zw",
            .ResourceAddress = "1", .ServiceName = "out_bin_switch", .ServiceAddress = "5_0"};
  auto r = NewAddressFromString(a.Serialize());
  ASSERT_FALSE(r.err);
  // The payload type was not set on a; the two are equal because Serialize has stored "j1" in it
  // before the comparison.
  EXPECT_EQ(r.value, a);
}

TEST(Address, AddGlobalPrefix) {
  // A prefix of blanks counts as none. With a prefix, a leading slash of the topic is absorbed, so
  // only one slash joins the two; without one the topic comes back unchanged, slash included. An
  // empty topic stays empty.
  struct Case {
    std::string prefix, topic, want;
  } cases[] = {
      {"site", "pt:j1/mt:evt", "site/pt:j1/mt:evt"},
      {"site", "/pt:j1/mt:evt", "site/pt:j1/mt:evt"},
      {"", "/pt:j1", "/pt:j1"},
      {"", "pt:j1", "pt:j1"},
      {" \t", "pt:j1", "pt:j1"},
      {"site", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddGlobalPrefixToTopic(c.prefix, c.topic), c.want) << c.prefix << "|" << c.topic;
}

TEST(Address, DetachGlobalPrefix) {
  // The split falls at the slash before the component that contains "pt:", even when the component
  // does not start with it, as in "xpt:y". Only that one slash is removed, so "a//pt:j1" leaves
  // the prefix "a/". Without "pt:" both parts are empty.
  struct Case {
    std::string topic;
    DetachedTopic want;
  } cases[] = {
      {"pfx/x/pt:j1/mt:evt/rt:app/rn:a/ad:1", {"pfx/x", "pt:j1/mt:evt/rt:app/rn:a/ad:1"}},
      {"pt:j1/mt:evt", {"", "pt:j1/mt:evt"}},
      {"a/xpt:y/b", {"a", "xpt:y/b"}},
      {"mt:evt/rt:app", {"", ""}},
      {"", {"", ""}},
      {"a//pt:j1", {"a/", "pt:j1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DetachGlobalPrefixFromTopic(c.topic), c.want) << c.topic;
}

}  // namespace
}  // namespace vrelkit
