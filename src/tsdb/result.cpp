/*
 * Decodes the JSON reply to one query into records and reads a single value from them.
 * DecodeResult screens the raw text for nesting, NUL bytes and lone surrogates, then parses it and
 * walks the tree through decodeRes and decodeSeries down to generic for the cells. A field of the
 * wrong kind throws, and DecodeResult turns that into an error without partial records. The
 * accessors share one path: IsEmpty must return false before firstValue may be called, and the
 * cell found is then checked or converted.
 */
#include "tsdb/result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include <vrelkit/float_text.hpp>

namespace quelvar::tsdb {
namespace {

constexpr int kMaxDepth = 512;
constexpr const char* kEmpty = "query result is empty";

// Bounds the nesting before the parser and the walks below see the text.
bool withinDepth(std::string_view s) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Gives 0xD83D for "d83d", and -1 when fewer than four characters are left or one is not a hex
// digit. Both surrogate tests below are false for -1, so a result can go to them unchecked.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool highSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Thrown by wrongKind and caught in DecodeResult, so the decoding helpers must run inside its try
// block.
struct DecodeError {
  std::string text;
};

[[noreturn]] void wrongKind(std::string_view key, std::string_view want, const nlohmann::json& got) {
  throw DecodeError{fmt::format("decoding the database reply: {} is {}, not {}", key, got.type_name(), want)};
}

// Every number becomes a double, as generic decoding gives.
Value generic(const nlohmann::json& j) {
  // Integers above 2^53 can lose their last digits here: 9007199254740993 becomes
  // 9007199254740992. Floats, strings, booleans and null take the default branch unchanged.
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<double>());
    case nlohmann::json::value_t::array: {
      Value out = Value::array();
      for (const auto& e : j) out.push_back(generic(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Value out = Value::object();
      for (const auto& [k, v] : j.items()) out[k] = generic(v);
      return out;
    }
    default:
      return j;
  }
}

// A missing key and a null both give nullptr, so the record field keeps its default. The pointer
// leads into `obj` and is valid no longer than it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json* listMember(const nlohmann::json& obj, const char* key) {
  const auto* m = member(obj, key);
  if (m != nullptr && !m->is_array()) wrongKind(fmt::format("\"{}\"", key), "a list", *m);
  return m;
}

// A null series becomes an empty record and keeps its place in the list. IsEmpty counts it as a
// series, and firstValue then finds no rows in it.
Series decodeSeries(const nlohmann::json& j) {
  Series s;
  if (j.is_null()) return s;
  if (!j.is_object()) wrongKind("a series", "an object", j);
  if (const auto* name = member(j, "name")) {
    if (!name->is_string()) wrongKind("\"name\"", "a string", *name);
    s.Name = name->get<std::string>();
  }
  if (const auto* tags = member(j, "tags")) {
    if (!tags->is_object()) wrongKind("\"tags\"", "an object", *tags);
    for (const auto& [k, v] : tags->items()) s.Tags[k] = generic(v);
  }
  if (const auto* columns = listMember(j, "columns")) {
    for (const auto& c : *columns) {
      // A null column name is kept as empty text, so that the names after it still line up with
      // the cells.
      if (c.is_null()) s.Columns.emplace_back();
      else if (c.is_string()) s.Columns.push_back(c.get<std::string>());
      else wrongKind("a column", "a string", c);
    }
  }
  if (const auto* values = listMember(j, "values")) {
    for (const auto& row : *values) {
      std::vector<Value> r;
      if (!row.is_null()) {
        if (!row.is_array()) wrongKind("a row", "a list", row);
        for (const auto& v : row) r.push_back(generic(v));
      }
      s.Values.push_back(std::move(r));
    }
  }
  return s;
}

Res decodeRes(const nlohmann::json& j) {
  Res r;
  if (j.is_null()) return r;
  if (!j.is_object()) wrongKind("a statement", "an object", j);
  if (const auto* id = member(j, "statement_id")) {
    // The parser holds non-negative integers as unsigned, and one above INT64_MAX does not fit in
    // int64_t, so 9223372036854775808 is refused. So is 1.0, which the parser holds as a float.
    if (id->is_number_integer() && (!id->is_number_unsigned() || id->get<uint64_t>() <= INT64_MAX)) {
      r.StatementID = id->get<int64_t>();
    } else {
      wrongKind("\"statement_id\"", "an integer", *id);
    }
  }
  if (const auto* series = listMember(j, "series")) {
    for (const auto& s : *series) r.Series.push_back(decodeSeries(s));
  }
  return r;
}

nlohmann::json seriesJson(const Series& s) {
  nlohmann::json tags = nlohmann::json::object();
  for (const auto& [k, v] : s.Tags) tags[k] = v;
  return {{"name", s.Name}, {"tags", tags}, {"columns", s.Columns}, {"values", s.Values}};
}

nlohmann::json seriesListJson(const std::vector<Series>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : list) out.push_back(seriesJson(s));
  return out;
}

// The decimal order of magnitude of a number text that from_chars read whole but could not hold
// (it reports overflow and underflow alike, with no value): at least 308 for an overflow, at most
// -324 for an underflow. The text has digits, an optional point and an optional exponent.
int64_t decimalOrder(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The cap at 2^40 keeps an exponent of many digits from overflowing: the largest step, 2^40 *
    // 10 + 9, fits in 64 bits.
    for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  // Without a point, the mantissa's end stands for it. "123.4e306" has point 3 and first 0, so 2 +
  // 306 = 308; "0.001e-400" has point 1 and first 4, so -3 - 400 = -403.
  size_t point = std::min(mantissa.find('.'), mantissa.size());
  size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return std::numeric_limits<int64_t>::min();  // zero
  int64_t order = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
  return order + exponent;
}

// Invalid UTF-8 is written as U+FFFD; the default handler would throw while a log line is being
// built.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string rowsText(const std::vector<std::vector<Value>>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatValue(Value(rows[i]));
  }
  return out + "]";
}

}  // namespace

namespace internal {

// The scan runs over `body` while the edits go to `storage`; offsets agree because a replacement
// keeps the length. The returned view points into one of the two, so both must outlive it.
std::string_view ReplaceLoneSurrogates(std::string_view body, std::string& storage) {
  bool patched = false;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= body.size()) break;
    int unit = body[i + 1] == 'u' ? hex4(body, i + 2) : -1;
    if (unit < 0) {  // another escape, or a broken one the parser rejects
      ++i;
      continue;
    }
    if (highSurrogate(unit) && i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u' &&
        lowSurrogate(hex4(body, i + 8))) {
      i += 11;  // a pair
      continue;
    }
    if (highSurrogate(unit) || lowSurrogate(unit)) {
      if (!patched) storage.assign(body);
      patched = true;
      storage.replace(i + 2, 4, "fffd");
    }
    i += 5;  // what follows a lone high surrogate is read on its own
  }
  return patched ? std::string_view(storage) : body;
}

}  // namespace internal

vrelkit::Result<Result> DecodeResult(std::string_view body) {
  vrelkit::Result<Result> out;
  if (!withinDepth(body)) {
    out.err = vrelkit::Error("decoding the database reply: exceeded max depth");
    return out;
  }
  // The parser takes a NUL byte for the end of the input, and would accept whatever follows one.
  if (auto nul = body.find('\0'); nul != std::string_view::npos) {
    out.err = vrelkit::Error::Format("decoding the database reply: NUL byte at offset {}", nul);
    return out;
  }
  std::string storage;
  std::string_view text = internal::ReplaceLoneSurrogates(body, storage);
  try {
    auto j = nlohmann::json::parse(text.begin(), text.end());
    if (!j.is_null()) {
      if (!j.is_object()) wrongKind("the reply", "an object", j);
      if (const auto* results = listMember(j, "results")) {
        for (const auto& r : *results) out.value.Results.push_back(decodeRes(r));
      }
    }
    // Set last, once the walk has succeeded. A reply of null, or one without "results", also gets
    // here: it is present but has no statements.
    out.value.present_ = true;
  } catch (const nlohmann::json::exception& e) {
    // Statements decoded before the failure are dropped, so an error comes with the "no result"
    // value.
    out.value = Result();
    out.err = vrelkit::Error(fmt::format("decoding the database reply: {}", e.what()));
  } catch (const DecodeError& e) {
    out.value = Result();
    out.err = vrelkit::Error(e.text);
  }
  return out;
}

std::string Result::String() const {
  if (!present_) return "<nil>";
  nlohmann::json results = nlohmann::json::array();
  for (const auto& r : Results) results.push_back({{"statement_id", r.StatementID}, {"series", seriesListJson(r.Series)}});
  return dump({{"results", results}});
}

bool Result::IsEmpty() const {
  if (!present_ || Results.empty()) {
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("There is no result!{}", String());
    return true;
  }
  // Series in later statements do not make the result non-empty. A series without rows passes as
  // non-empty and is left to firstValue.
  if (Results.front().Series.empty()) {
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("{}", String());
      spdlog::debug("{}", dump(seriesListJson(Results.front().Series)));
    }
    return true;
  }
  return false;
}

// Call only after IsEmpty() returned false, since front() on an empty vector is undefined. The row
// [0, 812.5] gives 812.5, the row [0] gives nullptr. The pointer leads into this Result.
const Value* Result::firstValue() const {
  const auto& values = Results.front().Series.front().Values;
  if (values.empty() || values.front().size() < 2) return nullptr;
  return &values.front()[1];
}

vrelkit::Result<double> Result::GetSingleData() const {
  const Value* v = IsEmpty() ? nullptr : firstValue();
  if (v == nullptr) return {0, vrelkit::Error(kEmpty)};
  auto f = getFloat(*v);
  if (f.err) {
    spdlog::error("{}", f.err.Text());
    // A null cell ends here too. The error is not passed on, so a caller that checks only `err`
    // goes on with NaN, while a missing value gives 0 and an error.
    return {std::numeric_limits<double>::quiet_NaN(), {}};
  }
  return f;
}

vrelkit::Result<bool> Result::GetBoolData() const {
  const Value* v = IsEmpty() ? nullptr : firstValue();
  if (v == nullptr) return {false, vrelkit::Error(kEmpty)};
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("{}", rowsText(Results.front().Series.front().Values));
    spdlog::debug("received prev state: {}", FormatValue(*v));
  }
  // No conversion is tried: the number 1 and the text "true" are errors.
  if (!v->is_boolean()) return {false, vrelkit::Error::Format("query result is not a boolean: {}", FormatValue(*v))};
  return {v->get<bool>(), {}};
}

vrelkit::Result<std::string> Result::GetStringData() const {
  const Value* v = IsEmpty() ? nullptr : firstValue();
  if (v == nullptr) return {"", vrelkit::Error(kEmpty)};
  std::string text = FormatValue(*v);
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("{}", rowsText(Results.front().Series.front().Values));
    spdlog::debug("received unit: {}", text);
  }
  return {std::move(text), {}};
}

vrelkit::Result<double> getFloat(const Value& v) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (v.is_number()) return {v.get<double>(), {}};
  if (!v.is_string()) return {nan, vrelkit::Error("getFloat: unknown value is of incompatible type")};
  const auto& s = v.get_ref<const std::string&>();
  std::string_view text = s;
  // A leading "+" is allowed, as in every decimal notation the collector may store.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used: "12 W" stops at the space and fails. from_chars also takes "inf"
  // and "nan", which pass as values without an error.
  if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument)
    return {nan, vrelkit::Error::Format("parsing {}: invalid syntax", vrelkit::QuoteText(s))};
  // "1e-400" has order -400 and gives 0, "-1e-400" gives -0.0, and "1e400" has order 400 and is an
  // error.
  if (ec == std::errc::result_out_of_range) {
    // A value too small for a double rounds to zero, as it does in arithmetic; only one too large
    // for it fails.
    if (decimalOrder(text) < 0) return {text.front() == '-' ? -0.0 : 0.0, {}};
    return {nan, vrelkit::Error::Format("parsing {}: value out of range", vrelkit::QuoteText(s))};
  }
  return {d, {}};
}

// Calls itself for nested values: [1.5, null, {"a": true}] gives "[1.5 <nil> map[a:true]]". Text
// inside lists is not quoted, so ["a b"] and ["a", "b"] look alike and the output cannot be parsed
// back.
std::string FormatValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return vrelkit::FormatGeneral(v.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatValue(e);
      }
      return out + "]";
    }
    default:
      return dump(v);
  }
}

}  // namespace quelvar::tsdb
