/*
 * Checks how a reply body becomes a Result and how values are read out of it. DecodeResult either
 * gives a Result or an error with a value that is not Present(). The accessors then read the
 * second column of the first row, and getFloat turns that value into a number for GetSingleData.
 * Two kinds of failure are kept apart throughout: nothing to read is an error returned with a zero
 * value, while a value that is no number gives NaN without a returned error and is only logged.
 */
#include "tsdb/result.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/log_capture.hpp"

namespace quelvar::tsdb {
namespace {

using quelvar::testing::LogCapture;
using spdlog::level::debug;
using spdlog::level::err;

// For bodies that must decode. It uses EXPECT because ASSERT needs a function returning void;
// after a failure the test goes on with a result that is not present.
Result decode(const std::string& body) {
  auto r = DecodeResult(body);
  EXPECT_FALSE(r.err) << body << ": " << r.err.Text();
  return r.value;
}

// Puts v into the reply as raw JSON, in the value column of a single row. A string therefore has
// to bring its own quotes: "true" gives a boolean, R"("kWh")" a string.
std::string oneValue(const std::string& v) {
  return R"({"results":[{"statement_id":0,"series":[{"name":"electricity_meter_power","columns":["time","last"],"values":[["2021-08-26T17:46:40Z",)" +
         v + "]]}]}]}";
}

// The accessors over each kind of first value, as the database can send it.
TEST(Result, AccessorsByValueKind) {
  struct Case {
    const char* value;
    double single;  // NaN: NaN expected, without an error
    // Every kind of value has a text, so GetStringData gives no error here: null reads "<nil>",
    // 1000000 reads "1e+06", and the keys of an object come out sorted.
    const char* text;
    int boolean;    // -1: not a boolean
  } cases[] = {
      {"812.5", 812.5, "812.5", -1},
      {"3", 3, "3", -1},
      {"1000000", 1e6, "1e+06", -1},
      {R"("12.5")", 12.5, "12.5", -1},
      {R"("1e-400")", 0, "1e-400", -1},
      {R"("kWh")", NAN, "kWh", -1},
      {"null", NAN, "<nil>", -1},
      {"true", NAN, "true", 1},
      {"false", NAN, "false", 0},
      {"[1,\"a\"]", NAN, "[1 a]", -1},
      {R"({"b":2,"a":null})", NAN, "map[a:<nil> b:2]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Result r = decode(oneValue(c.value));
    EXPECT_FALSE(r.IsEmpty());
    auto single = r.GetSingleData();
    // No error even for "kWh" or null. A caller who looks only at err would take NaN for a
    // reading, so the value needs a check of its own.
    EXPECT_FALSE(single.err);
    // NaN is not equal to itself, so EXPECT_EQ could not compare it.
    if (std::isnan(c.single)) {
      EXPECT_TRUE(std::isnan(single.value)) << single.value;
    } else {
      EXPECT_EQ(single.value, c.single);
    }
    auto text = r.GetStringData();
    EXPECT_FALSE(text.err);
    EXPECT_EQ(text.value, c.text);
    auto b = r.GetBoolData();
    // Only a JSON boolean is accepted; numbers and strings give an error and are not converted.
    EXPECT_EQ(bool(b.err), c.boolean < 0);
    if (c.boolean >= 0) {
      EXPECT_EQ(b.value, c.boolean == 1);
    }
  }
}

// The error that getFloat returns ends up in the log here, with one text for a value of the wrong
// kind and another for a string that does not parse.
TEST(Result, NonNumericValueIsLoggedAndGivesNaN) {
  LogCapture log;
  EXPECT_TRUE(std::isnan(decode(oneValue("true")).GetSingleData().value));
  EXPECT_EQ(log->Count(err, "getFloat: unknown value is of incompatible type"), 1);
  EXPECT_TRUE(std::isnan(decode(oneValue(R"("abc")")).GetSingleData().value));
  EXPECT_EQ(log->Count(err, R"(parsing "abc": invalid syntax)"), 1);
}

TEST(Result, DebugLinesOfTheAccessors) {
  LogCapture log;
  Result r = decode(oneValue(R"("kW")"));
  EXPECT_EQ(r.GetStringData().value, "kW");
  // The rows as text, time and value side by side, logged along with the line that names the unit.
  EXPECT_EQ(log->Count(debug, "[[2021-08-26T17:46:40Z kW]]"), 1);
  EXPECT_EQ(log->Count(debug, "received unit: kW"), 1);
  EXPECT_TRUE(decode(oneValue("true")).GetBoolData().value);
  EXPECT_EQ(log->Count(debug, "received prev state: true"), 1);
}

// Everything that counts as "nothing to read", with the debug lines IsEmpty logs for it.
TEST(Result, EmptyForms) {
  // What the first debug line shows for a statement without series: the decoded record written out
  // again, not the body received. That is why a missing list, an empty list and a statement error
  // all give this same text.
  const std::string noSeries = R"({"results":[{"series":[],"statement_id":0}]})";
  struct Case {
    const char* what;
    std::string body;  // empty: the no-result value
    // What IsEmpty() returns. It looks no further than the series list, so a series without rows,
    // a row with one column and a null row count as not empty, although the accessors find nothing
    // in them.
    bool isEmpty;
    std::vector<std::string> debugLines;
  } cases[] = {
      {"no result at all", "", true, {"There is no result!<nil>"}},
      {"JSON null", "null", true, {R"(There is no result!{"results":[]})"}},
      {"no statements", R"({"results":[]})", true, {R"(There is no result!{"results":[]})"}},
      {"database error text", R"({"error":"error parsing query: found EOF"})", true,
       {R"(There is no result!{"results":[]})"}},
      // the record, then the series list: two lines
      {"statement without series", R"({"results":[{"statement_id":0}]})", true, {noSeries, "[]"}},
      {"statement error", R"({"results":[{"statement_id":0,"error":"database not found: x"}]})", true, {noSeries, "[]"}},
      {"empty series list", R"({"results":[{"statement_id":0,"series":[]}]})", true, {noSeries, "[]"}},
      {"series without rows", R"({"results":[{"series":[{"name":"m","columns":["time","last"]}]}]})", false, {}},
      {"row with one column", R"({"results":[{"series":[{"name":"m","values":[["2021-08-26T17:46:40Z"]]}]}]})",
       false, {}},
      {"null row", R"({"results":[{"series":[{"name":"m","values":[null]}]}]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty body stands for a Result that was never filled and does not go through
    // DecodeResult, which refuses an empty text.
    Result r = c.body.empty() ? Result() : decode(c.body);
    {
      // The block ends the capture before the accessors run, so that only the lines of IsEmpty()
      // are compared.
      LogCapture log;
      EXPECT_EQ(r.IsEmpty(), c.isEmpty);
      std::vector<std::string> lines;
      for (const auto& l : log->Lines()) {
        EXPECT_EQ(l.level, debug) << l.text;
        lines.push_back(l.text);
      }
      EXPECT_EQ(lines, c.debugLines);
    }
    // Checked for every form, also where isEmpty is false: the accessors have to look for a row
    // and its second column themselves. The value is 0 here, not NaN, so err is what tells an
    // empty result from a reading of 0.
    auto single = r.GetSingleData();
    EXPECT_EQ(single.err.Text(), "query result is empty");
    EXPECT_EQ(single.value, 0);
    EXPECT_EQ(r.GetBoolData().err.Text(), "query result is empty");
    auto text = r.GetStringData();
    EXPECT_EQ(text.err.Text(), "query result is empty");
    EXPECT_EQ(text.value, "");
  }
}

// The keys "partial", "messages" and "x" are not part of the records and must not make the
// decoding fail.
TEST(Result, DecodesTheRecordsAndIgnoresOtherKeys) {
  Result r = decode(R"({"results":[{"statement_id":3,"series":[{"name":"m","tags":{"dev_id":"7","n":1},
      "columns":["time","value"],"values":[["t",1],["u",2]],"partial":true}],"messages":[]}],"x":1})");
  ASSERT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results[0].StatementID, 3);
  const Series& s = r.Results[0].Series.at(0);
  EXPECT_EQ(s.Name, "m");
  EXPECT_EQ(s.Tags.at("dev_id"), "7");
  // Holds for tags as well as values: the 1 in the text comes out as the double 1.0. Only the
  // statement number is kept as an integer.
  EXPECT_TRUE(s.Tags.at("n").is_number_float());  // numbers are doubles
  EXPECT_EQ(s.Columns, (std::vector<std::string>{"time", "value"}));
  ASSERT_EQ(s.Values.size(), 2u);
  EXPECT_TRUE(s.Values[1][1].is_number_float());
  // Two rows, and the first one counts: 1, not 2.
  EXPECT_EQ(r.GetSingleData().value, 1);
}

// One wrong type at each level of the reply, then broken text. A statement number must be an
// integer in range, so "0", 1.5 and 18446744073709551615 are refused, and a bare 1e400 does not
// fit a double.
TEST(Result, BadReplies) {
  // std::string and not const char*, because two of the bodies contain a NUL and would lose
  // everything after it.
  const std::string bad[] = {
      "",
      "<html><body>502 Bad Gateway</body></html>",
      R"({"results":[{"statement_id":0,"series":[{"name":"m","values":[["t",81)",  // cut off
      R"({"results":[]} trailing)",
      "[]",
      R"("results")",
      R"({"results":{}})",
      R"({"results":[1]})",
      R"({"results":[{"statement_id":"0"}]})",
      R"({"results":[{"statement_id":1.5}]})",
      R"({"results":[{"statement_id":18446744073709551615}]})",
      R"({"results":[{"series":{}}]})",
      R"({"results":[{"series":[[]]}]})",
      R"({"results":[{"series":[{"name":1}]}]})",
      R"({"results":[{"series":[{"tags":[]}]}]})",
      R"({"results":[{"series":[{"columns":"time"}]}]})",
      R"({"results":[{"series":[{"columns":[1]}]}]})",
      R"({"results":[{"series":[{"values":[1]}]}]})",
      R"({"results":[{"series":[{"values":[[1e400]]}]}]})",
      R"({"results":[{"series":[{"values":[["\ud800\u12"]]}]}]})",  // a lone surrogate does not excuse what follows
      R"({"results":[{"series":[{"values":[["\ud80"]]}]}]})",
      R"({"results":[{"series":[{"values":[[\ud800]]}]}]})",  // outside a string
      "{\"results\":[{\"series\":[{\"values\":[[\"\xff\"]]}]}]}",
      std::string(600, '[') + std::string(600, ']'),
      std::string(R"({"results":[]})") + '\0' + "garbage",  // the parser would stop at the NUL
      std::string(R"({"results":[])") + '\0' + "]}",
  };
  for (const auto& body : bad) {
    auto r = DecodeResult(body);
    EXPECT_TRUE(r.err) << body;
    // An error leaves no half-filled result behind, even where the first records of the body were
    // still good.
    EXPECT_FALSE(r.value.Present()) << body;
  }
}

// A surrogate escape without its partner is valid JSON grammar: it decodes to U+FFFD, in values and
// keys alike, and nothing around it changes.
TEST(Result, LoneSurrogateEscapesDecodeToTheReplacementCharacter) {
  // U+FFFD in UTF-8, written as bytes so that the test does not depend on the encoding of the
  // source.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json;  // a JSON string
    std::string want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("\uDBFF")", fffd},
      {R"("\udc00")", fffd},
      {R"("a\udfffb")", "a" + fffd + "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                    // a pair stays one character
      {R"("\ud83d\u0041")", fffd + "A"},                               // the next escape is read on its own
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},          // ... and may start a pair
      {R"("\ude00\ud83d")", fffd + fffd},                              // the wrong order is no pair
      {R"("\ud800\n\\ud800\"")", fffd + "\n\\ud800\""},               // escaped backslash: no escape after it
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\ud800\\udc00")", fffd + "\\udc00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result r = decode(oneValue(c.json));
    EXPECT_EQ(r.GetStringData().value, c.want);
  }
  // Names and tag keys take the same way as values, so the tag is found under the replaced key.
  Result r = decode(R"({"results":[{"series":[{"name":"\udfff","tags":{"\ud800":"x"},"values":[["t",1]]}]}]})");
  const Series& s = r.Results.at(0).Series.at(0);
  EXPECT_EQ(s.Name, fffd);
  EXPECT_EQ(s.Tags.count(fffd), 1u);
}

TEST(GetFloat, ConvertsByKind) {
  struct Case {
    // Built directly, so signed and unsigned integers are covered too, which decoded replies carry
    // as doubles.
    Value v;
    double want;  // NaN: error expected
    // The full error text, empty where none is expected. For strings it quotes the input, so a
    // stray space can be seen in the log.
    std::string error;
  } cases[] = {
      {Value(812.5), 812.5, ""},
      {Value(-3), -3, ""},
      {Value(18446744073709551615u), 18446744073709551615.0, ""},
      {Value("12.5"), 12.5, ""},
      {Value("+7"), 7, ""},
      {Value("-1e3"), -1000, ""},
      {Value(" 1"), NAN, R"(parsing " 1": invalid syntax)"},
      {Value("1x"), NAN, R"(parsing "1x": invalid syntax)"},
      {Value(""), NAN, R"(parsing "": invalid syntax)"},
      {Value("+"), NAN, R"(parsing "+": invalid syntax)"},
      {Value("1e999"), NAN, R"(parsing "1e999": value out of range)"},
      {Value("-1e400"), NAN, R"(parsing "-1e400": value out of range)"},
      {Value("1.7976931348623159e308"), NAN, R"(parsing "1.7976931348623159e308": value out of range)"},
      {Value("1" + std::string(400, '0')), NAN, fmt::format(R"(parsing "1{}": value out of range)", std::string(400, '0'))},
      {Value("0.0000001e315"), 1e308, ""},
      // too small for a double: zero, not an error; denormals stay
      {Value("1e-400"), 0, ""},
      {Value("2e-324"), 0, ""},
      {Value("123456789e-400"), 0, ""},
      {Value("0." + std::string(400, '0') + "1"), 0, ""},
      {Value("1e-99999999999999999999999"), 0, ""},
      {Value("1e-310"), 1e-310, ""},
      {Value("3e-324"), 4.9406564584124654e-324, ""},
      {Value(true), NAN, "getFloat: unknown value is of incompatible type"},
      {Value(nullptr), NAN, "getFloat: unknown value is of incompatible type"},
      {Value::array(), NAN, "getFloat: unknown value is of incompatible type"},
      {Value::object(), NAN, "getFloat: unknown value is of incompatible type"},
  };
  // The result counts, not the exponent: 0.0000001e315 is 1e308 and fits, while
  // 1.7976931348623159e308 rounds past the largest double and is refused. At the small end 2e-324
  // is less than half the smallest denormal, about 4.94e-324, and becomes 0, while 3e-324 is more
  // than half and rounds up to it.
  for (const auto& c : cases) {
    auto r = getFloat(c.v);
    EXPECT_EQ(r.err.Text(), c.error) << c.v.dump();
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(r.value)) << c.v.dump();
    } else {
      EXPECT_EQ(r.value, c.want) << c.v.dump();
    }
  }
  // -0.0 equals 0, so the comparison alone would pass without the sign; signbit is what checks it.
  auto negative = getFloat(Value("-1e-400"));  // the sign of what rounded away stays
  EXPECT_FALSE(negative.err);
  EXPECT_EQ(negative.value, 0);
  EXPECT_TRUE(std::signbit(negative.value));
}

}  // namespace
}  // namespace quelvar::tsdb
