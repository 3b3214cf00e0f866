#include "vrelkit/json_writer.hpp"

#include <nlohmann/json.hpp>

namespace vrelkit {
void JsonWriter::BeginObject() {}
void JsonWriter::EndObject() {}
void JsonWriter::BeginArray() {}
void JsonWriter::EndArray() {}
void JsonWriter::Key(std::string_view) {}
void JsonWriter::String(std::string_view) {}
void JsonWriter::Int(int64_t) {}
void JsonWriter::Uint(uint64_t) {}
void JsonWriter::Double(double) {}
void JsonWriter::Bool(bool) {}
void JsonWriter::Null() {}
void JsonWriter::Raw(std::string_view) {}
void JsonWriter::Json(const nlohmann::json&) {}
Result<std::string> JsonWriter::Finish() && { return {std::move(out_), err_}; }
void AppendJsonString(std::string&, std::string_view) {}
Error AppendJsonDouble(std::string&, double) { return {}; }
}  // namespace vrelkit
