#include "vrelkit/message.hpp"
namespace vrelkit {
Result<std::string> VrelMessage::SerializeToJson() const { return {}; }
Result<int64_t> VrelMessage::GetIntValue() const { return {}; }
Result<std::string> VrelMessage::GetStringValue() const { return {}; }
Result<bool> VrelMessage::GetBoolValue() const { return {}; }
Result<double> VrelMessage::GetFloatValue() const { return {}; }
Error VrelMessage::GetObjectValue(nlohmann::json&) const { return {}; }
VrelMessage NewMessage(std::string type, std::string service, std::string valueType, ::vrelkit::Value value,
                       std::optional<Props> props, std::optional<Tags> tags, const VrelMessage*) {
  VrelMessage m;
  m.Type = std::move(type); m.Service = std::move(service); m.ValueType = std::move(valueType);
  m.Value = std::move(value); m.Properties = std::move(props); m.Tags = std::move(tags);
  return m;
}
VrelMessage NewStringMessage(std::string t, std::string s, std::string v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "string", std::move(v), std::move(p), std::move(g), r); }
VrelMessage NewBoolMessage(std::string t, std::string s, bool v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "bool", v, std::move(p), std::move(g), r); }
VrelMessage NewFloatMessage(std::string t, std::string s, double v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "float", v, std::move(p), std::move(g), r); }
VrelMessage NewStrMapMessage(std::string t, std::string s, StrMap v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "str_map", std::move(v), std::move(p), std::move(g), r); }
VrelMessage NewObjectMessage(std::string t, std::string s, RawJson v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "object", std::move(v), std::move(p), std::move(g), r); }
VrelMessage NewObjectMessage(std::string t, std::string s, nlohmann::json v, std::optional<Props> p, std::optional<Tags> g, const VrelMessage* r) { return NewMessage(std::move(t), std::move(s), "object", std::move(v), std::move(p), std::move(g), r); }
Result<std::optional<VrelMessage>> NewMessageFromBytes(std::string_view) { return {{}, Error("not implemented")}; }
Result<std::optional<VrelMessage>> NewMessageFromBytes(std::shared_ptr<const std::string>) { return {{}, Error("not implemented")}; }
std::string FormatCreationTime(std::chrono::system_clock::time_point, std::chrono::seconds) { return {}; }
std::string CurrentCreationTime() { return {}; }
}  // namespace vrelkit
