// The decoded answer of the time-series database and its accessors.
//
// A `Result` holds the JSON reply of one /query exchange: one `Res` per statement, each with the
// series it matched. Values are generic JSON values; every number is kept as a double. A
// default-constructed `Result` stands for "no result at all" (the request or the decoding failed);
// every accessor treats it like an empty answer, so callers never check for it separately.
//
// Every query of this program selects one value column, so "the value" is always the first row's
// second column of the first series of the first statement (column 0 is the time):
//
//   tsdb::Result r = client.Query(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" ...)");
//   auto [power, err] = r.GetSingleData();      // err "query result is empty" when nothing matched
//
// Thread-safety: a plain value owned by the caller that received it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vrelkit/error.hpp>

namespace quelvar::tsdb {

// A decoded value: a number (always a double), a string, a boolean, null (an absent value), or a
// list or map of these.
using Value = nlohmann::json;

struct Series {
  std::string Name;
  std::map<std::string, Value> Tags;
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Values;
};

struct Res {
  int64_t StatementID = 0;
  std::vector<tsdb::Series> Series;  // empty when the statement matched nothing
};

class Result {
 public:
  Result() = default;  // no result at all

  std::vector<Res> Results;

  // False for the "no result at all" value.
  bool Present() const { return present_; }

  // True when there is nothing to read: no result, no statement, or a first statement without series.
  bool IsEmpty() const;
  // The value as a number. NaN without an error when the value is not numeric (the failure is logged).
  vrelkit::Result<double> GetSingleData() const;
  // The value as a boolean; an error when it is not one.
  vrelkit::Result<bool> GetBoolData() const;
  // The value in its general text form (see FormatValue).
  vrelkit::Result<std::string> GetStringData() const;

  // The record as JSON text for log lines; "<nil>" for no result.
  std::string String() const;

 private:
  friend vrelkit::Result<Result> DecodeResult(std::string_view body);
  const Value* firstValue() const;  // nullptr when there is no first row with a second column

  bool present_ = false;
};

// Decodes a reply body. Keys other than those of the records are ignored; a key holding the wrong
// kind of value, a body that is not JSON (a NUL byte anywhere included), or nesting deeper than 512
// levels is an error. A lone UTF-16 surrogate escape in a string (valid JSON grammar) decodes to
// U+FFFD, the replacement character; a valid pair decodes to its character.
vrelkit::Result<Result> DecodeResult(std::string_view body);

namespace internal {
// The first step of DecodeResult: each "\uXXXX" escape inside a string that is a surrogate without
// its partner becomes "\ufffd", the same six bytes, so nothing else moves. Returns `body` itself
// when there is none (and JSON the parser accepts never has one), else the patched copy in `storage`.
std::string_view ReplaceLoneSurrogates(std::string_view body, std::string& storage);
}  // namespace internal

// Converts one decoded value to a number: numbers as they are, strings parsed as decimal floating
// point (NaN and an error when the text is not a number or too large for a double; a value too small
// for one is 0); anything else NaN and "getFloat: unknown value is of incompatible type".
vrelkit::Result<double> getFloat(const Value& v);

// A value in its general text form: text unchanged, numbers in shortest form (812.5, 1e+06), true or
// false, "<nil>" for null, lists as [a b], maps as map[k:v].
std::string FormatValue(const Value& v);

}  // namespace quelvar::tsdb
