#include "vrelkit/utils/topic.hpp"

#include <algorithm>
#include <string>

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

// A topic as an error text shows it: a long one is cut, so that a line stays a line.
std::string shown(std::string_view topic) {
  constexpr std::size_t kShown = 100;
  if (topic.size() <= kShown) return std::string(topic);
  return std::string(topic.substr(0, kShown)) + "...";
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

Error CheckPublishTopic(std::string_view topic) {
  if (topic.empty()) return Error("empty publish topic");
  if (topic.size() > kMaxTopicBytes) {
    return Error::Format("publish topic too long: {} bytes (at most {}): {}", topic.size(), kMaxTopicBytes,
                         shown(topic));
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Error("wildcards are not allowed in a publish topic: " + shown(topic));
  }
  if (auto nul = topic.find('\0'); nul != std::string_view::npos) {
    return Error("NUL in a publish topic after: " + shown(topic.substr(0, nul)));
  }
  const std::size_t levels = 1 + static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/'));
  if (levels > kMaxTopicLevels) {
    return Error::Format("publish topic has {} levels (at most {}): {}", levels, kMaxTopicLevels, shown(topic));
  }
  return {};
}

Error CheckResponseTopic(std::string_view topic) {
  if (auto err = CheckPublishTopic(topic)) return err;
  for (std::size_t i = 0; i < topic.size(); ++i) {
    if (topic[i] == '/' && (i == 0 || i + 1 == topic.size() || topic[i + 1] == '/')) {
      return Error("empty level in a publish topic: " + shown(topic));
    }
  }
  return {};
}

}  // namespace vrelkit::utils
