#include "dudevazar/devices.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quelvar::dudevazar {

void FlexDevice::Disable() {
  spdlog::info("Disabling: {}", Alias);
  Enabled = false;
}

// Only the device number is put into a query, so nothing from outside can change what it does.
std::string FlexDevice::GetPowerUnitQuery() const {
  if (SensorService == "sensor_power") {
    return fmt::format(R"(SELECT last(unit) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '{}')",
                       PowerDeviceID);
  }
  return fmt::format(R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '{}')",
                     PowerDeviceID);
}

std::string FlexDevice::GetMaxLastWeek() const {
  if (SensorService == "sensor_power") {
    return fmt::format(R"(SELECT max(value) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '{}' AND time > now() - 7d)",
                       PowerDeviceID);
  }
  return fmt::format(R"(SELECT max(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '{}' AND time > now() - 7d)",
                     PowerDeviceID);
}

std::string HanMeter::GetPowerUnitQuery() const {
  return fmt::format(R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '{}')",
                     DeviceID);
}

std::string HanMeter::GetEnergyUnitQuery() const {
  return fmt::format(R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND "dev_id" = '{}')",
                     DeviceID);
}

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
