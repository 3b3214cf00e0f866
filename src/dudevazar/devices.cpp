#include "dudevazar/devices.hpp"

#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/json_fields.hpp>

namespace quelvar::dudevazar {

void FlexDevice::Disable() {
  spdlog::info("Disabling: {}", Alias);
  Enabled = false;
}

namespace {

// The series of a device's power readings, by the service that measures it.
std::string_view powerSeries(const std::string& service) {
  return service == "sensor_power" ? "sensor_power.evt.sensor.report" : "electricity_meter_power";
}

// Only fixed series names and the device number go into a query, so nothing from outside can change
// what it does.
std::string lastUnitQuery(std::string_view series, int64_t id) {
  return fmt::format(R"(SELECT last(unit) FROM "gen_raw"."{}" WHERE "dir" = 'import' AND "dev_id" = '{}')", series, id);
}

}  // namespace

std::string FlexDevice::GetPowerUnitQuery() const { return lastUnitQuery(powerSeries(SensorService), PowerDeviceID); }

std::string FlexDevice::GetMaxLastWeek() const {
  return fmt::format(
      R"(SELECT max(value) FROM "gen_raw"."{}" WHERE "dir" = 'import' AND "dev_id" = '{}' AND time > now() - 7d)",
      powerSeries(SensorService), PowerDeviceID);
}

std::string HanMeter::GetPowerUnitQuery() const { return lastUnitQuery("electricity_meter_power", DeviceID); }

std::string HanMeter::GetEnergyUnitQuery() const { return lastUnitQuery("electricity_meter_energy", DeviceID); }

void WriteJson(vrelkit::JsonWriter& w, const FlexDevice& d) {
  using vrelkit::Field;
  vrelkit::WriteObject(w, Field("device_id", d.DeviceID), Field("power_device_id", d.PowerDeviceID),
                       Field("alias", d.Alias), Field("flexible", d.Flexible), Field("enabled", d.Enabled),
                       Field("has_issues", d.HasIssues), Field("power_meas_type", d.SensorService),
                       Field("switch_type", d.SwitchType), Field("sensor_power_address", d.SensorPowerAddress),
                       Field("switch_address", d.SwitchAddress), Field("sensor_power", d.SensorPower),
                       Field("unit", d.Unit), Field("current_state", d.CurrentState));
}

void WriteJson(vrelkit::JsonWriter& w, const HanMeter& m) {
  using vrelkit::Field;
  vrelkit::WriteObject(w, Field("device_id", m.DeviceID), Field("address", m.Address),
                       Field("power_unit", m.PowerUnit), Field("energy_unit", m.EnergyUnit),
                       Field("sensor_power", m.SensorPower));
}

}  // namespace quelvar::dudevazar
