// Topic addresses of the hub's bus.
//
// Every MQTT topic on the bus is a path of "key:value" components that names the payload encoding,
// the message kind and the resource (and, for devices, the service) that sends or receives it.
// `Address` is the parsed form of such a topic:
//
//   pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0   (device service)
//   pt:j1/mt:evt/rt:app/rn:quelvar/ad:1                     (application)
//   pt:j1/mt:cmd/rt:discovery                               (discovery)
//
// A topic may carry a global prefix in front of it (a first component without a colon).
//
//   vrelkit::Address a{.MsgType = "evt", .ResourceType = "app", .ResourceName = "quelvar", .ResourceAddress = "1"};
//   std::string topic = a.Serialize();  // "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1", a.PayloadType is now "j1"
//
// Thread-safety: plain value. `Serialize` writes "j1" into an empty `PayloadType`, so give an address its
// payload type before several threads serialise it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vrelkit/error.hpp"

namespace vrelkit {

struct Address {
  std::string GlobalPrefix{};
  std::string PayloadType{};      // "pt"
  std::string MsgType{};          // "mt"
  std::string ResourceType{};     // "rt"
  std::string ResourceName{};     // "rn"
  std::string ResourceAddress{};  // the first "ad"
  std::string ServiceName{};      // "sv"
  std::string ServiceAddress{};   // the "ad" after "sv"

  // The topic text. Sets an empty PayloadType to "j1" first. Resource types other than "dev", "app",
  // "cloud", "ad" and "discovery" give an empty topic (or the prefix and "/" when a prefix is set).
  // A field holding exactly "+" or "#" is written as that bare wildcard, without its key.
  std::string Serialize();

  friend bool operator==(const Address&, const Address&) = default;
};

// Parses a topic. Fails with "Incorrectly formatted address" when a component other than the first
// lacks a colon or has more than one. Unknown keys are ignored; a repeated key overwrites.
Result<Address> NewAddressFromString(std::string_view topic);

// Puts `prefix` in front of `topic`: directly when the topic starts with "/", with a "/" between them
// when the prefix is not blank, otherwise (and for an empty topic) the topic is returned unchanged.
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

struct DetachedTopic {
  std::string Prefix;  // the components before the first one containing "pt:", joined by "/"
  std::string Topic;   // that component and everything after it
  friend bool operator==(const DetachedTopic&, const DetachedTopic&) = default;
};

// Splits a topic into its global prefix and the rest. Both are empty when no component contains "pt:".
DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace vrelkit
