/*
 * Builds, encodes and decodes VrelMessage envelopes and pins the JSON and the errors on both ways.
 * Constructor functions fill an envelope that SerializeToJson writes in a fixed member order.
 * NewMessageFromBytes goes the other way and may return a message, an error or both, so the decode
 * tables name the expected mix with Outcome and share runDecodeCases. A decoded "object" value is
 * kept as text in ValueObj until SerializeToJson writes it back or GetObjectValue parses it.
 * Further tests cover getters, creation times, UUIDs, malformed input and use from several
 * threads.
 */
#include "vrelkit/message.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vrelkit/uuid.hpp"

namespace vrelkit {
namespace {

using namespace std::chrono;

// A version 4 UUID in lower case: the third group starts with the version digit 4 and the fourth
// with 8, 9, a or b, which carry the variant bits.
const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// The fraction is optional, has at most three digits and may not end in zero: .25 and .001 match,
// .250 does not. The zone is Z or an offset with a colon.
const std::regex kCTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?(Z|[+-]\d\d:\d\d)$)");

// EXPECT only records a failure and the helper goes on, so a caller then compares against whatever
// value came with the error.
std::string mustSerialize(const VrelMessage& m) {
  auto r = m.SerializeToJson();
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

// UID and creation time differ on each run, so they are matched by pattern first and then spliced
// into the expected text. The unset reply topic and topic are left out, while unset tags and props
// appear as null and an unset correlation ID as an empty string.
TEST(Message, NewMessageSerialisesInDeclaredOrder) {
  VrelMessage m = NewBoolMessage("cmd.binary.set", "out_bin_switch", true);
  m.Source = "quelvar-app";
  EXPECT_TRUE(std::regex_match(m.UID, kUUID)) << m.UID;
  EXPECT_TRUE(std::regex_match(m.CreationTime, kCTime)) << m.CreationTime;
  EXPECT_EQ(mustSerialize(m), R"({"type":"cmd.binary.set","serv":"out_bin_switch","val_t":"bool","val":true,)"
                              R"("tags":null,"props":null,"ver":"1","corid":"","src":"quelvar-app","ctime":")" +
                                  m.CreationTime + R"(","uid":")" + m.UID + R"("})");
}

TEST(Message, EveryFieldWritten) {
  VrelMessage req = NewStringMessage("cmd.x.get", "s", "q");
  // Passing the request as the last argument links the two messages: its UID becomes the
  // correlation ID here, and the new message still gets a UID of its own.
  VrelMessage m = NewStrMapMessage("evt.x.report", "s<1>", {{"b", "2"}, {"a", "&"}}, Props{{"z", "1"}, {"y", ""}},
                                   Tags{"t1", "t2"}, &req);
  EXPECT_EQ(m.CorrelationID, req.UID);
  EXPECT_NE(m.UID, req.UID);
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:quelvar/ad:1";
  m.Topic = "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1";
  m.Source = "quelvar";
  // Fixed values replace the generated time and UID, so the expected text can be spelled out. Only
  // the request's UID still has to be spliced in.
  m.CreationTime = "2021-10-05T14:03:07.25+02:00";
  m.UID = "u";
  EXPECT_EQ(mustSerialize(m), R"({"type":"evt.x.report","serv":"s\u003c1\u003e","val_t":"str_map",)"
                              R"("val":{"a":"\u0026","b":"2"},"tags":["t1","t2"],"props":{"y":"","z":"1"},)"
                              R"("ver":"1","corid":")" + req.UID +
                                  R"(","resp_to":"pt:j1/mt:rsp/rt:app/rn:quelvar/ad:1","src":"quelvar",)"
                                  R"("ctime":"2021-10-05T14:03:07.25+02:00","uid":"u",)"
                                  R"("topic":"pt:j1/mt:evt/rt:app/rn:quelvar/ad:1"})");
}

// Only the "val" member, cut out of the envelope.
std::string valOf(const VrelMessage& m) {
  std::string s = mustSerialize(m);
  // 7 is the length of the marker, so the cut starts right after its colon. "val_t" cannot match,
  // as the marker has a quote directly after val.
  size_t from = s.find(",\"val\":") + 7;
  // Takes the first match in the whole text, so this works only for values that do not contain
  // this marker themselves.
  size_t to = s.find(",\"tags\":");
  return s.substr(from, to - from);
}

// The value type is "any" in each row, so the JSON shape follows from the alternative held in the
// variant and not from that text. The integer -9007199254740993 lies just beyond what a double
// holds exactly and would lose its last digit on a way through one.
TEST(Message, ValueKinds) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {std::monostate{}, "null"},
      {std::string("a\"<b>"), R"("a\"\u003cb\u003e")"},
      {int64_t{-9007199254740993}, "-9007199254740993"},
      {2.0, "2"},
      {1e-7, "1e-7"},
      {true, "true"},
      {IntMap{{"b", 2}, {"a", 1}, {"B", 3}}, R"({"B":3,"a":1,"b":2})"},
      {StrMap{}, "{}"},
      {BoolMap{{"x", false}}, R"({"x":false})"},
      {FloatMap{{"p", 0.5}, {"o", 100}}, R"({"o":100,"p":0.5})"},
      {IntArray{1, -2}, "[1,-2]"},
      {StrArray{"", "x"}, R"(["","x"])"},
      {BoolArray{true, false}, "[true,false]"},
      {FloatArray{}, "[]"},
      {RawJson{R"({"own":"json"})"}, R"({"own":"json"})"},
      {nlohmann::json{{"b", 1}, {"a", 2.5}}, R"({"a":2.5,"b":1})"},
  };
  for (const auto& c : cases) {
    VrelMessage m = NewMessage("t", "s", "any", c.v);
    EXPECT_EQ(valOf(m), c.want);
  }
}

// One bad number fails the whole message, whether it is the value itself or sits inside a map or
// an array. The text is then empty and not cut off half-way.
TEST(Message, NonFiniteValueIsAnError) {
  for (Value v : {Value{std::nan("")}, Value{FloatMap{{"a", INFINITY}}}, Value{FloatArray{-INFINITY}}}) {
    auto r = NewMessage("t", "s", "float", v).SerializeToJson();
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
  }
}

TEST(Message, ObjectMessages) {
  struct Rec {
    int n;
  };
  auto m1 = NewObjectMessage("evt.x", "s", nlohmann::json{{"n", 1}});
  EXPECT_EQ(m1.ValueType, "object");
  EXPECT_EQ(valOf(m1), R"({"n":1})");
  // RawJson is written as given: a json value would have come out as [1,2] too, but here no
  // parsing is needed to get there.
  auto m2 = NewObjectMessage("evt.x", "s", RawJson{"[1,2]"});
  EXPECT_EQ(valOf(m2), "[1,2]");
}

// ok is a message without an error, msgErr a message together with an error, noMsg an error alone.
// any leaves the result open but still demands an error when there is no message.
enum class Outcome { ok, msgErr, noMsg, any };

// One row of a decode table. check may be null; otherwise it runs whenever a message came back,
// also beside an error, which lets a row pin what is left in the message after a failure.
struct DecodeCase {
  const char* name;
  std::string json;
  Outcome want;
  std::function<void(const VrelMessage&)> check;
};

// The ASSERTs return from this function, so a row without its expected message ends the table and
// later rows do not run. The trace adds the row's name to a failure.
void runDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewMessageFromBytes(c.json);
    switch (c.want) {
      case Outcome::ok:
        EXPECT_FALSE(r.err) << r.err.Text();
        ASSERT_TRUE(r.value.has_value());
        break;
      case Outcome::msgErr:
        EXPECT_TRUE(r.err);
        ASSERT_TRUE(r.value.has_value());
        break;
      case Outcome::noMsg:
        EXPECT_TRUE(r.err);
        EXPECT_FALSE(r.value.has_value());
        break;
      case Outcome::any:
        // Either result will do here, but a missing message without an error would leave a caller
        // with no sign of the failure.
        if (!r.value) {
          EXPECT_TRUE(r.err);
        }
        break;
    }
    if (r.value) {
      // A row with nullptr has an empty std::function, and calling that would throw.
      if (c.check) c.check(*r.value);
      (void)r.value->SerializeToJson();  // whatever was decoded can be written again
    }
  }
}

// Members are found by name in any order, and for a repeated name the first one counts. A failed
// look-up does not stop the decoding: the other fields are still filled, and whether an error
// remains depends on which look-up failed and what came after it.
TEST(MessageDecode, Fields) {
  runDecodeCases({
      {"all fields",
       R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":230.5,"tags":["a"],"props":{"unit":"W"},)"
       R"("ver":"1","corid":"c","resp_to":"r","src":"zw","ctime":"2021-10-05T14:03:07+02:00","uid":"u","topic":"t"})",
       Outcome::ok,
       [](const VrelMessage& m) {
         EXPECT_EQ(m.Type, "evt.meter.report");
         EXPECT_EQ(m.Service, "meter_elec");
         EXPECT_EQ(m.ValueType, "float");
         EXPECT_EQ(m.Value, Value{230.5});
         EXPECT_EQ(m.Properties, std::optional<Props>(Props{{"unit", "W"}}));
         EXPECT_EQ(m.Version, "");     // not read
         EXPECT_FALSE(m.Tags.has_value());  // not read
         EXPECT_EQ(m.CorrelationID, "c");
         EXPECT_EQ(m.ResponseToTopic, "r");
         EXPECT_EQ(m.Source, "zw");
         EXPECT_EQ(m.CreationTime, "2021-10-05T14:03:07+02:00");
         EXPECT_EQ(m.UID, "u");
         EXPECT_EQ(m.Topic, "t");
       }},
      {"escapes resolved", R"({"type":"a\u00e6\n\"","serv":"\ud83d\udd0c","val_t":"string","val":"x\/y\\"})",
       Outcome::ok,
       [](const VrelMessage& m) {
         EXPECT_EQ(m.Type, "a\xc3\xa6\n\"");
         EXPECT_EQ(m.Service, "\xf0\x9f\x94\x8c");
         EXPECT_EQ(m.Value, Value{std::string("x/y\\")});
       }},
      {"escaped key", R"({"v\u0061l_t":"int","val":3})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{3}}); }},
      {"white space", " {\n\t\"val_t\" : \"bin\" ,\r\n \"val\" : \"AAEC\" } ", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{std::string("AAEC")}); }},
      {"val before val_t", R"({"val":[1,2],"type":"t","val_t":"int_array"})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntArray{1, 2})}); }},
      {"first of duplicate keys", R"({"type":"a","val_t":"int","val":1,"type":"b","val":2,"val_t":"str"})",
       Outcome::ok,
       [](const VrelMessage& m) {
         // The later "type", "val" and "val_t" are ignored, so the value is read as an int
         // although the last "val_t" says "str".
         EXPECT_EQ(m.Type, "a");
         EXPECT_EQ(m.Value, Value{int64_t{1}});
       }},
      {"unknown value type: val not read", R"({"val_t":"xyz","val":{"a":1}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{}); }},
      {"no val_t", R"({"type":"t","serv":"s","uid":"u","val":1})", Outcome::msgErr,
       [](const VrelMessage& m) {
         // Without a value type "val" cannot be interpreted and stays unset, but the fields around
         // it are there for the caller to use.
         EXPECT_EQ(m.Type, "t");
         EXPECT_EQ(m.Service, "s");
         EXPECT_EQ(m.UID, "u");
         EXPECT_EQ(m.Value, Value{});
       }},
      {"type failure is overwritten by val_t", R"({"type":5,"serv":"s","val_t":"bool","val":true})", Outcome::ok,
       [](const VrelMessage& m) {
         // The field stays empty, yet no error is returned, as the successful look-up of "val_t"
         // replaces the earlier one.
         EXPECT_EQ(m.Type, "");
         EXPECT_EQ(m.Value, Value{true});
       }},
      {"val_t not a string", R"({"type":"t","val_t":5,"val":5})", Outcome::msgErr,
       [](const VrelMessage& m) {
         // With "val_t" unreadable the value is not looked at, although 5 would be a valid number.
         EXPECT_EQ(m.ValueType, "");
         EXPECT_EQ(m.Value, Value{});
       }},
      {"other lookups ignored", R"({"uid":1,"corid":[],"ctime":null,"src":{},"val_t":"bool","val":false})",
       Outcome::ok, [](const VrelMessage& m) { EXPECT_EQ(m.UID, ""); }},
  });
}

// A scalar that cannot be converted gives an error and the zero of its type, not an unset value:
// 0, 0.0, false or an empty string. Nothing is rounded or coerced, so 12.5 as an int gives 0 and
// not 12, and one above the int64 maximum fails instead of wrapping. An integer is accepted as a
// float.
TEST(MessageDecode, ScalarValues) {
  runDecodeCases({
      {"int", R"({"val_t":"int","val":-42})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{-42}}); }},
      {"int max", R"({"val_t":"int","val":9223372036854775807})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{9223372036854775807}}); }},
      {"int with fraction", R"({"val_t":"int","val":12.5})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"int with exponent", R"({"val_t":"int","val":1e3})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"int overflow", R"({"val_t":"int","val":9223372036854775808})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"int as string", R"({"val_t":"int","val":"12"})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      // Digits with an optional minus sign, leading zeros included; nothing else.
      {"int with leading zero", R"({"val_t":"int","val":012})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{12}}); }},
      {"int negative with leading zeros", R"({"val_t":"int","val":-007})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{-7}}); }},
      {"int min", R"({"val_t":"int","val":-9223372036854775808})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{std::numeric_limits<int64_t>::min()}); }},
      {"int minus sign alone", R"({"val_t":"int","val":-})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"int plus sign", R"({"val_t":"int","val":+5})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"int as bool", R"({"val_t":"int","val":true})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{int64_t{0}}); }},
      {"float from integer", R"({"val_t":"float","val":3})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{3.0}); }},
      {"float huge", R"({"val_t":"float","val":1e400})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{0.0}); }},
      {"float as string", R"({"val_t":"float","val":"1.5"})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{0.0}); }},
      {"bool", R"({"val_t":"bool","val":true})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{true}); }},
      {"bool as number", R"({"val_t":"bool","val":1})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{false}); }},
      {"string missing", R"({"val_t":"string"})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{std::string()}); }},
      {"string as number", R"({"val_t":"string","val":5})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{std::string()}); }},
      {"bin kept encoded", R"({"val_t":"bin","val":"3q2+7w=="})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{std::string("3q2+7w==")}); }},
  });
}

// Two kinds of failure are kept apart. If "val" is missing or is not the container its type asks
// for, there is no message at all. If only a member fails, it is stored as zero or false and the
// rest is kept; in a map the last member then decides about the error, so {"a":"x","b":2} passes
// and {"a":2,"b":"x"} does not. Within a map the last of two equal keys wins, unlike in the
// envelope.
TEST(MessageDecode, MapsAndArrays) {
  runDecodeCases({
      // The pending error reflects the last member converted.
      {"int_map last member ok", R"({"val_t":"int_map","val":{"a":"x","b":2}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntMap{{"a", 0}, {"b", 2}})}); }},
      {"int_map last member bad", R"({"val_t":"int_map","val":{"a":2,"b":"x"}})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntMap{{"a", 2}, {"b", 0}})}); }},
      {"int_map leading zero", R"({"val_t":"int_map","val":{"a":007}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntMap{{"a", 7}})}); }},
      {"int_array leading zero, fraction", R"({"val_t":"int_array","val":[010,1.5]})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntArray{10, 0})}); }},
      {"int_map empty", R"({"val_t":"int_map","val":{}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{IntMap{}}); }},
      {"int_map escaped key, repeated key", R"({"val_t":"int_map","val":{"\u00e6":1,"k":1,"k":2}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntMap{{"\xc3\xa6", 1}, {"k", 2}})}); }},
      {"int_map missing", R"({"val_t":"int_map"})", Outcome::noMsg, nullptr},
      {"int_map not an object", R"({"val_t":"int_map","val":[1]})", Outcome::noMsg, nullptr},
      {"int_map null", R"({"val_t":"int_map","val":null})", Outcome::noMsg, nullptr},
      {"str_map any value as text",
       R"({"val_t":"str_map","val":{"s":"x\u00e6","n":5.10,"o":{"a": [1]} ,"z":null,"b":true}})", Outcome::ok,
       [](const VrelMessage& m) {
         // Only strings are unescaped. Other values keep their source text, so 5.10 keeps its zero
         // and the object its inner space, while the space after the object is dropped.
         EXPECT_EQ(m.Value, Value{(StrMap{{"s", "x\xc3\xa6"}, {"n", "5.10"}, {"o", R"({"a": [1]})"}, {"z", "null"},
                                          {"b", "true"}})});
       }},
      {"bool_map", R"({"val_t":"bool_map","val":{"t":true,"f":false,"x":1}})", Outcome::msgErr,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(BoolMap{{"t", true}, {"f", false}, {"x", false}})}); }},
      {"float_map", R"({"val_t":"float_map","val":{"a":1,"b":-2.5e-3}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(FloatMap{{"a", 1}, {"b", -2.5e-3}})}); }},
      {"float_map not an object", R"({"val_t":"float_map","val":"x"})", Outcome::noMsg, nullptr},
      // Element failures are not reported.
      {"int_array", R"({"val_t":"int_array","val":[1,"x",3,2.5]})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(IntArray{1, 0, 3, 0})}); }},
      {"str_array", R"({"val_t":"str_array","val":["a",1,null,[]]})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(StrArray{"a", "1", "null", "[]"})}); }},
      {"bool_array", R"({"val_t":"bool_array","val":[true,false,"true"]})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(BoolArray{true, false, false})}); }},
      {"float_array", R"({"val_t":"float_array","val":[0.5,1,"x"]})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{(FloatArray{0.5, 1, 0})}); }},
      {"str_array missing", R"({"type":"t","val_t":"str_array"})", Outcome::noMsg, nullptr},
      {"int_array not an array", R"({"val_t":"int_array","val":{"a":1}})", Outcome::noMsg, nullptr},
  });
}

// null and a missing member both leave the properties unset, whereas {} gives a set but empty map.
// Other shapes cost the whole message, wherever "props" stands. Member values become text as in a
// str_map.
TEST(MessageDecode, Props) {
  runDecodeCases({
      {"props null", R"({"val_t":"bool","val":true,"props":null})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_FALSE(m.Properties.has_value()); }},
      {"props missing", R"({"val_t":"bool","val":true})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_FALSE(m.Properties.has_value()); }},
      {"props values as text", R"({"props":{"n":5,"s":"x","o":{}},"val_t":"bool","val":true})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Properties, std::optional<Props>(Props{{"n", "5"}, {"s", "x"}, {"o", "{}"}})); }},
      {"props empty", R"({"val_t":"bool","val":true,"props":{}})", Outcome::ok,
       [](const VrelMessage& m) { EXPECT_EQ(m.Properties, std::optional<Props>(Props{})); }},
      {"props not an object", R"({"val_t":"bool","val":true,"props":"x"})", Outcome::noMsg, nullptr},
      {"props array before val", R"({"props":[1],"val_t":"bool","val":true})", Outcome::noMsg, nullptr},
      // Member failures do not touch the pending error.
      {"props do not clear the pending error", R"({"val_t":"int","val":"x","props":{"a":1}})", Outcome::msgErr,
       nullptr},
  });
  // When both walks fail, "val" is reported, as it is read first.
  auto r = NewMessageFromBytes(R"({"props":5,"val_t":"int_map"})");
  // Here "props" is no object and "val" is missing, so either of them alone would already prevent
  // a message.
  EXPECT_FALSE(r.value);
  EXPECT_NE(r.err.Text().find("\"val\""), std::string::npos) << r.err.Text();
}

// The text must come back byte for byte, including spacing, number spelling such as 2.50 and -0,
// and escapes, which a parse and rewrite would change.
TEST(MessageDecode, ObjectValueRoundTripsVerbatim) {
  const std::string values[] = {
      R"({"a":1,  "b" : [1,2.50, {"c":null}],"d":"\u00e6<"})",
      "[1, 2]",
      R"("str\u00e6\"x")",
      "12.50",
      "-0",
      "true",
      "null",
      "{}",
      R"({"deep":[[[[{"x":[]}]]]]})",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The blanks around the value belong to the envelope and not to the value, so they are missing
    // from the output below.
    const std::string in = R"({"type":"evt.x","serv":"s","val_t":"object","val": )" + v +
                           R"( ,"tags":["t"],"ver":"2","corid":"","ctime":"c","uid":"u"})";
    auto r = NewMessageFromBytes(in);
    ASSERT_TRUE(r.value);
    EXPECT_FALSE(r.err);
    // The decoded variant stays unset for this type; the text is in ValueObj.
    EXPECT_EQ(r.value->Value, Value{});
    // Tags and version come back as null and empty although the input has them, because the
    // decoder does not read these two.
    EXPECT_EQ(mustSerialize(*r.value), R"({"type":"evt.x","serv":"s","val_t":"object","val":)" + v +
                                           R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"c","uid":"u"})");
  }
  // A JSON string: the content without quotes, escapes as they stand.
  auto r = NewMessageFromBytes(R"({"val_t":"object","val":"a\"b"})");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->ValueObj, R"(a\"b)");
  // Missing: an error, nothing to write back.
  r = NewMessageFromBytes(R"({"val_t":"object"})");
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(r.err);
  // An object message without a value can still be written, with null in its place.
  EXPECT_EQ(valOf(*r.value), "null");
}

// ValueObj is a view, so the message has to keep the bytes behind it alive. Both ways in are
// tested: a shared payload, which the message can refer to directly, and a plain view, whose bytes
// may vanish right after the call.
TEST(MessageDecode, ObjectValueIsAViewThatOutlivesTheInput) {
  auto payload = std::make_shared<const std::string>(R"({"val_t":"object","val":{"n":7,"s":"x"}})");
  auto r = NewMessageFromBytes(payload);
  ASSERT_TRUE(r.value);
  // Equal addresses prove that the value points into the caller's buffer; equal text would not
  // tell a copy apart.
  EXPECT_EQ(r.value->ValueObj.data(), payload->data() + payload->find("{\"n\""));  // not copied

  std::optional<VrelMessage> copy;
  {
    // temp and r2 end with this block, so copy must not depend on either of them when it is parsed
    // below.
    std::string temp = *payload;
    auto r2 = NewMessageFromBytes(std::string_view(temp));
    copy = *r2.value;
  }
  // Drops the test's own reference. Once r.value is reset too, only m can still keep the payload
  // alive.
  payload.reset();
  VrelMessage m = *r.value;
  r.value.reset();
  // Parsing after all sources are gone reads through both views, so a dangling one would show as
  // wrong data or under a memory checker.
  for (const VrelMessage* x : {&m, &*copy}) {
    nlohmann::json j;
    EXPECT_FALSE(x->GetObjectValue(j));
    EXPECT_EQ(j, (nlohmann::json{{"n", 7}, {"s", "x"}}));
  }
}

struct Reading {
  int n = 0;
  std::string s;
};
// Found by nlohmann::json through argument-dependent lookup. at() throws for a missing key and
// get_to() for a wrong type.
void from_json(const nlohmann::json& j, Reading& r) {
  j.at("n").get_to(r.n);
  j.at("s").get_to(r.s);
}

TEST(MessageDecode, GetObjectValue) {
  Reading rd;
  auto r = NewMessageFromBytes(R"({"val_t":"object","val":{"n":7,"s":"x"}})");
  EXPECT_FALSE(r.value->GetObjectValue(rd));
  EXPECT_EQ(rd.n, 7);
  EXPECT_EQ(rd.s, "x");

  r = NewMessageFromBytes(R"({"val_t":"object","val":{"n":"seven"}})");
  // The string "seven" makes from_json throw; GetObjectValue has to turn that into a returned
  // error, or the exception would end the test.
  EXPECT_TRUE(r.value->GetObjectValue(rd));
  r = NewMessageFromBytes(R"({"val_t":"object","val":"a\nb"})");
  std::string s;
  // A string value works too, with its escapes resolved: the backslash and n of the input become
  // one newline.
  EXPECT_FALSE(r.value->GetObjectValue(s));
  EXPECT_EQ(s, "a\nb");
  // A message that was never decoded has no object text, which is an error and not a null result.
  VrelMessage empty;
  nlohmann::json j;
  EXPECT_TRUE(empty.GetObjectValue(j));
}

// A getter returns the value only if the variant holds exactly its type. There is no conversion,
// not even from int to float: 5 read as a float gives an error and 0.0.
TEST(Message, Getters) {
  auto decoded = NewMessageFromBytes(R"({"val_t":"int","val":5})");
  ASSERT_TRUE(decoded.value);
  const VrelMessage& intMsg = *decoded.value;
  EXPECT_EQ(intMsg.GetIntValue().value, 5);
  EXPECT_FALSE(intMsg.GetIntValue().err);
  auto f = intMsg.GetFloatValue();
  EXPECT_EQ(f.err.Text(), "wrong value type. expected float64, got 5");
  EXPECT_EQ(f.value, 0.0);

  // The error quotes the value it found: 2.0 as 2, an unset value as <nil>, a map as map[a:1 b:2]
  // with sorted keys and an array as [x y]. An empty want means no error, as its text is then
  // empty.
  struct Case {
    Value v;
    std::function<Error(const VrelMessage&)> get;
    std::string want;
  } cases[] = {
      {std::string("abc"), [](const VrelMessage& m) { return m.GetIntValue().err; },
       "wrong value type. expected int64, got abc"},
      {2.0, [](const VrelMessage& m) { return m.GetIntValue().err; }, "wrong value type. expected int64, got 2"},
      {12.5, [](const VrelMessage& m) { return m.GetBoolValue().err; }, "wrong value type. expected bool, got 12.5"},
      {true, [](const VrelMessage& m) { return m.GetStringValue().err; },
       "wrong value type. expected string, got true"},
      {std::monostate{}, [](const VrelMessage& m) { return m.GetBoolValue().err; },
       "wrong value type. expected bool, got <nil>"},
      {IntMap{{"b", 2}, {"a", 1}}, [](const VrelMessage& m) { return m.GetIntValue().err; },
       "wrong value type. expected int64, got map[a:1 b:2]"},
      {StrArray{"x", "y"}, [](const VrelMessage& m) { return m.GetStringValue().err; },
       "wrong value type. expected string, got [x y]"},
      {12.5, [](const VrelMessage& m) { return m.GetFloatValue().err; }, ""},
      {std::string("s"), [](const VrelMessage& m) { return m.GetStringValue().err; }, ""},
      {false, [](const VrelMessage& m) { return m.GetBoolValue().err; }, ""},
  };
  for (const auto& c : cases) {
    VrelMessage m;
    // Only the value is set and the value type stays empty, so the getters must go by the variant.
    m.Value = c.v;
    EXPECT_EQ(c.get(m).Text(), c.want);
  }
}

// The time is shifted by the offset before it is printed, so 12:03:07 UTC at +2 h reads
// 14:03:07+02:00, and 23:30 UTC on the last day of 2021 at +1 h falls in 2022. Milliseconds lose
// their trailing zeros: 250 gives .25 and 0 gives no fraction. Half a second before the epoch must
// round down to 23:59:59 plus .5, where cutting towards zero would give the wrong second.
TEST(Message, CreationTimeLayout) {
  const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  const int64_t base = 1633435387000;  // 2021-10-05T12:03:07Z
  struct Case {
    system_clock::time_point t;
    seconds offset;
    std::string want;
  } cases[] = {
      {at(base + 250), hours(2), "2021-10-05T14:03:07.25+02:00"},
      {at(base), hours(2), "2021-10-05T14:03:07+02:00"},
      {at(base + 1), seconds(0), "2021-10-05T12:03:07.001Z"},
      {at(base + 100), seconds(0), "2021-10-05T12:03:07.1Z"},
      {at(base + 999), seconds(0), "2021-10-05T12:03:07.999Z"},
      {at(base) + microseconds(1999), seconds(0), "2021-10-05T12:03:07.001Z"},  // truncated, not rounded
      {at(base) + nanoseconds(999999999), seconds(0), "2021-10-05T12:03:07.999Z"},
      {at(base), -(hours(3) + minutes(30)), "2021-10-05T08:33:07-03:30"},
      {at(1640993400000), hours(1), "2022-01-01T00:30:00+01:00"},
      {at(-500), seconds(0), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCreationTime(c.t, c.offset), c.want);
  EXPECT_TRUE(std::regex_match(CurrentCreationTime(), kCTime));
}

TEST(Message, UUIDsFromSeveralThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start, so each one appends only to its own inner vector and no lock
  // is needed.
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The end of this block joins the threads, which must happen before got is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NewUUID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& g : got) {
    for (const auto& u : g) {
      ASSERT_TRUE(std::regex_match(u, kUUID)) << u;
      all.insert(u);
    }
  }
  // A set drops duplicates, so a size of 4 * 2000 = 8000 means that no UUID came twice, within a
  // thread or across threads.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

// Text cut off or followed by anything but white space gives no message, even if the members
// before that point were complete. Well-formed JSON that is no object gives an empty-handed
// message with an error instead. Rows with any only require that the decoder returns and that a
// message it gives can be written again.
TEST(MessageDecode, BadInput) {
  // Deep enough to exhaust the stack of a parser that recurses once per bracket without a limit.
  const std::string deep(100000, '[');
  const std::string deepClose(100000, ']');
  const std::string mega(1 << 20, 'x');
  runDecodeCases({
      // Input that is not well-formed JSON gives no message at all.
      {"empty", "", Outcome::noMsg, nullptr},
      {"white space only", "  \n", Outcome::noMsg, nullptr},
      {"not an object", "[1,2]", Outcome::msgErr, nullptr},
      {"scalar", "\"val_t\"", Outcome::msgErr, nullptr},
      {"truncated in a string", R"({"val_t":"int_map","val":{"a)", Outcome::noMsg, nullptr},
      {"truncated after a member", R"({"type":"t","val_t":"bool","val":true,)", Outcome::noMsg, nullptr},
      {"truncated after a scalar", R"({"type":"t","val_t":"bool","val":true)", Outcome::noMsg, nullptr},
      {"truncated map", R"({"type":"t","val_t":"int_map","val":{"a":1)", Outcome::noMsg, nullptr},
      {"truncated array", R"({"val_t":"str_array","val":["a",)", Outcome::noMsg, nullptr},
      {"truncated before val_t", R"({"type":"t","val":1,"val_t":"in)", Outcome::noMsg, nullptr},
      {"broken map", R"({"type":"t","val_t":"int_map","val":{"a":1,"b"}})", Outcome::noMsg, nullptr},
      {"broken array", R"({"type":"t","val_t":"int_array","val":[1,:]})", Outcome::noMsg, nullptr},
      {"missing colon", R"({"val_t" "int","val":1})", Outcome::noMsg, nullptr},
      {"member without value", R"({"type":"t","val_t":"int","val":})", Outcome::noMsg, nullptr},
      {"bad atom", R"({"val_t":"bool","val":tru})", Outcome::msgErr, nullptr},
      {"bad escape", R"({"val_t":"string","val":"\x"})", Outcome::any, nullptr},
      {"lone surrogate escape", R"({"val_t":"string","val":"\ud800"})", Outcome::any, nullptr},
      {"invalid UTF-8", "{\"val_t\":\"string\",\"val\":\"\xff\xfe\"}", Outcome::noMsg, nullptr},
      {"NUL byte", std::string("{\"val_t\":\"string\",\"val\":\"a\0b\"}", 29), Outcome::any, nullptr},
      {"byte order mark", "\xef\xbb\xbf{\"val_t\":\"int\",\"val\":1}", Outcome::any, nullptr},
      {"huge numbers", R"({"val_t":"float_map","val":{"a":1e999999,"b":123456789012345678901234567890}})",
       Outcome::any, nullptr},
      {"deep object value", R"({"val_t":"object","val":)" + deep + deepClose + "}", Outcome::any, nullptr},
      {"deep unbalanced", R"({"val_t":"object","val":)" + deep, Outcome::noMsg, nullptr},
      {"deep array value", R"({"val_t":"str_array","val":)" + deep + deepClose + "}", Outcome::any, nullptr},
      {"deep props", R"({"props":{"a":)" + deep + deepClose + "}}", Outcome::any, nullptr},
      {"brackets mismatched", R"({"val_t":"object","val":{"a":[1}]})", Outcome::any, nullptr},
      {"megabyte string", R"({"val_t":"string","val":")" + mega + "\"}", Outcome::ok,
       [&](const VrelMessage& m) { EXPECT_EQ(m.Value, Value{mega}); }},
      {"megabyte object", R"({"val_t":"object","val":[")" + mega + "\"]}", Outcome::ok,
       [&](const VrelMessage& m) { EXPECT_EQ(m.ValueObj.size(), mega.size() + 4); }},
      {"many members", [] {
         std::string s = R"({"val_t":"int_map","val":{)";
         for (int i = 0; i < 100000; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         // Replaces the comma after the last member with the brace that closes the map; the return
         // adds the one that closes the envelope.
         s.back() = '}';
         return s + "}";
       }(),
       Outcome::ok, [](const VrelMessage& m) { EXPECT_EQ(std::get<IntMap>(m.Value).size(), 100000u); }},
      {"duplicate keys everywhere", R"({"val_t":"x","val_t":"int","val":1,"val":"s","props":null,"props":5})",
       Outcome::ok, nullptr},
      {"trailing garbage", R"({"val_t":"int","val":1} xyz)", Outcome::noMsg, nullptr},
      {"second object", R"({"val_t":"int","val":1}{"val_t":"int","val":2})", Outcome::noMsg, nullptr},
      {"trailing white space", "{\"val_t\":\"int\",\"val\":1} \r\n", Outcome::ok, nullptr},
  });
}

// The threads decode different numbers at the same time: thread 1 at step 5 uses 100005. As i
// stays below 2000, the ranges do not overlap, and a value from another thread cannot pass as the
// right one.
TEST(MessageDecode, SeveralThreadsAtOnce) {
  // Each thread has its own parser and buffer; results must not bleed between threads.
  std::vector<std::jthread> threads;
  // Shared by all the threads, so the count has to be atomic; it is compared once, after they have
  // ended.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string json = R"({"val_t":"int","val":)" + std::to_string(t * 100000 + i) + "}";
        auto r = NewMessageFromBytes(json);
        if (!r.value || r.value->Value != Value{int64_t{t * 100000 + i}}) ++bad;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vrelkit
