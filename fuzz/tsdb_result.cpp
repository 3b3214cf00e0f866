// The database reply decoder and the accessors over whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <spdlog/spdlog.h>

#include "tsdb/result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::debug);  // the debug lines format the record: exercise them
    spdlog::default_logger()->sinks().clear();
    return true;
  }();
  (void)quiet;
  auto r = quelvar::tsdb::DecodeResult(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.err) {
    (void)r.value.IsEmpty();
    (void)r.value.GetSingleData();
    (void)r.value.GetBoolData();
    (void)r.value.GetStringData();
    (void)r.value.String();
  }
  return 0;
}
