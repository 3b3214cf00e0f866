// The company's order decoder: never crashes on any body, and whatever it accepts writes back to a
// body that decodes to the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vrelkit/json_writer.hpp>

#include "dudevazar/welto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quelvar::dudevazar::DecodeWeltoCommand;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = DecodeWeltoCommand(in);
  if (r.err) {
    if (r.value) std::abort();  // an error gives no order
    return 0;
  }
  if (!r.value) return 0;  // null
  auto written = vrelkit::ToJson(*r.value);
  if (written.err) std::abort();
  auto again = DecodeWeltoCommand(written.value);
  if (again.err || !again.value) std::abort();
  const auto& a = *r.value;
  const auto& b = *again.value;
  if (a.CommandName != b.CommandName || a.RequestID != b.RequestID || a.ClassName != b.ClassName ||
      a.Parameters.AssetID != b.Parameters.AssetID || a.Parameters.Timestamp != b.Parameters.Timestamp)
    std::abort();
  return 0;
}
