// Topic matching against MQTT subscription patterns, and the check of a topic before it is published.
//
//   RouteIncludesTopic("pt:j1/+/rt:app/rn:quelvar/ad:1", "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1");  // true
//   RouteIncludesTopic("pt:j1/mt:evt/#", "pt:j1/mt:evt");                                       // true
//   CheckPublishTopic("pt:j1/mt:rsp/rt:app/rn:x/+");  // "wildcards are not allowed in a publish topic: ..."
//
// Both texts are split on every "/" with empty components kept. "+" matches exactly one component
// (an empty one too); "#" matches everything from its position on, including nothing, and ends the
// comparison even in the middle of a route. Other components compare byte for byte.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "vrelkit/error.hpp"

namespace vrelkit::utils {

bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// The most levels a published topic may have. The hub's topics have three to seven, and a global
// prefix adds one or two; brokers refuse deep topics (mosquitto past 200 separators) by dropping the
// connection, and with it everything that was to follow.
inline constexpr std::size_t kMaxTopicLevels = 32;
// MQTT's bound on a topic's length in bytes.
inline constexpr std::size_t kMaxTopicBytes = 65535;

// Whether `topic` can be published without the broker taking it as a protocol error (which closes the
// connection): not empty, at most kMaxTopicBytes bytes and kMaxTopicLevels levels, no wildcard
// ("wildcards are not allowed in a publish topic: <topic>"), no NUL (the client library would cut the
// topic there). The topic in an error text is cut after 100 bytes. UTF-8 is left to the client library,
// which refuses a malformed topic without sending it.
Error CheckPublishTopic(std::string_view topic);
// A response topic taken from a request: as above, and no empty level either (none of the hub's topics
// has one, so such a topic answers nobody). Empty levels are valid MQTT, so other publications keep them.
Error CheckResponseTopic(std::string_view topic);

}  // namespace vrelkit::utils
