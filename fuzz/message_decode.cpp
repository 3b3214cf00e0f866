// Envelope decoding of arbitrary bytes, and writing back every decoded message.
// Checks beyond "no crash": no message always comes with an error, well-formed JSON is never refused as
// broken, and for well-formed JSON the written form is well-formed JSON that decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vrelkit/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = vrelkit::NewMessageFromBytes(in);
  if (!r.value) {
    if (!r.err) std::abort();
    // Well-formed JSON is never taken for broken input (a byte order mark aside, which the envelope
    // reader refuses; too deep a nesting has an error of its own). The reference reader stops at a NUL
    // byte, so input holding one is not compared.
    const std::string& text = r.err.Text();
    if (text.starts_with("invalid JSON") && !in.starts_with("\xef\xbb\xbf") &&
        in.find('\0') == std::string_view::npos && nlohmann::json::accept(in)) {
      std::abort();
    }
    return 0;
  }
  const vrelkit::VrelMessage& m = *r.value;
  nlohmann::json j;
  (void)m.GetObjectValue(j);
  (void)m.GetIntValue();
  (void)m.GetStringValue();
  auto out = m.SerializeToJson();
  if (out.err || !nlohmann::json::accept(in)) return 0;

  if (!nlohmann::json::accept(out.value)) std::abort();
  auto again = vrelkit::NewMessageFromBytes(out.value);
  if (!again.value) std::abort();
  const vrelkit::VrelMessage& a = *again.value;
  if (a.Type != m.Type || a.Service != m.Service || a.ValueType != m.ValueType || a.Value != m.Value ||
      a.Properties != m.Properties || a.CorrelationID != m.CorrelationID || a.ResponseToTopic != m.ResponseToTopic ||
      a.Source != m.Source || a.CreationTime != m.CreationTime || a.UID != m.UID || a.Topic != m.Topic) {
    std::abort();
  }
  if (!m.ValueObj.empty() && (a.ValueObj != m.ValueObj || a.ValueObjIsString != m.ValueObjIsString)) std::abort();
  return 0;
}
