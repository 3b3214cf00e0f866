// The outbox file's decoder: never crashes on any file, and whatever it accepts writes back to a file
// that decodes to the same reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dudevazar/outbox_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelvar::dudevazar;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = DecodeOutbox(in);
  if (r.err) {
    if (!r.value.empty()) std::abort();  // an error gives no report
    return 0;
  }
  auto again = DecodeOutbox(EncodeOutbox(r.value));
  if (again.err || again.value != r.value) std::abort();
  return 0;
}
