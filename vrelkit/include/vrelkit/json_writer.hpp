// A small streaming JSON writer for the wire forms of the bus and every record this system writes.
//
// No general JSON library writes these forms, so we do: members come out in the order they are written
// (records declare their own order, null vs omitted is the caller's choice), and no whitespace is added.
// Rules, shared with the other services on the hub:
//   - Strings: '"', '\\', '\n', '\r', '\t', '\b', '\f' get their short escapes; other control characters
//     are written as \u00XX (lowercase hex); "<", ">", "&" as \u003c \u003e \u0026; U+2028 and U+2029 as
//     \u2028 \u2029. Invalid UTF-8 is never written: each byte that does not start a valid sequence is
//     replaced by \ufffd, as the peers' encoder does. Map keys are escaped the same way.
//   - Integers are written as integers.
//   - Floats: the shortest digits that read back to the same double, without a trailing ".0"; plain
//     notation for 1e-6 <= |x| < 1e21, exponent form otherwise ("1e+21", "1.5e-7": sign always, no
//     zero padding). -0 is written as "-0". NaN and infinities cannot be written: the writer records the
//     error "json: unsupported value: NaN" (or +Inf/-Inf), writes null in their place, and Finish()
//     returns the error instead of the text.
//   - Raw() passes bytes through unchanged: the caller vouches that they are one JSON value.
//   - nlohmann::json values are written by the same rules; their objects come out with keys in
//     ascending byte order (nlohmann keeps them in a std::map).
//
//   vrelkit::JsonWriter w;
//   w.BeginObject();
//   w.Key("type"); w.String("evt.meter.report");
//   w.Key("val");  w.Double(12.5);
//   w.EndObject();
//   vrelkit::Result<std::string> json = std::move(w).Finish();  // {"type":"evt.meter.report","val":12.5}
//
// Records that want to be written by this writer provide a free function found by argument-dependent
// lookup: `void WriteJson(vrelkit::JsonWriter&, const T&)`; `ToJson(record)` then gives their bytes.
//
// Thread-safety: one writer per thread; the free functions are pure.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vrelkit/error.hpp"

namespace vrelkit {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Reserves room for the expected size of the text up front.
  explicit JsonWriter(size_t reserveBytes) { out_.reserve(reserveBytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member; the value follows with one of the value calls.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Raw(std::string_view json);
  void Json(const nlohmann::json& v);

  // Containers: maps with keys in ascending byte order (std::map's order), vectors as arrays.
  void Value(const std::string& v) { String(v); }
  void Value(const char* v) { String(v); }
  void Value(std::string_view v) { String(v); }
  void Value(bool v) { Bool(v); }
  void Value(int64_t v) { Int(v); }
  void Value(double v) { Double(v); }
  template <typename T>
  void Value(const std::map<std::string, T>& m) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      Value(v);
    }
    EndObject();
  }
  template <typename T>
  void Value(const std::vector<T>& xs) {
    BeginArray();
    for (const auto& x : xs) Value(static_cast<const T&>(x));
    EndArray();
  }
  void Value(const std::vector<bool>& xs) {
    BeginArray();
    for (bool x : xs) Bool(x);
    EndArray();
  }

  // The first error met (a non-finite float); empty while all is well.
  const Error& Err() const { return err_; }
  // The text written so far (also when an error was met).
  const std::string& Text() const { return out_; }
  // The finished text, or the first error.
  Result<std::string> Finish() &&;

 private:
  void separate();
  void open();
  void close();

  std::string out_;
  // Per open container, whether it has an element yet (so the next one needs a comma): one bit per
  // level in `hasElement_` for the first 64 levels, `deeper_` beyond (no allocation for usual depths).
  uint64_t hasElement_ = 0;
  size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool afterKey_ = false;
  Error err_;
};

// Appends `s` as a JSON string (quotes included) with the escaping rules above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a double by the float rules above; returns the error for NaN and infinities (nothing appended).
Error AppendJsonDouble(std::string& out, double v);

// Records written by this writer: `void WriteJson(JsonWriter&, const T&)` found by lookup.
template <typename T>
concept JsonWritable = requires(JsonWriter& w, const T& v) { WriteJson(w, v); };

template <JsonWritable T>
Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  return std::move(w).Finish();
}

}  // namespace vrelkit
