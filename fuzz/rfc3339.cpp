// RFC 3339 time texts, as the company's orders, the hub core's records and the database carry them:
// any text either fails with a "parsing time" error or gives a time that, written with its own offset
// to the nanosecond, reads back as the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vrelkit/rfc3339.hpp>

#include "timeutil/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = vrelkit::ParseRfc3339(in);
  if (r.err) {
    if (!r.err.Text().starts_with("parsing time ")) std::abort();
    return 0;
  }
  const std::string text = quelvar::timeutil::FormatRfc3339(r.value.instant, r.value.offset,
                                                            quelvar::timeutil::Fraction::Nanos);
  auto again = vrelkit::ParseRfc3339(text);
  if (again.err || again.value.instant != r.value.instant || again.value.offset != r.value.offset) std::abort();
  return 0;
}
