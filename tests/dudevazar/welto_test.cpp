// The company seam: the sensor message's exact JSON, and the switch-state report sent through a
// recording client.
#include <chrono>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <vrelkit/rfc3339.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/welto.hpp"
#include "engine_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/welto_fake.hpp"
#include "logging/log.hpp"
#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::RecordingWelto;
using quelvar::testing::UtcTime;
using testing::kDeadDatabase;
using testing::MakeEngine;
using namespace std::chrono_literals;

// Every row fills the same unit, type and sensor id, so the rows vary only the value, the instant,
// the zone and the device id. The whole string is compared, which pins key order and spacing as
// well as the values.
TEST(WeltoSensorMessageTest, JsonForm) {
  // Case holds its zone by reference, so this local has to stay alive as long as the table does.
  const timeutil::Zone newYork = *timeutil::Zone::FromDatabase("America/New_York");
  struct Case {
    double value;
    std::chrono::system_clock::time_point t;
    const timeutil::Zone& zone;
    std::string deviceID;
    std::string want;  // "Value" and "TimeStamp" and anything that differs from the first case
  } cases[] = {
      {5, UtcTime(2021, 9, 1, 12, 5), timeutil::Oslo(), "hh-1",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":5.0000,)"
       R"("TimeStamp":"2021-09-01T14:05:00+02:00","ClassName":"SensorValue"})"},
      {0.25, UtcTime(2021, 1, 5, 23, 30, 0), timeutil::Oslo(), "hh-1",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":0.25,)"
       R"("TimeStamp":"2021-01-06T00:30:00+01:00","ClassName":"SensorValue"})"},
      {0, UtcTime(2021, 10, 5, 12, 3, 7, 123456700ns), timeutil::Zone::Utc(), "",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"","Value":0.0000,)"
       R"("TimeStamp":"2021-10-05T12:03:07.1234567Z","ClassName":"SensorValue"})"},
      {-0.25, UtcTime(2021, 7, 1, 4, 0, 0, 250ms), newYork, "<hh&1>",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"\u003chh\u00261\u003e","Value":-0.25,)"
       R"("TimeStamp":"2021-07-01T00:00:00.25-04:00","ClassName":"SensorValue"})"},
      {0.00005, UtcTime(2021, 7, 1, 4, 0, 0, 1ns), timeutil::Zone::Utc(), "hh-1",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":5e-05,)"
       R"("TimeStamp":"2021-07-01T04:00:00.000000001Z","ClassName":"SensorValue"})"},
      {1234567.5, UtcTime(2021, 7, 1), timeutil::Zone::Utc(), "hh-1",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":1.2345675e+06,)"
       R"("TimeStamp":"2021-07-01T00:00:00Z","ClassName":"SensorValue"})"},
      {-0.0, UtcTime(2021, 7, 1), timeutil::Zone::Utc(), "hh-1",
       R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":-0.0000,)"
       R"("TimeStamp":"2021-07-01T00:00:00Z","ClassName":"SensorValue"})"},
  };
  for (const auto& c : cases) {
    WeltoSensorMessage m;
    m.Unit = "kW";
    m.Type = "Power";
    m.SensorID = 90;
    m.DeviceID = c.deviceID;
    m.Value = c.value;
    m.Timestamp = c.t;
    m.TimestampZone = c.zone;
    auto [json, err] = vrelkit::ToJson(m);
    // A row that fails to encode ends the test here, while a mismatch below still lets the
    // remaining rows run.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(json, c.want);
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;  // the bare number is valid JSON
  }
}

// A value JSON cannot hold is never sent as text like NaN: the record does not encode.
TEST(WeltoSensorMessageTest, NonFiniteValuesDoNotEncode) {
  struct Case {
    double v;
    const char* err;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // Only the value is set, so the error text compared below comes from it; the two infinities
    // must keep their signs there.
    WeltoSensorMessage m;
    m.Value = c.v;
    EXPECT_EQ(vrelkit::ToJson(m).err.Text(), c.err);
  }
}

// One report succeeds and one is refused, both under a clock fixed at t, and then the recorded
// messages and the log are checked for the two outcomes.
TEST(ReporterTest, SwitchStateIsSentStampedWithTheMomentOfSending) {
  // This is half an hour after European summer time began at 01:00 UTC, so a hub in Oslo would
  // stamp it 03:30:05.25+02:00.
  const auto t = UtcTime(2021, 3, 28, 1, 30, 5, 250ms);
  FakeClock clock(t);
  auto welto = std::make_shared<RecordingWelto>();
  Options options;
  // The options take a plain pointer; the clock is declared before the engine and is therefore
  // destroyed after it.
  options.clock = &clock;
  // The test keeps its own handle on the client, to make it fail between the two reports and to
  // read what was sent.
  options.welto = welto;
  auto engine = MakeEngine(kDeadDatabase, options);
  engine->SetCredentials("hh-7", "secret");
  std::ostringstream jsonLines;  // the "error" field is seen only by the line formatter; outlives the capture
  LogCapture log;
  auto jsonSink = std::make_shared<spdlog::sinks::ostream_sink_mt>(jsonLines);
  jsonSink->set_formatter(logging::NewLogFormatter(true));
  log.AddSink(jsonSink);

  EXPECT_FALSE(engine->Reporter().reportSwitchState(1));
  welto->FailWith(vrelkit::Error("401 Unauthorized"));
  EXPECT_EQ(engine->Reporter().reportSwitchState(0).Text(), "401 Unauthorized");

  const auto sent = welto->Sent();
  // The refused report is recorded too, hence two messages; stopping here on any other count
  // protects the indexing below.
  ASSERT_EQ(sent.size(), 2u);
  // The expected stamp is built in the machine's own zone, so the test does not depend on where it
  // runs. Parsing it back below checks the instant and the offset separately.
  const std::string stamp = timeutil::FormatRfc3339(t, timeutil::Local(), timeutil::Fraction::Nanos);
  EXPECT_EQ(sent[0].json, R"({"Unit":"Sw","Type":"SwitchState","SensorId":31,"DeviceId":"hh-7","Value":1.0000,)"
                          R"("TimeStamp":")" + stamp + R"(","ClassName":"SensorValue"})");
  EXPECT_EQ(sent[1].msg.Value, 0);
  EXPECT_NE(sent[1].json.find(R"("Value":0.0000,)"), std::string::npos) << sent[1].json;
  auto parsed = vrelkit::ParseRfc3339(stamp);
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.instant, t);
  EXPECT_EQ(parsed.value.offset, timeutil::Local().Offset(t));  // local time, whatever zone the hub is in

  EXPECT_EQ(log->Count(spdlog::level::debug, "Reporting switch state to Welto."), 2);
  EXPECT_EQ(log->Count(spdlog::level::info, "Switch state is reported successfuly: 1.00"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "Failed to report switch state to Welto: 0.00"), 1);
  // The searched text starts at the opening brace and stops after the message, so the error must
  // be the first field while later fields are left open.
  EXPECT_NE(jsonLines.str().find(R"({"error":"401 Unauthorized","level":"error","msg":"Failed to report switch state to Welto: 0.00")"),
            std::string::npos)
      << jsonLines.str();
}

// Default options carry no client, and the report must then come back as an error and be logged as
// a failure like a refused one.
TEST(ReporterTest, WithoutACompanyClientNothingCanBeSent) {
  auto engine = MakeEngine(kDeadDatabase);
  LogCapture log;
  EXPECT_EQ(engine->Reporter().reportSwitchState(1).Text(), "no flexibility-service client");
  EXPECT_EQ(log->Count(spdlog::level::err, "Failed to report switch state to Welto: 1.00"), 1);
}

}  // namespace
}  // namespace quelvar::dudevazar
