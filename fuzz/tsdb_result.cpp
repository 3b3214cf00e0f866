// The database reply decoder and the accessors over whatever it accepts. The lone-surrogate pass is
// checked against the parser: it moves no byte, changes nothing the parser accepts (up to a NUL byte,
// which the decoder refuses first), and changes only the hex digits of surrogate escapes, to "fffd".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "tsdb/result.hpp"

namespace {

bool surrogateDigits(std::string_view s) {
  if (s.size() != 4 || (s[0] != 'd' && s[0] != 'D')) return false;
  char c = s[1];
  return (c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void checkSurrogatePass(std::string_view in) {
  std::string storage;
  std::string_view out = quelvar::tsdb::internal::ReplaceLoneSurrogates(in, storage);
  if (out.size() != in.size()) std::abort();
  if (out == in) return;
  if (in.find('\0') == std::string_view::npos && nlohmann::json::accept(in)) std::abort();  // see DecodeResult
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == out[i]) continue;
    bool explained = false;  // i is one of the four digits of a surrogate escape, now "fffd"
    for (size_t at = i >= 3 ? i - 3 : 0; at <= i && !explained; ++at)
      explained = at >= 2 && in.substr(at - 2, 2) == "\\u" && surrogateDigits(in.substr(at, 4)) &&
                  out.substr(at, 4) == "fffd";
    if (!explained) std::abort();
  }
  std::string again;
  if (quelvar::tsdb::internal::ReplaceLoneSurrogates(out, again) != out) std::abort();  // nothing left
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::debug);  // the debug lines format the record: exercise them
    spdlog::default_logger()->sinks().clear();
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkSurrogatePass(in);
  auto r = quelvar::tsdb::DecodeResult(in);
  if (!r.err) {
    (void)r.value.IsEmpty();
    (void)r.value.GetSingleData();
    (void)r.value.GetBoolData();
    (void)r.value.GetStringData();
    (void)r.value.String();
  }
  return 0;
}
