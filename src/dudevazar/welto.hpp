// The seam to the flexibility company: the sensor message record and the client interface that sends it.
//
// The company receives one small JSON record per report (`WeltoSensorMessage`). Its "Value" is written
// as the bare number text of `toNumber` (whole numbers with four decimals, "3.0000"; others in their
// shortest form, "0.125"), and its "TimeStamp" as RFC 3339 with the offset of the zone the time was
// given in, nanoseconds when not zero with trailing zeros dropped:
//
//   WeltoSensorMessage m{.Unit = "Sw", .Type = "SwitchState", .SensorID = 31, .DeviceID = "hh-1",
//                        .Value = 1, .Timestamp = now, .TimestampZone = timeutil::Local()};
//   vrelkit::ToJson(m);
//   // {"Unit":"Sw","Type":"SwitchState","SensorId":31,"DeviceId":"hh-1","Value":1.0000,
//   //  "TimeStamp":"2021-09-01T14:05:03.25+02:00","ClassName":"SensorValue"}
//
// A value that is not a finite number has no JSON form: writing the record fails with the writer's
// error ("json: unsupported value: NaN"), so such a message is never sent.
//
// Orders come the other way: the company queues a `WeltoCommand` for the household, the engine fetches
// it (`weltoClient::FetchOrder`, decoded by `DecodeWeltoCommand`), acts on it, answers it with a
// `WeltoResponse` and deletes it from the queue by the reply's ETag (see `DudeVazar::RunWeltoOrders`).
//
// Thread-safety: the record is a plain value. Implementations of `weltoClient` must allow concurrent
// calls (the report workers and the bus-message task send at the same time).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vrelkit/error.hpp>
#include <vrelkit/json_writer.hpp>

#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {

struct WeltoSensorMessage {
  std::string Unit;      // "kW", "kWh", "Sw"
  std::string Type;      // "Power", "HourlyPower", "SwitchState"
  int64_t SensorID = 0;  // the fixed number of the report
  std::string DeviceID;  // the household's device ID at the company
  double Value = 0;
  std::chrono::system_clock::time_point Timestamp;
  timeutil::Zone TimestampZone = timeutil::Zone::Utc();  // whose offset "TimeStamp" is written with
  std::string ClassName = "SensorValue";
};

// "Unit", "Type", "SensorId", "DeviceId", "Value", "TimeStamp", "ClassName", in that order.
void WriteJson(vrelkit::JsonWriter& w, const WeltoSensorMessage& m);

// "AssetId" and "TimeStamp" of an order; decoded, not acted on.
struct WeltoCmdParams {
  int64_t AssetID = 0;
  std::chrono::system_clock::time_point Timestamp;  // the epoch when the order has none
  std::chrono::seconds TimestampOffset{0};          // the offset written in the order's text
};

// An order of the company. Only "PowerOff" and "PowerOn" do something, and only when "ClassName" is
// exactly "Command".
struct WeltoCommand {
  std::string CommandName;
  WeltoCmdParams Parameters;
  std::string RequestID;
  std::string ClassName;
};

// "AssetId", "TimeStamp" (RFC 3339 with the order's own offset).
void WriteJson(vrelkit::JsonWriter& w, const WeltoCmdParams& p);
// "CommandName", "Parameters", "RequestId", "ClassName", in that order.
void WriteJson(vrelkit::JsonWriter& w, const WeltoCommand& c);

// Decodes an order body. The JSON null gives no command and no error. Members are matched by their
// exact key; other keys are ignored; a member that is null keeps its zero value. Errors: text that is
// not one JSON value (invalid UTF-8 included), a value that is not an object, a member of the wrong
// kind, an "AssetId" that is not a whole number within 64 bits, a "TimeStamp" that is not RFC 3339.
// Never throws.
vrelkit::Result<std::optional<WeltoCommand>> DecodeWeltoCommand(std::string_view body);

// The answer to an order: always State 1, no error message, "CommandResponse".
struct WeltoResponse {
  std::string DeviceID;
  std::string RequestID;  // the order's
  int64_t State = 1;
  std::string ErrorMessage;
  std::string ClassName = "CommandResponse";
};

// "DeviceId", "RequestId", "State", "ErrorMessage", "ClassName", in that order; nothing omitted.
void WriteJson(vrelkit::JsonWriter& w, const WeltoResponse& r);

// `text` with every occurrence of `secret` replaced by "***", for texts of the company's making that
// reach a log line or an error. An empty secret changes nothing.
std::string WithoutSecret(std::string text, std::string_view secret);

// The reply to one fetch of the order queue.
struct WeltoOrderReply {
  long status = 0;   // 0: no reply (see FetchOrder)
  std::string etag;  // the "Etag" header as sent, quotes included; "" when absent
  std::string body;
};

// The outcome of one post of a report or of the answer to an order.
struct WeltoPostResult {
  vrelkit::Error err;  // as SendSensorMessage gives it; none: the company took it
  long status = 0;     // the company's status; 0 when none came (no request, no reply, a time-out)

  // The company refused the message itself (a 4xx other than 408 and 429): sending it again cannot
  // help. Any other failure (no reply, 408, 429, 5xx) asks for it later.
  bool Refused() const { return err && status >= 400 && status < 500 && status != 408 && status != 429; }
};

// The flexibility company's interface as the engine and the reports use it.
class weltoClient {
 public:
  virtual ~weltoClient() = default;
  // Posts a report. Success: any status from 200 to 399.
  virtual vrelkit::Error SendSensorMessage(const WeltoSensorMessage& msg) = 0;
  // Posts an encoded report, its bytes unchanged; success as for SendSensorMessage.
  virtual WeltoPostResult SendSensorBytes(std::string body) = 0;
  // Posts the answer to an order. Success: any status below 300. Its status as SendSensorBytes gives it.
  virtual WeltoPostResult SendResponseMessage(const WeltoResponse& resp) = 0;
  // Deletes an order from the queue by its ETag (without quotes). Success: 200 or 204.
  virtual vrelkit::Error SendDeleteMessage(const std::string& etag) = 0;
  // Fetches the next order without removing it. An error with status 0: no reply came (the request
  // could not be built, or the exchange failed); with a status: the body broke off. Nothing is logged.
  virtual vrelkit::Result<WeltoOrderReply> FetchOrder() = 0;
};

}  // namespace quelvar::dudevazar
