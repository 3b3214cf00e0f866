// When a meter last reported: the newest power or energy reading of a device in the history database
// ("gen_raw"."electricity_meter_power" / "electricity_meter_energy", direction "import"), or the newest
// reading of a power sensor ("gen_raw"."sensor_power.evt.sensor.report").
//
//   auto m = repository::NewMeasurement(influx);
//   auto [t, err] = m->LastPowerAfter(18, now - std::chrono::minutes(75));
//   if (t == repository::kNoReading) ...   // nothing after that time (or the database did not answer)
//
// Thread-safety: the repository holds nothing but the shared client, which allows concurrent queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <vrelkit/error.hpp>

#include "tsdb/client.hpp"
#include "tsdb/result.hpp"

namespace quelvar::repository {

using TimePoint = std::chrono::system_clock::time_point;

// The answer when there is no reading: the zero time.
inline constexpr TimePoint kNoReading{};

class Measurement {
 public:
  virtual ~Measurement() = default;
  // The time of the newest reading later than `after`; kNoReading when there is none or the database
  // gave no answer; an error only when the database's time text does not parse.
  virtual vrelkit::Result<TimePoint> LastPowerAfter(int64_t id, TimePoint after) = 0;
  virtual vrelkit::Result<TimePoint> LastEnergyAfter(int64_t id, TimePoint after) = 0;
  virtual vrelkit::Result<TimePoint> LastSensorPowerAfter(int64_t id, TimePoint after) = 0;
};

class measurement final : public Measurement {
 public:
  explicit measurement(std::shared_ptr<tsdb::Client> client) : client(std::move(client)) {}
  vrelkit::Result<TimePoint> LastPowerAfter(int64_t id, TimePoint after) override;
  vrelkit::Result<TimePoint> LastEnergyAfter(int64_t id, TimePoint after) override;
  vrelkit::Result<TimePoint> LastSensorPowerAfter(int64_t id, TimePoint after) override;

 private:
  std::shared_ptr<tsdb::Client> client;
};

std::unique_ptr<Measurement> NewMeasurement(std::shared_ptr<tsdb::Client> client);

// The time column of the first row of the first series of the first statement: kNoReading when there
// is no such row or the column is not text, the parse error when the text is not RFC 3339.
vrelkit::Result<TimePoint> resultTime(const tsdb::Result& result);

}  // namespace quelvar::repository
