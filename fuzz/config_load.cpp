// The configuration file decoder: any bytes either fail with an error or decode to values that the
// file writer writes and the decoder reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/configs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quelvar::model::ConfigValues;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ConfigValues v;
  if (quelvar::model::DecodeConfigValues(in, v)) return 0;
  auto file = quelvar::model::EncodeConfigValues(v);
  if (file.err) __builtin_trap();
  ConfigValues back;
  if (quelvar::model::DecodeConfigValues(file.value, back) || !(back == v)) __builtin_trap();
  return 0;
}
