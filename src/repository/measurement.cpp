/*
 * Asks the time-series database for the newest import reading of one device after a given moment,
 * and returns the time of that reading rather than its value. The three queries differ only in the
 * measurement they read. Each hands its answer to `resultTime`, which separates "no reading" from
 * a time that cannot be parsed.
 */
#include "repository/measurement.hpp"

#include <fmt/format.h>
#include <vrelkit/rfc3339.hpp>

namespace quelvar::repository {
namespace {

// Fractions are dropped, so 10.7 s becomes 10; the queries append the unit `s` to this whole
// number.
int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<Measurement> NewMeasurement(std::shared_ptr<tsdb::Client> client) {
  return std::make_unique<measurement>(std::move(client));
}

vrelkit::Result<TimePoint> measurement::LastPowerAfter(int64_t id, TimePoint after) {
  return resultTime(client->Query(fmt::format(
      "SELECT last(value) FROM gen_raw.electricity_meter_power WHERE dir = 'import' AND time > {}s AND dev_id = '{}'",
      unixSeconds(after), id)));
}

vrelkit::Result<TimePoint> measurement::LastEnergyAfter(int64_t id, TimePoint after) {
  return resultTime(client->Query(fmt::format(
      "SELECT last(value) FROM gen_raw.electricity_meter_energy WHERE dir = 'import' AND time > {}s AND dev_id = '{}'",
      unixSeconds(after), id)));
}

// This measurement name contains dots, so it must stay in double quotes, or InfluxQL would split
// it at them.
vrelkit::Result<TimePoint> measurement::LastSensorPowerAfter(int64_t id, TimePoint after) {
  return resultTime(client->Query(fmt::format(
      "SELECT last(value) FROM gen_raw.\"sensor_power.evt.sensor.report\" WHERE dir = 'import' AND time > {}s AND "
      "dev_id = '{}'",
      unixSeconds(after), id)));
}

vrelkit::Result<TimePoint> resultTime(const tsdb::Result& result) {
  if (result.Results.empty() || result.Results[0].Series.empty()) return {kNoReading, {}};
  const auto& rows = result.Results[0].Series[0].Values;
  if (rows.empty() || rows[0].empty() || !rows[0][0].is_string()) return {kNoReading, {}};
  // InfluxQL puts the time in column 0, and a lone `last()` without time grouping reports the
  // point's own time.
  auto parsed = vrelkit::ParseRfc3339(rows[0][0].get_ref<const std::string&>());
  if (parsed.err) return {kNoReading, parsed.err};
  return {parsed.value.instant, {}};
}

}  // namespace quelvar::repository
