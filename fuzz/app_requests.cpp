// The readers of what the app screen and the backend send the router: the configuration request's
// value and the backend's registration answer. Any bytes either fail with an error or give a record
// that keeps the answer's rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "router/backend.hpp"
#include "router/vrel_router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  vrelkit::VrelMessage msg;
  msg.ValueType = "object";
  msg.ValueObj = bytes;  // as the envelope reader leaves an "object" value

  auto answer = quelvar::router::DecodeResponseToHub(msg);
  if (!answer.err && answer.value.Success && !answer.value.SasKey.empty() && answer.value.HubDeviceID.empty()) {
    __builtin_trap();
  }
  (void)quelvar::router::DecodeConfigRequest(msg);
  (void)quelvar::router::getFloat(std::string_view(bytes));
  return 0;
}
