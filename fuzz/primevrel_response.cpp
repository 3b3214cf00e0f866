// The core service's response value: record decoding of every component the getters read.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vrelkit/primevrel/response.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto val = nlohmann::json::parse(data, data + size, nullptr, false);
  if (val.is_discarded()) return 0;
  auto r = vrelkit::primevrel::ResponseFromJson(val);
  if (r.err) return 0;
  vrelkit::primevrel::Site site = vrelkit::primevrel::SiteFromResponse(r.value);
  (void)site;
  return 0;
}
