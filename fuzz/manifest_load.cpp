// The manifest template decoder: any bytes either fail with an error or decode to a record whose
// written form decodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quelvar::model::Manifest;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Manifest m;
  if (quelvar::model::DecodeManifest(in, m)) return 0;
  auto bytes = vrelkit::ToJson(m);
  if (bytes.err) __builtin_trap();
  Manifest back;
  if (quelvar::model::DecodeManifest(bytes.value, back)) __builtin_trap();
  return 0;
}
