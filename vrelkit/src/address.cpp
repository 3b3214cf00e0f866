/*
 * Converts between Address records and topics made of key:value parts joined by slashes, and adds
 * or strips a global prefix. Serializing picks the parts by resource type, while parsing assigns
 * them by key and depends on order only for the repeated "ad". The two prefix functions work on
 * the plain text and do not check the rest of the topic.
 */
#include "vrelkit/address.hpp"


namespace vrelkit {
namespace {

// Splits on every separator; empty parts count, so "" gives one empty part.
template <typename F>
void forEachPart(std::string_view s, char sep, F&& f) {
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, pos - start));
    start = pos + 1;
  }
}

void appendComponent(std::string& out, std::string_view key, const std::string& value) {
  if (!out.empty()) out += '/';
  // MQTT wildcards must fill a whole topic level, so they are written without their key. Such a
  // filter does not parse back, because a later part without a colon is rejected.
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

std::string Address::Serialize() {
  // The default is stored in the object, so serializing changes an address whose payload type was
  // empty.
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  const bool dev = ResourceType == "dev";
  const bool resource = ResourceType == "app" || ResourceType == "cloud" || ResourceType == "ad";
  if (dev || resource || ResourceType == "discovery") {
    appendComponent(out, "pt", PayloadType);
    appendComponent(out, "mt", MsgType);
    appendComponent(out, "rt", ResourceType);
    if (dev || resource) {
      appendComponent(out, "rn", ResourceName);
      appendComponent(out, "ad", ResourceAddress);
    }
    if (dev) {
      appendComponent(out, "sv", ServiceName);
      appendComponent(out, "ad", ServiceAddress);
    }
  }
  if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + out;
  return out;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address a;
  bool first = true;
  bool bad = false;
  forEachPart(topic, '/', [&](std::string_view component) {
    // The walk cannot be stopped from inside the callback, so this flag makes the remaining parts
    // no-ops.
    if (bad) return;
    const bool isFirst = first;
    first = false;
    size_t colon = component.find(':');
    if (colon == std::string_view::npos) {
      // Only the first part may lack a colon, so a prefix of several levels such as "a/b" must be
      // detached beforehand. An empty topic yields an empty address without an error.
      if (isFirst) {
        a.GlobalPrefix = std::string(component);
      } else {
        bad = true;
      }
      return;
    }
    if (component.find(':', colon + 1) != std::string_view::npos) {
      bad = true;
      return;
    }
    std::string_view key = component.substr(0, colon);
    std::string value(component.substr(colon + 1));
    // Unknown keys are ignored. The key "ad" occurs twice in device topics: before a non-empty
    // "sv" it is the resource address, after it the service address.
    if (key == "pt") {
      a.PayloadType = std::move(value);
    } else if (key == "mt") {
      a.MsgType = std::move(value);
    } else if (key == "rt") {
      a.ResourceType = std::move(value);
    } else if (key == "rn") {
      a.ResourceName = std::move(value);
    } else if (key == "sv") {
      a.ServiceName = std::move(value);
    } else if (key == "ad") {
      (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = std::move(value);
    }
  });
  if (bad) return {{}, Error("Incorrectly formatted address")};
  return {std::move(a), {}};
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  if (topic.empty()) return {};
  // A topic with a leading slash brings its own separator, so "site" and "/pt:j1" give
  // "site/pt:j1".
  if (topic.front() == '/') return std::string(prefix) + std::string(topic);
  if (!isBlank(prefix)) return std::string(prefix) + "/" + std::string(topic);
  return std::string(topic);
}

DetachedTopic DetachGlobalPrefixFromTopic(std::string_view topic) {
  // The first component containing "pt:" starts the topic proper.
  size_t start = 0;
  while (true) {
    size_t end = topic.find('/', start);
    std::string_view component = topic.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.find("pt:") != std::string_view::npos) {
      DetachedTopic d;
      // Drops the slash before the topic: for "a/b/pt:j1", start is 4 and the prefix is the first
      // 3 characters, "a/b". The zero case keeps start - 1 from wrapping.
      d.Prefix = std::string(topic.substr(0, start == 0 ? 0 : start - 1));
      d.Topic = std::string(topic.substr(start));
      return d;
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace vrelkit
