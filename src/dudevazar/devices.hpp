// The engine's device records: the main electricity meter (`HanMeter`) and the flexible devices
// (`FlexDevice`: measure their own power and can be switched), with the `Sensor` view that the report
// requester needs of both, and the database queries that discovery sends for them.
//
// Records are made by discovery and held through std::shared_ptr in the engine's lists, which each
// discovery replaces as a whole. Their fields change after that (selection, switch and meter reports),
// so every read or write of a record goes under the engine's device-data lock.
//
//   auto d = std::make_shared<FlexDevice>();
//   d->SensorService = "meter_elec";
//   d->PowerDeviceID = 12;
//   influx.Query(d->GetPowerUnitQuery());
//
// Thread-safety: none of their own; see the engine's device-data lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <vrelkit/address.hpp>
#include <vrelkit/json_writer.hpp>
#include <vrelkit/message.hpp>

namespace quelvar::dudevazar {

// What the report requester asks of a measured device.
class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual bool IsFlexible() const = 0;
  virtual int64_t SensorID() const = 0;
  virtual std::string Service() const = 0;
  virtual std::string Topic() const = 0;
};

class FlexDevice final : public Sensor {
 public:
  int64_t DeviceID = 0;
  int64_t PowerDeviceID = 0;       // the device whose power and energy history is queried
  std::string Alias;
  bool Flexible = false;           // chosen by the user for flexibility
  bool Enabled = false;            // takes part in sessions and reports
  bool HasIssues = false;          // its power unit could not be settled; not offered for selection
  std::string SensorService;       // "meter_elec" or "sensor_power"
  std::string SwitchType;          // "binary" or "thermostat"
  std::string SensorPowerAddress;  // event topic of the measuring service
  std::string SwitchAddress;       // event topic of the switching service
  double SensorPower = 0;          // last known draw in watts
  std::string Unit;                // "W", "kW", the database's unit text, or empty when unknown
  std::string EnergyUnit;          // unit of its energy counter as the database stores it ("Wh" or kWh)
  bool CurrentState = false;       // on

  // A power sensor measures power only: it has no energy counter to report or forecast from.
  bool HasEnergyCounter() const { return SensorService != "sensor_power"; }

  // Logs "Disabling: <alias>" and takes the device out of use.
  void Disable();

  // The last power unit stored for the device.
  std::string GetPowerUnitQuery() const;
  // The last unit stored for the device's energy counter.
  std::string GetEnergyUnitQuery() const;
  // The last power reading of `PowerDeviceID` strictly after Unix second `seconds`, from the series its
  // reports go to (the meter's or the power sensor's).
  std::string GetLastPowerAfterQuery(int64_t seconds) const;
  // The largest power reading of the last seven days.
  std::string GetMaxLastWeek() const;
  // The last on/off command the device received before `t` (whole seconds).
  std::string GetStateBeforeFlexSessionQuery(std::chrono::system_clock::time_point t) const;
  // The last reading of the energy counter of `PowerDeviceID` strictly before Unix second `seconds`.
  std::string GetLastEnergyBeforeQuery(int64_t seconds) const;

  // The switch command for `on` ("cmd.binary.set" true/false, or "cmd.mode.set" "heat"/"off") and the
  // command address of the switch. Nothing, with the failure logged, for an unknown switch type or a
  // switch address that is not a device topic.
  std::optional<std::pair<vrelkit::VrelMessage, vrelkit::Address>> GetMessage(bool on) const;

  bool IsFlexible() const override { return Flexible; }
  int64_t SensorID() const override { return PowerDeviceID; }
  std::string Service() const override { return SensorService; }
  std::string Topic() const override { return SensorPowerAddress; }
};

class HanMeter final : public Sensor {
 public:
  int64_t DeviceID = 0;
  std::string Address;     // event topic of its "meter_elec" service; empty for mere candidates
  std::string PowerUnit;   // units of its readings as the database stores them
  std::string EnergyUnit;
  double SensorPower = 0;  // not maintained

  std::string GetPowerUnitQuery() const;
  std::string GetEnergyUnitQuery() const;
  // The last reading of the meter's energy counter strictly before Unix second `seconds`.
  std::string GetLastEnergyBeforeQuery(int64_t seconds) const;

  bool IsFlexible() const override { return true; }
  int64_t SensorID() const override { return DeviceID; }
  std::string Service() const override { return "meter_elec"; }
  std::string Topic() const override { return Address; }
};

// The records' JSON objects, as the engine's diagnostic form shows them.
void WriteJson(vrelkit::JsonWriter& w, const FlexDevice& d);
void WriteJson(vrelkit::JsonWriter& w, const HanMeter& m);

}  // namespace quelvar::dudevazar
