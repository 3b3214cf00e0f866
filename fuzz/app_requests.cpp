// The readers of what the app screen and the backend send the router: the configuration request's
// value, the backend's registration answer, and the number texts of the form (positions, hours).
// Any bytes either fail with an error text or give a value that keeps the readers' rules; a
// registration answer written back as an object reads as the same answer, and its errors never
// quote the input (a key may stand in it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "dudevazar/config.hpp"
#include "router/backend.hpp"
#include "router/vrel_router.hpp"

namespace {

using quelvar::router::DecodeResponseToHub;

void checkAnswer(const vrelkit::VrelMessage& msg) {
  auto answer = DecodeResponseToHub(msg);
  if (answer.err) {
    const std::string& text = answer.err.Text();
    if (text.empty() || text.find("last read") != std::string::npos) __builtin_trap();
    return;
  }
  const auto& a = answer.value;
  if (a.Success && !a.SasKey.empty() && a.HubDeviceID.empty()) __builtin_trap();
  const std::string written = nlohmann::json{{"deviceName", a.DeviceName}, {"hubDeviceId", a.HubDeviceID},
                                             {"sasKey", a.SasKey}, {"success", a.Success},
                                             {"errorMessage", a.ErrorMessage}}
                                  .dump();
  vrelkit::VrelMessage back;
  back.ValueType = "object";
  back.ValueObj = written;  // a view: `written` outlives it
  auto again = DecodeResponseToHub(back);
  if (again.err || again.value.DeviceName != a.DeviceName || again.value.HubDeviceID != a.HubDeviceID ||
      again.value.SasKey != a.SasKey || again.value.Success != a.Success ||
      again.value.ErrorMessage != a.ErrorMessage)
    __builtin_trap();
}

void checkNumbers(std::string_view text) {
  auto f = quelvar::router::getFloat(text);
  if (f.err ? (f.err.Text().empty() || !std::isnan(f.value)) : !std::isfinite(f.value)) __builtin_trap();

  int64_t n = 0;
  if (quelvar::dudevazar::ParseWholeNumber(text, n) == std::errc()) {
    int64_t back = 0;
    if (quelvar::dudevazar::ParseWholeNumber(std::to_string(n), back) != std::errc() || back != n) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vrelkit::VrelMessage msg;
  msg.ValueType = "object";
  msg.ValueObj = bytes;  // as the envelope reader leaves an "object" value

  checkAnswer(msg);
  auto config = quelvar::router::DecodeConfigRequest(msg);
  if (config.err && config.err.Text().empty()) __builtin_trap();
  checkNumbers(bytes);
  return 0;
}
