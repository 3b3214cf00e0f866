// Topic parsing and matching of arbitrary text. The input is a route and a topic separated by the first
// newline (or a topic alone).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vrelkit/address.hpp"
#include "vrelkit/utils/topic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view route = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view topic = nl == std::string_view::npos ? in : in.substr(nl + 1);

  (void)vrelkit::utils::RouteIncludesTopic(route, topic);
  // Every text matches itself, and "#" matches everything.
  if (!vrelkit::utils::RouteIncludesTopic(topic, topic)) std::abort();
  if (!vrelkit::utils::RouteIncludesTopic("#", topic)) std::abort();

  (void)vrelkit::AddGlobalPrefixToTopic(route, topic);
  (void)vrelkit::DetachGlobalPrefixFromTopic(topic);

  auto r = vrelkit::NewAddressFromString(topic);
  if (r.err) {
    if (r.err.Text() != "Incorrectly formatted address") std::abort();
    return 0;
  }
  vrelkit::Address a = r.value;
  const std::string serialized = a.Serialize();
  // A device address writes every field; without wildcards it parses back to itself.
  if (a.ResourceType == "dev") {
    for (const std::string* f : {&a.PayloadType, &a.MsgType, &a.ResourceName, &a.ResourceAddress, &a.ServiceName,
                                 &a.ServiceAddress}) {
      if (*f == "+" || *f == "#") return 0;
    }
    // After an empty "sv" the second "ad" is read as the resource address again.
    if (a.ServiceName.empty()) return 0;
    auto back = vrelkit::NewAddressFromString(serialized);
    if (back.err || !(back.value == a)) std::abort();
  }
  return 0;
}
