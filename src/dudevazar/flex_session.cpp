// Flex sessions: the period between a power-off order of the flexibility company and the next power-on
// order, during which the enabled flexible devices are kept off.
#include <chrono>
#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar {

void DudeVazar::updateFlexState(std::string_view commandName) {
  if (commandName == "PowerOn") {
    spdlog::info("Power ON message received from queue");
    UpdateFlexState(false);
  } else if (commandName == "PowerOff") {
    spdlog::info("Power OFF message received from queue");
    const auto now = clock->Now();
    WithDeviceData([&](DeviceData& d) { d.LastPowerOffSignal = now; });
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    spdlog::debug("Last power off signal is at {}", seconds);
    UpdateFlexState(true);
  }
}

void DudeVazar::UpdateFlexState(bool on) {
  // The state changes under the lock, together with a copy of the devices taking part and of the time
  // of the power-off order; the commands, queries and notifications go out without it.
  bool changed = false;
  std::vector<FlexDevice> devices;
  std::chrono::system_clock::time_point lastPowerOff;
  WithDeviceData([&](DeviceData& d) {
    if (d.FlexState == on) return;
    changed = true;
    spdlog::info("Flex State changed ({} -> {})", d.FlexState, on);
    d.FlexState = on;
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) {
        if (f->Enabled) devices.push_back(*f);
      }
    }
    lastPowerOff = d.LastPowerOffSignal;
  });
  if (!changed) return;

  if (on) {
    spdlog::info("Flexibility Session started -> ");
    for (const auto& f : devices) {
      if (!f.CurrentState) continue;
      spdlog::info("Turning OFF {}", f.Alias);
      switchDevice(f, false);
    }
    SendNotification("Quelvar dispatched");
    SendTimeline("Quelvar dispatched", "Quelvar dispatched");
    return;
  }

  spdlog::info("Flexibility Session ended -> ");
  for (const auto& f : devices) {
    bool wasOn = false;
    if (f.SwitchType == "binary") {
      auto [state, err] = influx->Query(f.GetStateBeforeFlexSessionQuery(lastPowerOff)).GetBoolData();
      if (err) {
        // A device whose earlier state is unknown is never switched on by the end of a session.
        spdlog::error("Couldnt load previous state assuming OFF for security");
        spdlog::error("{}", err.Text());
      } else {
        wasOn = state;
      }
    } else if (f.SwitchType == "thermostat") {
      wasOn = true;
    }
    spdlog::debug("({}) was {}", f.Alias, wasOn);
    if (wasOn) {
      spdlog::info("Turning ON {} again", f.Alias);
      switchDevice(f, true);
    } else {
      spdlog::info("keeping ({}) off", f.Alias);
    }
  }
  SendNotification("Quelvar reconnected");
  SendTimeline("Quelvar reconnected", "Quelvar reconnected");
}

void DudeVazar::switchDevice(const FlexDevice& device, bool on) {
  auto command = device.GetMessage(on);
  if (!command) return;
  if (auto err = publish(command->second, command->first)) {
    spdlog::error("Error when updating flex state");
    spdlog::error("{}", err.Text());
  }
}

}  // namespace quelvar::dudevazar
