// The seam to the flexibility company: the sensor message record and the client interface that sends it.
//
// The company receives one small JSON record per report (`WeltoSensorMessage`). Its "Value" is written
// as the bare number text of `toNumber` (whole numbers with four decimals, "3.0000"; others in their
// shortest form, "0.125"), and its "TimeStamp" as RFC 3339 with the offset of the zone the time was
// given in, nanoseconds when not zero with trailing zeros dropped:
//
//   WeltoSensorMessage m{.Unit = "Sw", .Type = "SwitchState", .SensorID = 31, .DeviceID = "hh-1",
//                        .Value = 1, .Timestamp = now, .TimestampZone = utils::Local()};
//   vrelkit::ToJson(m);
//   // {"Unit":"Sw","Type":"SwitchState","SensorId":31,"DeviceId":"hh-1","Value":1.0000,
//   //  "TimeStamp":"2021-09-01T14:05:03.25+02:00","ClassName":"SensorValue"}
//
// A value that is not a finite number has no JSON form: writing the record fails with the writer's
// error ("json: unsupported value: NaN"), so such a message is never sent.
//
// Thread-safety: the record is a plain value. Implementations of `weltoClient` must allow concurrent
// calls (the report workers and the bus-message task send at the same time).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <vrelkit/error.hpp>
#include <vrelkit/json_writer.hpp>

#include "utils/zones.hpp"

namespace quelvar::dudevazar {

struct WeltoSensorMessage {
  std::string Unit;      // "kW", "kWh", "Sw"
  std::string Type;      // "Power", "HourlyPower", "SwitchState"
  int64_t SensorID = 0;  // the fixed number of the report
  std::string DeviceID;  // the household's device ID at the company
  double Value = 0;
  std::chrono::system_clock::time_point Timestamp;
  utils::Zone TimestampZone = utils::Zone::Utc();  // whose offset "TimeStamp" is written with
  std::string ClassName = "SensorValue";
};

// "Unit", "Type", "SensorId", "DeviceId", "Value", "TimeStamp", "ClassName", in that order.
void WriteJson(vrelkit::JsonWriter& w, const WeltoSensorMessage& m);

// The flexibility company's interface as the engine and the reports use it.
class weltoClient {
 public:
  virtual ~weltoClient() = default;
  virtual vrelkit::Error SendSensorMessage(const WeltoSensorMessage& msg) = 0;
};

}  // namespace quelvar::dudevazar
