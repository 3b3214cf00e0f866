#include "dudevazar/devices.hpp"

#include <string_view>
#include <utility>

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

// A reading stamped exactly at `seconds` belongs to the interval that starts there.
std::string lastEnergyBeforeQuery(int64_t seconds, int64_t id) {
  return fmt::format(
      R"(SELECT last(value) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND time < {}s AND "dev_id" = '{}')",
      seconds, id);
}

}  // namespace

std::string FlexDevice::GetPowerUnitQuery() const { return lastUnitQuery(powerSeries(SensorService), PowerDeviceID); }

std::string FlexDevice::GetEnergyUnitQuery() const { return lastUnitQuery("electricity_meter_energy", PowerDeviceID); }

std::string FlexDevice::GetLastPowerAfterQuery(int64_t seconds) const {
  return fmt::format(
      R"(SELECT last(value) FROM "gen_raw"."{}" WHERE "dir" = 'import' AND time > {}s AND "dev_id" = '{}')",
      powerSeries(SensorService), seconds, PowerDeviceID);
}

std::string FlexDevice::GetMaxLastWeek() const {
  return fmt::format(
      R"(SELECT max(value) FROM "gen_raw"."{}" WHERE "dir" = 'import' AND "dev_id" = '{}' AND time > now() - 7d)",
      powerSeries(SensorService), PowerDeviceID);
}

std::string FlexDevice::GetStateBeforeFlexSessionQuery(std::chrono::system_clock::time_point t) const {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return fmt::format(
      R"(SELECT last(value) FROM "gen_default"."out_bin_switch.cmd.binary.set" WHERE time < {}s AND "dev_id" = '{}')",
      seconds, PowerDeviceID);
}

std::string FlexDevice::GetLastEnergyBeforeQuery(int64_t seconds) const {
  return lastEnergyBeforeQuery(seconds, PowerDeviceID);
}

std::optional<std::pair<vrelkit::VrelMessage, vrelkit::Address>> FlexDevice::GetMessage(bool on) const {
  vrelkit::VrelMessage msg;
  if (SwitchType == "binary") {
    msg = vrelkit::NewBoolMessage("cmd.binary.set", "out_bin_switch", on);
  } else if (SwitchType == "thermostat") {
    msg = vrelkit::NewStringMessage("cmd.mode.set", "thermostat", on ? "heat" : "off");
  } else {
    spdlog::error("Switch type is not recognized : {}", SwitchType);
    return std::nullopt;
  }
  msg.Source = "quelvar-app";
  auto [address, err] = vrelkit::NewAddressFromString(SwitchAddress);
  address.MsgType = "cmd";
  if (!err) {
    // An address that parses may still give no topic, or one with a wildcard (an odd "addr" in the
    // hub's records); the broker drops the connection of a client that publishes there, and with it
    // every other command of the session, so such an address counts as unreadable.
    vrelkit::Address probe = address;
    const std::string topic = probe.Serialize();
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
      err = vrelkit::Error::Format("no topic to publish to in {}", SwitchAddress);
    }
  }
  if (err) {
    spdlog::error("Error when updating flex state");
    spdlog::error("{}", err.Text());
    return std::nullopt;
  }
  return std::pair{std::move(msg), std::move(address)};
}

std::string HanMeter::GetPowerUnitQuery() const { return lastUnitQuery("electricity_meter_power", DeviceID); }

std::string HanMeter::GetEnergyUnitQuery() const { return lastUnitQuery("electricity_meter_energy", DeviceID); }

std::string HanMeter::GetLastEnergyBeforeQuery(int64_t seconds) const {
  return lastEnergyBeforeQuery(seconds, DeviceID);
}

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
