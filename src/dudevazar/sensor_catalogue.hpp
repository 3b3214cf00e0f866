// The catalogue of sensor messages sent to the flexibility company: for each report the "Type", the
// "Unit" and the "SensorId" the company knows it by, and the name our log lines give it.
//
//   const SensorKind& k = kHanBaseline;
//   WeltoSensorMessage m{.Unit = std::string(k.Unit), .Type = std::string(k.Type), .SensorID = k.SensorId};
//
// Every message of the catalogue carries the "ClassName" kSensorValueClass. `Keep` says what the outbox
// does with a message the company could not take for now (see outbox.hpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace quelvar::dudevazar {

inline constexpr std::string_view kSensorValueClass = "SensorValue";

// Types.
inline constexpr std::string_view kTypePower = "Power";
inline constexpr std::string_view kTypeHourlyPower = "HourlyPower";
inline constexpr std::string_view kTypeSwitchState = "SwitchState";

// Units.
inline constexpr std::string_view kUnitKW = "kW";
inline constexpr std::string_view kUnitKWh = "kWh";
inline constexpr std::string_view kUnitSwitch = "Sw";

// What becomes of a message that could not be sent for now.
enum class Keep {
  kNever,   // stale by the next one (the minute power)
  kEach,    // every one is kept: the company settles on them
  kLatest,  // only the latest unsent one: a newer one makes it wrong
};

struct SensorKind {
  std::string_view Type;
  std::string_view Unit;
  int64_t SensorId;
  std::string_view Name;  // for log lines and error texts
  Keep Kept;
};

// Momentary power, stamped with the start of the current minute.
inline constexpr SensorKind kHanPower{kTypePower, kUnitKW, 90, "HAN momentary power", Keep::kNever};
inline constexpr SensorKind kDevicesPower{kTypePower, kUnitKW, 80, "Flexible devices' momentary power", Keep::kNever};
// 1: no enabled flexible device is on; 0: one is. Stamped with the moment of sending.
inline constexpr SensorKind kSwitchState{kTypeSwitchState, kUnitSwitch, 31, "Switch state", Keep::kLatest};
// Energy of the previous hour, stamped with that hour's start.
inline constexpr SensorKind kHanEnergy{kTypeHourlyPower, kUnitKWh, 860, "HAN hourly energy", Keep::kEach};
inline constexpr SensorKind kDevicesEnergy{kTypeHourlyPower, kUnitKWh, 800, "Flexible devices' hourly energy", Keep::kEach};
// Forecasts for tomorrow, stamped with tomorrow's hour after the current one.
inline constexpr SensorKind kHanBaseline{kTypeHourlyPower, kUnitKWh, 992, "HAN baseline", Keep::kEach};
inline constexpr SensorKind kDevicesBaseline{kTypeHourlyPower, kUnitKWh, 206, "Flexible devices' baseline", Keep::kEach};
inline constexpr SensorKind kTomorrowsFlexibility{kTypeHourlyPower, kUnitKWh, 991, "Tomorrow's flexibility", Keep::kEach};

}  // namespace quelvar::dudevazar
