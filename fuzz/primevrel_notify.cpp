// The core service's change notifications: decoding and applying them to a site cache.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vrelkit/primevrel/notify.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vrelkit::primevrel;
  auto val = nlohmann::json::parse(data, data + size, nullptr, false);
  if (val.is_discarded()) return 0;
  auto n = NotifyFromJson(val);
  if (n.err) return 0;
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
  }
  return 0;
}
