// Discovery: the hub's device list turned into the engine's main meter, main-meter candidates and
// flexible devices, with the units in which the database stores their readings.
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/fixed_text.hpp"
#include "dudevazar/compose_type.hpp"
#include "logging/log.hpp"

namespace quelvar::dudevazar {
namespace {

using vrelkit::primevrel::Device;

constexpr const char* kNoHanMeter = "Han meter couldnt be found";

std::string eventTopic(const vrelkit::primevrel::Service& s) { return "pt:j1/mt:evt" + s.Addr; }

const vrelkit::primevrel::Service* findService(const Device& d, const std::string& name) {
  auto it = d.Service.find(name);
  return it == d.Service.end() ? nullptr : &it->second;
}

bool powerState(const Device& d) {
  auto it = d.Param.find("power");
  bool on = true;
  if (it != d.Param.end() && it->second.is_string()) {
    on = it->second.get<std::string>() == "on";
  } else {
    spdlog::warn("Cannot find power parameter assuming 'on'");
  }
  spdlog::debug("Current power state is : '{}' from sentrel", on);
  return on;
}

double wattage(const Device& d) {
  auto it = d.Param.find("wattage");
  if (it == d.Param.end()) {
    spdlog::warn("Wattage is NOT found in Sentrel parameters assuming 0");
    return 0;
  }
  // JSON has one kind of number; integers and floats are both taken as they are.
  if (it->second.is_number()) return it->second.get<double>();
  spdlog::debug("Cannot convert wattage data to float value");
  return 0;
}

// The unit of a metering device: the one the database stores, or else a guess from last week's largest
// reading: any reading but 0 gives "W", and there is no guess without readings. A maximum above 1000
// cannot be kilowatts for a household load; taking it for "kW" would make every later report of a 2 kW
// heater count as 2 000 000 W, so it too gives "W".
void settleUnit(tsdb::Client& influx, FlexDevice& d) {
  auto [unit, err] = influx.Query(d.GetPowerUnitQuery()).GetStringData();
  if (!err) {
    d.Unit = unit;
    spdlog::info("Flex: {} - Unit: {}", d.Alias, d.Unit);
    return;
  }
  logging::LogWith(spdlog::level::warn, "Cannot find unit of the device", {{"error", err.Text()}});
  spdlog::info("Checking last week max to decide heuristically");
  auto [max, maxErr] = influx.Query(d.GetMaxLastWeek()).GetSingleData();
  if (maxErr) {
    logging::LogWith(spdlog::level::warn, "Cannot get max of last week", {{"error", maxErr.Text()}});
    d.HasIssues = true;
    return;
  }
  spdlog::debug("Last day maximum value is {}", fixedText(max, 2));
  if (max == 0) return;  // readings of zero say nothing about the unit
  d.Unit = "W";
  spdlog::info("Flex: {} - Unit: {}", d.Alias, d.Unit);
}

// The unit of a metered device's energy counter, read as the main meter's is: the one the database
// stores ("Wh" is divided by 1000 in the reports; anything else counts as kWh).
void settleEnergyUnit(tsdb::Client& influx, FlexDevice& d) {
  auto [unit, err] = influx.Query(d.GetEnergyUnitQuery()).GetStringData();
  if (err) {
    spdlog::debug("Flex: {} - no energy unit in Influx", d.Alias);
    return;
  }
  d.EnergyUnit = unit;
  spdlog::info("Flex: {} - Energy unit: {}", d.Alias, d.EnergyUnit);
}

}  // namespace

bool canBeHan(const vrelkit::primevrel::AnyMap& type) {
  auto supported = type.find("supported");
  if (supported == type.end() || !supported->second.is_object()) return false;
  auto meter = supported->second.find("meter");
  if (meter == supported->second.end() || !meter->is_array()) return false;
  for (const auto& e : *meter) {
    if (e.is_string() && e.get<std::string>() == "main_elec") return true;
  }
  return false;
}

vrelkit::Error DudeVazar::SetRequiredFlexibleDevices(const std::vector<Device>& devices) {
  // The new lists are built, units included, on records nobody else sees yet, so the database queries
  // run without the device-data lock; the finished lists are swapped in under it. Runs are serialised
  // so that two of them cannot interleave their swaps.
  std::lock_guard run(discoveryLock);

  std::shared_ptr<HanMeter> mainMeter;
  HanMeterList candidates;
  FlexDeviceList found;

  // A thermostat switches every device of its thing; a later one of the same thing wins. Devices
  // outside any thing neither give nor take a thermostat.
  std::map<int64_t, std::string> thermostats;
  for (const auto& d : devices) {
    if (!d.ThingID) continue;
    if (const auto* t = findService(d, "thermostat")) thermostats[*d.ThingID] = eventTopic(*t);
  }

  for (const auto& d : devices) {
    const std::string composite = dudevazar::ComposeType(nlohmann::json(d.Type));
    const bool isMainMeter = composite == "meter.main_elec";

    if (isMainMeter && !mainMeter) {
      spdlog::info("Han Meter found ID: {}", d.ID);
      mainMeter = std::make_shared<HanMeter>();
      mainMeter->DeviceID = d.ID;
      if (const auto* s = findService(d, "meter_elec")) mainMeter->Address = eventTopic(*s);
    }
    if (canBeHan(d.Type)) {
      auto candidate = std::make_shared<HanMeter>();
      candidate->DeviceID = d.ID;
      candidates.push_back(std::move(candidate));
    }

    std::string switchAddress;
    std::string switchType = "binary";
    bool switchable = false;
    if (d.ThingID) {
      if (auto t = thermostats.find(*d.ThingID); t != thermostats.end()) {
        switchAddress = t->second;
        switchType = "thermostat";
        switchable = true;
      }
    }

    std::string measuring;
    const vrelkit::primevrel::Service* meter = nullptr;
    if ((meter = findService(d, "meter_elec"))) {
      measuring = "meter_elec";
    } else if ((meter = findService(d, "sensor_power"))) {
      measuring = "sensor_power";
    }
    if (const auto* t = findService(d, "thermostat")) {
      switchType = "thermostat";
      switchAddress = eventTopic(*t);
      switchable = true;
    } else if (const auto* b = findService(d, "out_bin_switch")) {
      switchType = "binary";
      switchAddress = eventTopic(*b);
      switchable = true;
    }

    if (isMainMeter || !meter || !switchable) continue;

    const std::string alias = d.Client.Name.value_or("");
    spdlog::info("Flexible device found with ID: {} = {}", d.ID, alias);
    auto f = std::make_shared<FlexDevice>();
    f->CurrentState = powerState(d);
    f->SensorPower = wattage(d);
    f->DeviceID = d.ID;
    f->PowerDeviceID = d.ID;
    f->Alias = alias;
    f->SensorService = measuring;
    f->SwitchType = switchType;
    f->SwitchAddress = switchAddress;
    f->SensorPowerAddress = eventTopic(*meter);
    found.push_back(std::move(f));
  }

  if (!mainMeter) {
    WithDeviceData([&](DeviceData& data) {
      data.MainHanMeter.reset();
      data.PossibleHanMeters = std::move(candidates);
      data.Flexdevices.reset();
      data.ErrorMessage = kNoHanMeter;
    });
    return vrelkit::Error(kNoHanMeter);
  }

  for (const auto& f : found) {
    if (f->SensorService == "sensor_power") {
      f->Unit = "W";
    } else {
      settleUnit(*influx, *f);
      settleEnergyUnit(*influx, *f);
    }
  }

  auto [powerUnit, powerErr] = influx->Query(mainMeter->GetPowerUnitQuery()).GetStringData();
  if (powerErr) {
    spdlog::error("Hanmeter does not have power unit in Influx");
  } else {
    mainMeter->PowerUnit = powerUnit;
    spdlog::info("Hanmeter Power Unit: {}", powerUnit);
  }
  auto [energyUnit, energyErr] = influx->Query(mainMeter->GetEnergyUnitQuery()).GetStringData();
  if (energyErr) {
    spdlog::error("Hanmeter does not have energy unit in Influx");
  } else {
    mainMeter->EnergyUnit = energyUnit;
  }

  WithDeviceData([&](DeviceData& data) {
    // What others set on the records being replaced (the selection, a unit learnt from reports) carries
    // over in the same step: a reader never sees a known device fall out of the selection.
    if (data.Flexdevices) {
      for (const auto& f : found) {
        for (const auto& old : *data.Flexdevices) {
          if (old->DeviceID != f->DeviceID) continue;
          f->Enabled = old->Enabled;
          f->Flexible = old->Flexible;
          if (f->Unit.empty()) f->Unit = old->Unit;
          break;
        }
      }
    }
    data.MainHanMeter = std::move(mainMeter);
    data.PossibleHanMeters = std::move(candidates);
    data.Flexdevices = std::move(found);
    data.ErrorMessage.clear();
  });
  return {};
}

}  // namespace quelvar::dudevazar
