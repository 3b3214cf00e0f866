// The provider registry's file, as the company's registry answers it: any bytes either fail with an
// error text or give one screen entry per array element, and the entries, written back as a registry
// file, decode to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "router/vrel_router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = quelvar::router::DecodeProviders(in);
  if (r.err) {
    if (r.err.Text().empty()) std::abort();
    return 0;
  }
  const json doc = json::parse(in, nullptr, false);
  if (!r.value.is_array() || !doc.is_array() || doc.size() != r.value.size()) std::abort();
  json file = json::array();
  for (const json& e : r.value) {
    const json& val = e.at("val");
    const json& label = e.at("label");
    if (!val.is_string() || !label.at("en").is_string() || label.at("en") != label.at("no")) std::abort();
    file.push_back({{"providerId", val}, {"providerName", label.at("en")}});
  }
  auto again = quelvar::router::DecodeProviders(file.dump());
  if (again.err || again.value != r.value) std::abort();
  return 0;
}
