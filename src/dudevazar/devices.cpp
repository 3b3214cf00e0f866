#include "dudevazar/devices.hpp"

#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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
  w.BeginObject();
  w.Key("device_id");
  w.Int(d.DeviceID);
  w.Key("power_device_id");
  w.Int(d.PowerDeviceID);
  w.Key("alias");
  w.String(d.Alias);
  w.Key("flexible");
  w.Bool(d.Flexible);
  w.Key("enabled");
  w.Bool(d.Enabled);
  w.Key("has_issues");
  w.Bool(d.HasIssues);
  w.Key("power_meas_type");
  w.String(d.SensorService);
  w.Key("switch_type");
  w.String(d.SwitchType);
  w.Key("sensor_power_address");
  w.String(d.SensorPowerAddress);
  w.Key("switch_address");
  w.String(d.SwitchAddress);
  w.Key("sensor_power");
  w.Double(d.SensorPower);
  w.Key("unit");
  w.String(d.Unit);
  w.Key("current_state");
  w.Bool(d.CurrentState);
  w.EndObject();
}

void WriteJson(vrelkit::JsonWriter& w, const HanMeter& m) {
  w.BeginObject();
  w.Key("device_id");
  w.Int(m.DeviceID);
  w.Key("address");
  w.String(m.Address);
  w.Key("power_unit");
  w.String(m.PowerUnit);
  w.Key("energy_unit");
  w.String(m.EnergyUnit);
  w.Key("sensor_power");
  w.Double(m.SensorPower);
  w.EndObject();
}

}  // namespace quelvar::dudevazar
