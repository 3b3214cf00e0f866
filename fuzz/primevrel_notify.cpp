// The core service's change notifications: decoding and applying them to a site cache. A refusal
// gives an error text; an applied notification keeps every record ID once per list, leaves an added or
// edited record in the cache and a deleted one out of it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vrelkit/primevrel/notify.hpp"

namespace {

using namespace vrelkit::primevrel;

template <typename T>
bool idsUnique(const std::vector<T>& list) {
  std::set<std::int64_t> seen;
  for (const auto& r : list) {
    if (!seen.insert(r.ID).second) return false;
  }
  return true;
}

template <typename T>
std::optional<std::int64_t> idOf(const std::optional<T>& r) {
  if (!r) return std::nullopt;
  return r->ID;
}

// The ID of the record the notification carries for its own component, when it decodes.
std::optional<std::int64_t> recordID(const Notify& n) {
  const std::string& c = n.Component;
  if (c == "device") return idOf(n.GetDevice());
  if (c == "thing") return idOf(n.GetThing());
  if (c == "room") return idOf(n.GetRoom());
  if (c == "area") return idOf(n.GetArea());
  if (c == "shortcut") return idOf(n.GetShortcut());
  if (c == "timer") return idOf(n.GetTimer());
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto val = nlohmann::json::parse(data, data + size, nullptr, false);
  if (val.is_discarded()) return 0;
  auto n = NotifyFromJson(val);
  if (n.err) {
    if (n.err.Text().empty()) std::abort();
    return 0;
  }
  const std::string& c = n.value.Component;
  for (bool appsSync : {false, true}) {
    Site site;
    for (std::int64_t id : {1, 5, 9}) {
      Device d;
      d.ID = id;
      site.Devices.push_back(d);
      Room r;
      r.ID = id;
      site.Rooms.push_back(r);
    }
    ApplyNotify(site, n.value, appsSync);
    if (!idsUnique(site.Devices) || !idsUnique(site.Rooms) || !idsUnique(site.Things) || !idsUnique(site.Areas) ||
        !idsUnique(site.Shortcuts) || !idsUnique(site.Timers))
      std::abort();

    const bool handled = c == "area" || c == "device" || c == "thing" || c == "room" ||
                         (appsSync && (c == "shortcut" || c == "timer"));
    if (!handled) continue;
    if (n.value.Cmd == "add" || n.value.Cmd == "edit") {
      if (auto id = recordID(n.value); id && site.FindIndex(c, *id) == -1) std::abort();
    } else if (n.value.Cmd == "delete" && n.value.Id.is_number()) {
      const double id = std::trunc(n.value.Id.get<double>());
      if (std::isfinite(id) && std::abs(id) < 9e18 && site.FindIndex(c, static_cast<std::int64_t>(id)) != -1)
        std::abort();
    }
  }
  return 0;
}
