// The engine's side of flex sessions: the company's orders and the router's commands handed to the
// session, the session's settings, and what the session needs of the engine (devices, history,
// switch commands, the user's notifications).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultRestoreStep = 2s;
constexpr int64_t kMaxRestoreStepSeconds = 3600;
constexpr auto kGrace = 15min;
// Used when the company's duration is unreadable or out of range. The grace is still added to it,
// so such a session is limited to 3 h 15 min.
constexpr int64_t kFallbackHours = 3;
// Far above any session a company would order; keeps the arithmetic in range.
constexpr int64_t kMaxHours = 24 * 366;

}  // namespace

// Returns a usable step in every case: a bad value yields the default together with an error.
// Unset or empty counts as no setting, without an error. Zero is accepted and makes the end of a
// session switch its devices on without pauses.
vrelkit::Result<std::chrono::milliseconds> RestoreStepSetting() {
  const char* v = std::getenv("QUELVAR_RESTORE_STEP_S");
  if (v == nullptr || *v == '\0') return {kDefaultRestoreStep, {}};
  int64_t s = 0;
  if (ParseWholeNumber(v, s) != std::errc() || s < 0 || s > kMaxRestoreStepSeconds) {
    return {kDefaultRestoreStep,
            vrelkit::Error::Format("QUELVAR_RESTORE_STEP_S \"{}\" is not a whole number of seconds from 0 to {}; "
                                   "using {}",
                                   std::string(v).substr(0, 32), kMaxRestoreStepSeconds, kDefaultRestoreStep.count())};
  }
  return {std::chrono::seconds(s), {}};
}

// A bad value gives nullopt just as an unset one does, with no error to tell them apart. Zero is a
// valid limit.
std::optional<std::chrono::milliseconds> Options::TestSessionLimit() {
  const char* v = std::getenv("QUELVAR_TEST_SESSION_LIMIT_S");
  int64_t s = 0;
  if (v == nullptr || ParseWholeNumber(v, s) != std::errc() || s < 0 || s > kMaxHours * 3600) return std::nullopt;
  return std::chrono::seconds(s);
}

// For example, "2" gives 2 h 15 min and "0" gives the 15 min grace alone, while "8785" is above
// kMaxHours and gives 3 h 15 min.
std::chrono::seconds SessionLimit(std::string_view maxFlexDurationHours) {
  int64_t hours = 0;
  if (ParseWholeNumber(maxFlexDurationHours, hours) != std::errc() || hours < 0 || hours > kMaxHours) {
    hours = kFallbackHours;
  }
  return std::chrono::hours(hours) + kGrace;
}

void DudeVazar::SetMaxFlexDuration(std::string_view hours) {
  // An override replaces the whole limit, grace included. A running session keeps the limit it was
  // started with.
  session->SetLimit(sessionLimitOverride.value_or(SessionLimit(hours)));
}

void DudeVazar::updateFlexState(std::string_view commandName) {
  if (commandName == "PowerOn") {
    spdlog::info("Power ON message received from queue");
    session->PowerOn();
  } else if (commandName == "PowerOff") {
    spdlog::info("Power OFF message received from queue");
    // Read once, so the logged second and the session's power-off time come from the same instant.
    // Other command names fall through without effect.
    const auto now = clock->Now();
    const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    spdlog::debug("Last power off signal is at {}", seconds);
    session->PowerOff(now);
  }
}

// `on` is the flex state, not the household's power: true starts a session and so switches devices
// off.
void DudeVazar::UpdateFlexState(bool on) {
  if (on) {
    session->PowerOff(clock->Now());
  } else {
    session->PowerOn();
  }
}

std::vector<FlexDevice> DudeVazar::EndSessionByReconnect() {
  // Called before the device data is taken, because the session's lock must never be acquired
  // within that lock.
  const std::vector<JournalDevice> owned = session->Reconnect();
  std::vector<FlexDevice> extra;
  WithDeviceData([&](const DeviceData& d) {
    for (const auto& e : owned) {
      // Only devices the session found on qualify; those that joined it late were not on for it.
      if (!e.WasOn || e.Added) continue;
      bool enabled = false;
      if (d.Flexdevices) {
        for (const auto& f : *d.Flexdevices) enabled = enabled || (f->DeviceID == e.DeviceID && f->Enabled);
      }
      // A device disabled or removed from the list during the session would otherwise be missed by
      // a caller that goes through the enabled ones.
      if (!enabled) extra.push_back(DeviceOf(e));
    }
  });
  return extra;
}

SessionHooks DudeVazar::sessionHooks() {
  SessionHooks h;
  h.enabledDevices = [this] {
    return WithDeviceData([](const DeviceData& d) {
      std::vector<FlexDevice> enabled;
      if (d.Flexdevices) {
        for (const auto& f : *d.Flexdevices) {
          if (f->Enabled) enabled.push_back(*f);
        }
      }
      return enabled;
    });
  };
  h.wasOnBefore = [this](const FlexDevice& f, std::chrono::system_clock::time_point t) {
    return influx->Query(f.GetStateBeforeFlexSessionQuery(t)).GetBoolData();
  };
  // The session calls this while holding its own non-recursive lock, so nothing reached from here
  // may call back into a session method that locks.
  h.publishSwitch = [this](const FlexDevice& f, bool on) { return switchDevice(f, on); };
  h.tell = [this](const std::string& text) {
    SendNotification(text);
    SendTimeline(text, text);
  };
  return h;
}

SwitchOutcome DudeVazar::switchDevice(const FlexDevice& device, bool on) {
  SwitchOutcome out;
  auto command = device.GetMessage(on);
  // With `built` false the session treats the device as settled and does not try it again.
  if (!command) return out;
  out.built = true;
  out.err = publish(command->second, command->first);
  // Refused because the broker is away: owed until it is back. Refused on a live connection (a topic
  // the broker would not take): never going to work.
  out.owed = out.err && !mqt->IsConnected();
  return out;
}

}  // namespace quelvar::dudevazar
