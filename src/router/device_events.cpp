// Device reports: the power of each flexible device, whether it is on, the household's switch state
// for the flexibility company, and the guard that switches a device off again when the user turns it
// on during a flex session.
//
// Each handler finds and updates its device, and computes everything it will act on, under the
// engine's device-data lock. The guard acts first, on the inbound thread as the report arrives: the
// session re-reads its state and publishes the "off" under its own lock, so a load the user turned on
// is off again at once, and never after the session's end. What else a switch or thermostat report
// does outside (the switch-state report to the company and the user's notification) runs on the
// router's actions thread, in arrival order: the inbound thread never waits for the company's answer,
// so commands and reports keep flowing while the company is slow or a burst of reports is being
// answered.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "router/vrel_router.hpp"
#include "logging/log.hpp"

namespace quelvar::router {
namespace {

using dudevazar::DeviceData;
using dudevazar::FlexDevice;

// The topic the report came on, in its serialised form, as the device records store it.
std::string eventAddress(const vrelkit::Message& msg) {
  vrelkit::Address a = msg.Addr;
  return a.Serialize();
}

// The first device whose topic (switch or power) is `address`, in list order.
FlexDevice* findDevice(DeviceData& d, std::string FlexDevice::*topic, const std::string& address) {
  if (!d.Flexdevices) return nullptr;
  for (const auto& f : *d.Flexdevices) {
    if ((*f).*topic == address) return f.get();
  }
  return nullptr;
}

// 1 when no enabled device is on, 0 when one is.
double switchState(const DeviceData& d) {
  if (d.Flexdevices) {
    for (const auto& f : *d.Flexdevices) {
      if (f->Enabled && f->CurrentState) return 0;
    }
  }
  return 1;
}

bool thermostatState(const std::string& mode) {
  if (mode == "heat") return true;
  if (mode != "off") spdlog::warn("Unknown state value : '{}'", mode);
  return false;
}

}  // namespace

// What a switch or thermostat report acts on once the device lock is released.
struct VrelRouter::StateChange {
  enum class Kind { kSwitch, kThermostat } kind = Kind::kSwitch;
  bool on = false;
  int64_t deviceID = 0;
  std::string alias;
  std::string switchType;
  std::string switchAddress;
  bool enabled = false;
  double switchState = 1;
  bool guarded = false;  // the guard switched it off again
};

bool VrelRouter::activated() {
  if (configs_->Update([](const model::ConfigValues& v) { return v.Activated; })) return true;
  spdlog::warn("Flex app is not activated");
  return false;
}

void VrelRouter::onMeterReport(const vrelkit::Message& msg) {
  if (!activated()) return;
  const std::string address = eventAddress(msg);
  const vrelkit::VrelMessage& env = *msg.Payload;
  // A value of the wrong kind reads as 0.
  const double value = env.GetFloatValue().value;
  std::string reportUnit;
  if (env.Properties) {
    if (auto unit = env.Properties->find("unit"); unit != env.Properties->end()) reportUnit = unit->second;
  }
  const bool powerUnit = reportUnit.ends_with('W');
  dudevazar_->WithDeviceData([&](DeviceData& d) {
    // The main meter's own reports are not a device's.
    if (d.MainHanMeter && d.MainHanMeter->Address == address) return;
    FlexDevice* f = findDevice(d, &FlexDevice::SensorPowerAddress, address);
    // Energy ("kWh") and other quantities are not power.
    if (!f || !powerUnit) return;
    // The stored unit decides, not the report's: it is the one the device's readings are kept in.
    if (f->Unit == "kW") {
      f->SensorPower = value * 1000;
    } else if (f->Unit == "W") {
      f->SensorPower = value;
    } else if (f->Unit.empty()) {
      spdlog::debug("Unit of this flexible device ({}):({}) is unknown", f->DeviceID, f->Alias);
      if (reportUnit == "W" || reportUnit == "kW") {
        // The report's unit is the one its reading is stored in, where discovery would have found it.
        f->Unit = reportUnit;
        f->SensorPower = reportUnit == "kW" ? value * 1000 : value;
        spdlog::info("Unit of this flexible device ({}):({}) settled by its report: {}", f->DeviceID, f->Alias,
                     f->Unit);
        return;
      }
      f->SensorPower = value;
      // No plug draws more than 500 kW, so such a value must be in watts.
      if (value > 500) {
        spdlog::info("Value reported is >500 setting unit as W");
        f->Unit = "W";
      }
    }
  });
}

void VrelRouter::onSensorReport(const vrelkit::Message& msg) {
  const std::string address = eventAddress(msg);
  spdlog::debug("Sensor power: {}", address);
  if (!activated()) return;
  const double value = msg.Payload->GetFloatValue().value;
  dudevazar_->WithDeviceData([&](DeviceData& d) {
    if (FlexDevice* f = findDevice(d, &FlexDevice::SensorPowerAddress, address)) f->SensorPower = value;
  });
}

void VrelRouter::onBinaryReport(const vrelkit::Message& msg) {
  if (!activated()) return;
  StateChange c;
  c.kind = StateChange::Kind::kSwitch;
  c.on = msg.Payload->GetBoolValue().value;  // a value of the wrong kind reads as off
  const std::string address = eventAddress(msg);
  if (!recordState(c, address)) return;
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{}", dudevazar_->PrettyPrint());
  if (!c.enabled) {
    spdlog::debug("Device: ({}) is not enabled", c.alias);
    return;
  }
  guard(c);
  scheduleAfterStateChange(std::move(c));
}

void VrelRouter::onModeReport(const vrelkit::Message& msg) {
  if (!activated()) return;
  StateChange c;
  c.kind = StateChange::Kind::kThermostat;
  const std::string mode = msg.Payload->GetStringValue().value;
  const std::string address = eventAddress(msg);
  if (!recordState(c, address, &mode)) return;
  if (!c.enabled) {
    spdlog::debug("Device(Thermostat): ({}) is not enabled", c.alias);
    return;
  }
  guard(c);
  scheduleAfterStateChange(std::move(c));
}

bool VrelRouter::recordState(StateChange& c, const std::string& address, const std::string* mode) {
  return dudevazar_->WithDeviceData([&](DeviceData& d) {
    FlexDevice* f = findDevice(d, &FlexDevice::SwitchAddress, address);
    if (!f) return false;
    if (mode) c.on = thermostatState(*mode);
    spdlog::debug("Device ({}) state changed: {} -> {}", f->DeviceID, f->CurrentState, c.on);
    f->CurrentState = c.on;
    c.deviceID = f->DeviceID;
    c.alias = f->Alias;
    c.switchType = f->SwitchType;
    c.switchAddress = f->SwitchAddress;
    c.enabled = f->Enabled;
    if (!f->Enabled) return true;
    c.switchState = switchState(d);
    return true;
  });
}

void VrelRouter::scheduleAfterStateChange(StateChange c) {
  const int64_t id = c.deviceID;
  auto action = std::make_shared<StateChange>(std::move(c));
  if (!actions_->TrySend([this, action] { afterStateChange(*action); })) {
    spdlog::warn("Device actions are {} behind, dropped the report of device ({})", kMaxPendingActions, id);
  }
}

void VrelRouter::guard(StateChange& c) {
  dudevazar::FlexSession& session = dudevazar_->Session();
  if (!c.on || !session.Running()) return;
  const bool thermostat = c.kind == StateChange::Kind::kThermostat;
  if (thermostat) {
    spdlog::info("User set thermostat ON('heat') when load is dispatched -> turning off the thermostat");
  } else {
    spdlog::warn("User turned on device when load is dispatched -> turning off the device");
  }
  dudevazar::FlexDevice device;
  device.DeviceID = device.PowerDeviceID = c.deviceID;
  device.Alias = c.alias;
  device.SwitchType = c.switchType;
  device.SwitchAddress = c.switchAddress;
  // The session decides on its state as it is now, and publishes under its own lock.
  c.guarded = session.GuardOff(device) != dudevazar::FlexSession::Guard::kNotRunning;
}

void VrelRouter::afterStateChange(const StateChange& c) {
  const bool thermostat = c.kind == StateChange::Kind::kThermostat;
  if (auto err = dudevazar_->Reporter().reportSwitchState(c.switchState); err && thermostat) {
    logging::LogWith(spdlog::level::err, "Error when reporting switch state", {{"error", err.Text()}});
  }
  if (!c.guarded) return;
  dudevazar_->SendNotification(thermostat ? "Thermostat is in flexibility mode, cannot be turn ON."
                                          : "Device is in flexibility mode, cannot be turn ON.");
}

}  // namespace quelvar::router
