// Topic matching against MQTT subscription patterns.
//
//   RouteIncludesTopic("pt:j1/+/rt:app/rn:quelvar/ad:1", "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1");  // true
//   RouteIncludesTopic("pt:j1/mt:evt/#", "pt:j1/mt:evt");                                       // true
//
// Both texts are split on every "/" with empty components kept. "+" matches exactly one component
// (an empty one too); "#" matches everything from its position on, including nothing, and ends the
// comparison even in the middle of a route. Other components compare byte for byte.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace vrelkit::utils {

bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace vrelkit::utils
