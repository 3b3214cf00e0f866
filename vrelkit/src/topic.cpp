#include "vrelkit/utils/topic.hpp"

namespace vrelkit::utils {
namespace {

// Takes the next "/"-separated component off the front of `s`. `s` stays valid (empty components
// count), and `more` turns false once the last component has been taken.
std::string_view nextComponent(std::string_view& s, bool& more) {
  size_t pos = s.find('/');
  if (pos == std::string_view::npos) {
    more = false;
    return s;
  }
  std::string_view c = s.substr(0, pos);
  s.remove_prefix(pos + 1);
  return c;
}

}  // namespace

// A loop over both component lists from the front; no lists are built, as this runs for every
// subscription on every delivered message.
bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  bool routeMore = true;
  bool topicMore = true;
  while (true) {
    if (!routeMore) return !topicMore;
    std::string_view r = nextComponent(route, routeMore);
    if (r == "#") return true;
    if (!topicMore) return false;
    std::string_view t = nextComponent(topic, topicMore);
    if (r != "+" && r != t) return false;
  }
}

}  // namespace vrelkit::utils
