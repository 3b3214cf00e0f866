// The records of the backend exchange and the readers of outside input behind them: numbers in the
// configuration, the backend's answer, and the configuration request's value.
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vrelkit/json_fields.hpp>

#include "router/backend.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {

// An envelope with this "val_t" and raw "val", decoded as the transport decodes it.
vrelkit::VrelMessage Envelope(const std::string& valType, const std::string& rawVal) {
  // `rawVal` is spliced in as it stands, so it must be valid JSON by itself: a text brings its own
  // quotes, as in R"("text")". `valType` is independent of it, which lets a test declare "object"
  // over a value such as 7.
  const std::string bytes = R"({"type":"t","serv":"s","val_t":")" + valType + R"(","val":)" + rawVal +
                            R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"","uid":"u"})";
  auto [msg, err] = vrelkit::NewMessageFromBytes(bytes);
  // The function returns a value, so the fatal ASSERT macros cannot be used here. A failed decode
  // is recorded with its bytes and the caller goes on with a default message.
  EXPECT_TRUE(msg) << bytes;
  return msg ? *msg : vrelkit::VrelMessage{};
}

// getFloat hands back a value and an error side by side. The table holds it to plain decimal text:
// blanks, hexadecimal and the words for NaN and infinity, which strtod would take, must each give
// an error quoting the text.
TEST(GetFloatTest, ReadsDecimalNumbersOnly) {
  struct Case {
    const char* text;
    double value;      // NaN: an error
    const char* error;
  } cases[] = {
      {"59.91", 59.91, ""},
      {"-10.5", -10.5, ""},
      {"+7", 7, ""},
      {"5000", 5000, ""},
      {"1e3", 1000, ""},
      {".5", 0.5, ""},
      {"north", NAN, "parsing \"north\": invalid syntax"},
      {"", NAN, "parsing \"\": invalid syntax"},
      {" 1", NAN, "parsing \" 1\": invalid syntax"},
      {"1 ", NAN, "parsing \"1 \": invalid syntax"},
      {"59,9", NAN, "parsing \"59,9\": invalid syntax"},
      {"+-1", NAN, "parsing \"+-1\": invalid syntax"},
      {"0x10", NAN, "parsing \"0x10\": invalid syntax"},
      {"1e400", NAN, "parsing \"1e400\": value out of range"},
      {"NaN", NAN, "parsing \"NaN\": not a finite number"},
      {"inf", NAN, "parsing \"inf\": not a finite number"},
      {"-Infinity", NAN, "parsing \"-Infinity\": not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [v, err] = getFloat(std::string_view(c.text));
    EXPECT_EQ(err.Text(), c.error);
    // NaN is unequal to everything, itself included, so an expected NaN needs its own check
    // instead of EXPECT_EQ.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      // Exact comparison is intended: "59.91" has to read as the same double the compiler makes of
      // the literal 59.91.
      EXPECT_EQ(v, c.value);
    }
  }
  // A long text is quoted in part, never inside a character.
  const std::string longText = std::string(63, 'x') + "\xc3\xa6" + std::string(10000, 'y');
  // The character after the 63 x's takes two bytes and would end at byte 65. A cut at 64 would
  // split it, so the quote stops at 63, while the nines below, one byte each, are quoted up to 64.
  EXPECT_EQ(getFloat(std::string_view(longText)).err.Text(), "parsing \"" + std::string(63, 'x') + "\"...: invalid syntax");
  // 400 nines are well-formed but far above the largest double, about 1.8e308, so this is a range
  // error and not a syntax error.
  EXPECT_EQ(getFloat(std::string_view(std::string(400, '9'))).err.Text(),
            "parsing \"" + std::string(64, '9') + "\"...: value out of range");

  // Values that are not texts: numbers convert, anything else is refused.
  EXPECT_EQ(getFloat(nlohmann::json(3)).value, 3.0);
  EXPECT_EQ(getFloat(nlohmann::json(-2.5)).value, -2.5);
  // A JSON string is read like plain text. The refusals below depend on the JSON type alone, so
  // they share one message without the value.
  EXPECT_EQ(getFloat(nlohmann::json("2.5")).value, 2.5);
  for (const auto& v : {nlohmann::json(true), nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json::object()}) {
    auto r = getFloat(v);
    EXPECT_TRUE(std::isnan(r.value));
    EXPECT_EQ(r.err.Text(), "getFloat: unknown value is of incompatible type");
  }
}

// The output is compared as whole text, so member order and number forms are fixed too. Only
// "installerId" and "sasKey" vanish when empty; other empty texts, such as "deviceId", are still
// written as "".
TEST(EventTest, LeavesOutAnEmptyInstallerAndKey) {
  Event e;
  e.DeviceName = "site";
  e.Latitude = 59.9;
  e.Longitude = 10.7;
  e.MaxFlex = 0.005;
  e.RestTimeSeconds = 7200;
  e.MaxDurationSeconds = 10800;
  EXPECT_EQ(vrelkit::ToJson(e).value,
            R"({"name":"site","deviceId":"","meterPointId":"","providerId":"","latitude":59.9,"longitude":10.7,)"
            R"("flexCode":"","maxFlex":0.005,"restTimeSeconds":7200,"maxDurationSeconds":10800})");
  e.InstallerId = "i<1>";
  e.SasKey = "k";
  EXPECT_EQ(vrelkit::ToJson(e).value,
            R"({"installerId":"i\u003c1\u003e","name":"site","deviceId":"","meterPointId":"","providerId":"",)"
            R"("latitude":59.9,"longitude":10.7,"flexCode":"","maxFlex":0.005,"restTimeSeconds":7200,)"
            R"("maxDurationSeconds":10800,"sasKey":"k"})");
}

TEST(ResponseToHubTest, ReadsTheAnswerAndRefusesWhatItCannotTrust) {
  {
    // The member "x" is unknown to the decoder and must be ignored, not refused.
    auto [r, err] = DecodeResponseToHub(Envelope(
        "object", R"({"deviceName":"d","hubDeviceId":"hh","sasKey":"k","success":true,"errorMessage":"","x":[1]})"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.DeviceName, "d");
    EXPECT_EQ(r.HubDeviceID, "hh");
    EXPECT_EQ(r.SasKey, "k");
    EXPECT_TRUE(r.Success);
  }
  {
    // Absent and null texts are empty.
    auto [r, err] = DecodeResponseToHub(Envelope("object", R"({"success":false,"sasKey":null})"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.SasKey, "");
  }
  // The rows go from the outside in: declared type, JSON kind of the value, "success", then the
  // texts. In {"success":true,"hubDeviceId":5} the flag passes, so the error names "hubDeviceId".
  // The last row has a key but an empty id, which is refused although each member has the right
  // type.
  struct Case {
    const char* valType;
    const char* val;
    const char* error;
  } bad[] = {
      {"string", R"("text")", "registration answer: no object value"},
      {"object", R"("{\"success\":true}")", "registration answer: a string where an object is expected"},
      {"int", "5", "registration answer: no object value"},
      {"object", "null", "registration answer: not an object"},
      {"object", "[]", "registration answer: not an object"},
      {"object", "7", "registration answer: not an object"},
      {"object", "{}", "registration answer: \"success\" is missing or not a boolean"},
      {"object", R"({"success":"true"})", "registration answer: \"success\" is missing or not a boolean"},
      {"object", R"({"success":1})", "registration answer: \"success\" is missing or not a boolean"},
      {"object", R"({"success":true,"hubDeviceId":5})", "registration answer: \"hubDeviceId\" is not a text"},
      {"object", R"({"success":true,"sasKey":{"k":1}})", "registration answer: \"sasKey\" is not a text"},
      {"object", R"({"success":false,"errorMessage":["x"]})", "registration answer: \"errorMessage\" is not a text"},
      {"object", R"({"success":true,"hubDeviceId":"","sasKey":"secret-key"})",
       "registration answer: a key without \"hubDeviceId\""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.val);
    auto [r, err] = DecodeResponseToHub(Envelope(c.valType, c.val));
    EXPECT_EQ(err.Text(), c.error);
  }
  // A parse error never quotes the input, where a key may stand.
  vrelkit::VrelMessage cut;
  // Filled in by hand, because this text ends inside the "sasKey" string and an envelope built
  // around it would not parse. Here the failure has to come from the decoder reading ValueObj.
  cut.ValueType = "object";
  cut.ValueObj = R"({"success":true,"sasKey":"secret-key)";
  auto [r, err] = DecodeResponseToHub(cut);
  ASSERT_TRUE(err);
  // Searching for a piece of the key also catches a message that quotes only part of it.
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
}

TEST(ConfigRequestDecodeTest, TakesAnObjectOfTheConfigurationsForm) {
  {
    auto [v, err] = DecodeConfigRequest(Envelope(
        "object", R"({"meter_id":"707057500000000001","lat":"59.9","flex_devices":["flex_2",null],"unknown":{"a":1}})"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v.MeterID, "707057500000000001");
    EXPECT_EQ(v.Latitude, "59.9");
    // A null entry becomes an empty text and is not dropped, so two entries in give two entries
    // out.
    EXPECT_EQ(v.FlexDevices, (std::vector<std::string>{"flex_2", ""}));
    EXPECT_FALSE(v.AvailableTimes);  // absent stays absent
  }
  // An object packed into a string is refused under either declared type, and "str_map" is refused
  // even over a real object. Member types are not converted: "meter_id" and "lat" fail as numbers,
  // "n_days" fails as a string. Only the presence of an error is checked, so its wording is free
  // to change.
  struct Case {
    const char* valType;
    const char* val;
  } bad[] = {
      {"string", R"("{\"meter_id\":\"1\"}")"},
      {"object", R"("{\"meter_id\":\"1\"}")"},
      {"str_map", R"({"meter_id":"1"})"},
      {"object", "null"},
      {"object", "[]"},
      {"object", "12"},
      {"object", R"({"meter_id":5})"},
      {"object", R"({"lat":59.9})"},
      {"object", R"({"flex_devices":"flex_2"})"},
      {"object", R"({"flex_devices":[2]})"},
      {"object", R"({"available_times":{"7":true}})"},
      {"object", R"({"n_days":"5"})"},
      {"object", R"({"activated":"yes"})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.val);
    EXPECT_TRUE(DecodeConfigRequest(Envelope(c.valType, c.val)).err);
  }
}

}  // namespace
}  // namespace quelvar::router
