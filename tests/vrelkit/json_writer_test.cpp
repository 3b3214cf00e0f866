/*
 * Pins the exact text of the JSON writer, from single strings and doubles up to whole records.
 * AppendJsonString and AppendJsonDouble are tested alone through str and num. JsonWriter is then
 * driven by calls for containers, keys and values; it places the commas itself and hands over its
 * text, or its first error, through Finish. ToJson does this for a type that has a WriteJson
 * overload, which the field tests build from WriteObject, Field and OmitEmpty.
 */
#include "vrelkit/json_writer.hpp"
#include "vrelkit/json_fields.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vrelkit {
namespace {

std::string str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Folds the error and the text into one string, so that a table row can expect either of them.
std::string num(double v) {
  std::string out;
  Error err = AppendJsonDouble(out, v);
  return err ? "error: " + err.Text() : out;
}

// Besides quotes, backslashes and control bytes, the characters <, > and & and the line separators
// U+2028 and U+2029 are escaped. Their neighbour U+2027 and the byte 0x7f pass through unchanged.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7 ok", "\"\xe2\x80\xa7 ok\""},
      {"\xc3\xa6\xc3\xb8\xc3\xa5 \xf0\x9f\x94\x8c", "\"\xc3\xa6\xc3\xb8\xc3\xa5 \xf0\x9f\x94\x8c\""},
      // Invalid UTF-8: every byte that does not start a valid sequence becomes \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                         // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

// Plain digits are used from 1e-6 up to below 1e21, an exponent outside that range: 0.000001 but
// 9.99e-7, and 100000000000000000000 but 1e+21. A negative exponent is not padded, so 1e-7 differs
// from the 1e-07 style of FormatGeneral.
TEST(JsonWriter, Floats) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.0, "-2"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e16, "10000000000000000"},
      {123456789012.25, "123456789012.25"},
      {1e21, "1e+21"},
      {-1.25e21, "-1.25e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "error: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "error: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "error: json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.in;
}

TEST(JsonWriter, FloatsReadBackExactly) {
  // The fixed seed makes a failure repeatable. Random bit patterns reach exponents of every size,
  // which random values from a plain range would hardly do.
  std::mt19937_64 gen(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Patterns that form NaN or an infinity have no JSON text, so they are skipped.
    if (!std::isfinite(v)) continue;
    std::string s = num(v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    // A whole number before the exponent or at the end carries no fraction: 1e-7, not 1.0e-7.
    ASSERT_EQ(s.find(".0e"), std::string::npos) << s;
    ASSERT_FALSE(s.size() > 2 && s.ends_with(".0")) << s;
  }
}

TEST(JsonWriter, Structure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  w.Int(-9223372036854775807 - 1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("m");
  // std::map orders its keys by bytes, hence "B" (0x42), "b" (0x62) and then the two-byte letter.
  w.Value(std::map<std::string, bool>{{"b", true}, {"B", false}, {"\xc3\xa6", true}});
  w.Key("v");
  w.Value(std::vector<double>{1.5, 2});
  w.Key("r");
  // Raw text goes out as it stands; the space after the colon is still there in the result.
  w.Raw(R"({"x": [1, 2]})");
  w.Key("<k>");
  w.String("s");
  w.EndObject();
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value,
            R"({"a":[-9223372036854775808,18446744073709551615,{},[],null],"m":{"B":false,"b":true,"æ":true},)"
            R"("v":[1.5,2],"r":{"x": [1, 2]},"\u003ck\u003e":"s"})");
}

TEST(JsonWriter, CommasAtEveryDepth) {
  // Containers are tracked in a bit set for the first 64 levels and a list beyond.
  JsonWriter w;
  std::string want;
  // Two levels would give [0,[1,true],true]. The comma before each true shows that closing an
  // inner array restores the state of the array around it.
  for (int d = 0; d < 100; ++d) {
    w.BeginArray();
    w.Int(d);
    want += "[" + std::to_string(d) + ",";
  }
  for (int d = 99; d >= 0; --d) {
    w.Bool(true);
    w.EndArray();
    want += "true]";
    // The outermost array has nothing after it, so it gets no comma.
    if (d > 0) want += ",";
  }
  EXPECT_EQ(w.Text(), want);
}

TEST(JsonWriter, NonFiniteFailsTheWholeText) {
  JsonWriter w;
  w.BeginArray();
  w.Double(1);
  w.Double(std::nan(""));
  w.Double(std::numeric_limits<double>::infinity());
  w.EndArray();
  EXPECT_EQ(w.Err().Text(), "json: unsupported value: NaN");  // the first error is kept
  auto r = std::move(w).Finish();
  EXPECT_EQ(r.err.Text(), "json: unsupported value: NaN");
  EXPECT_EQ(r.value, "");
}

// The object type of nlohmann::json sorts its keys, so "z" moves to the end. 2.50 is parsed to a
// double and comes out as 2.5, while the largest unsigned 64-bit integer keeps all its digits.
TEST(JsonWriter, NlohmannValues) {
  auto j = nlohmann::json::parse(R"({"z":1,"a":[true,null,"<&>",2.50,-3,18446744073709551615],"m":{"y":1e21}})");
  JsonWriter w;
  w.Json(j);
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, R"({"a":[true,null,"\u003c\u0026\u003e",2.5,-3,18446744073709551615],"m":{"y":1e+21},"z":1})");
}

struct Point {
  std::string name;
  double x;
};
// Lives in the namespace of Point, where argument-dependent lookup can find it for ToJson.
void WriteJson(JsonWriter& w, const Point& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("x");
  w.Double(p.x);
  w.EndObject();
}

TEST(JsonWriter, RecordsWithWriteJson) {
  auto ok = ToJson(Point{"p", 0.5});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value, R"({"name":"p","x":0.5})");
  EXPECT_TRUE(ToJson(Point{"p", std::nan("")}).err);
}


namespace fields_test {

struct Inner {
  int64_t n = 0;
};
void WriteJson(JsonWriter& w, const Inner& v) { WriteObject(w, Field("n", v.n)); }

struct Record {
  std::string text;
  bool flag = false;
  int count = 0;
  uint32_t unsignedCount = 0;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::shared_ptr<Inner> ptr;
  std::map<std::string, int64_t> byName;
  std::vector<bool> bits;
  std::vector<Inner> inners;
  nlohmann::json any;
  std::string note;
};
// maybe and ptr are each written twice, by Field and by OmitEmpty, to compare the two: when unset,
// Field writes null and OmitEmpty leaves the member out.
void WriteJson(JsonWriter& w, const Record& r) {
  WriteObject(w, Field("text", r.text), Field("flag", r.flag), Field("count", r.count),
              Field("unsigned", r.unsignedCount), Field("ratio", r.ratio), Field("maybe", r.maybe),
              Field("ptr", r.ptr), Field("by_name", r.byName), Field("bits", r.bits), Field("inners", r.inners),
              Field("any", r.any), OmitEmpty("note", r.note), OmitEmpty("maybe_omitted", r.maybe),
              OmitEmpty("ptr_omitted", r.ptr));
}

}  // namespace fields_test

TEST(JsonFields, MembersInOrderByTypeWithOmittedEmpties) {
  fields_test::Record r;
  r.text = "a<b";
  r.count = -3;
  r.unsignedCount = 7;
  r.ratio = 0.5;
  r.byName = {{"z", 1}, {"a", 2}};
  r.bits = {true, false};
  r.inners = {{1}, {2}};
  r.any = nlohmann::json::parse(R"({"b":1,"a":[true]})");
  auto out = ToJson(r);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value,
            R"({"text":"a\u003cb","flag":false,"count":-3,"unsigned":7,"ratio":0.5,"maybe":null,"ptr":null,)"
            R"("by_name":{"a":2,"z":1},"bits":[true,false],"inners":[{"n":1},{"n":2}],"any":{"a":[true],"b":1}})");

  // An optional that holds an empty string counts as set, so even OmitEmpty writes it. The empty
  // string in note was left out above.
  r.maybe = "";
  r.ptr = std::make_shared<fields_test::Inner>(fields_test::Inner{9});
  r.note = "n";
  r.any = nullptr;
  out = ToJson(r);
  ASSERT_FALSE(out.err);
  EXPECT_NE(out.value.find(R"("maybe":"","ptr":{"n":9})"), std::string::npos) << out.value;
  EXPECT_NE(out.value.find(R"("any":null,"note":"n","maybe_omitted":"","ptr_omitted":{"n":9}})"), std::string::npos)
      << out.value;
}

TEST(JsonFields, ANonFiniteFloatFailsTheRecord) {
  fields_test::Record r;
  r.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(ToJson(r).err);
}

}  // namespace
}  // namespace vrelkit
