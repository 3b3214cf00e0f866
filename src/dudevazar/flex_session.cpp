// Flex sessions: the period between a power-off order of the flexibility company and the next power-on
// order, during which the enabled flexible devices are kept off; and what keeps a household from being
// left without its loads: the session journal, the local end after the session's limit, and the
// restore in steps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"
#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultRestoreStep = 2s;
constexpr int64_t kMaxRestoreStepSeconds = 3600;
constexpr auto kGrace = 15min;
constexpr int64_t kFallbackHours = 3;
// Far above any session a company would order; keeps the arithmetic in range.
constexpr int64_t kMaxHours = 24 * 366;

std::string wallText(std::chrono::system_clock::time_point t) {
  return timeutil::FormatRfc3339(t, timeutil::Local(), timeutil::Fraction::None);
}

std::string durationText(std::chrono::milliseconds d) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (d < 1min) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

// A device as the journal knows it, enough to build its switch commands.
FlexDevice fromJournal(const JournalDevice& e) {
  FlexDevice f;
  f.DeviceID = e.DeviceID;
  f.Alias = e.Alias;
  f.SwitchType = e.SwitchType;
  f.SwitchAddress = e.SwitchAddress;
  f.Enabled = true;
  return f;
}

}  // namespace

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

std::optional<std::chrono::milliseconds> Options::TestSessionLimit() {
  const char* v = std::getenv("QUELVAR_TEST_SESSION_LIMIT_S");
  int64_t s = 0;
  if (v == nullptr || ParseWholeNumber(v, s) != std::errc() || s < 0 || s > kMaxHours * 3600) return std::nullopt;
  return std::chrono::seconds(s);
}

std::chrono::seconds SessionLimit(std::string_view maxFlexDurationHours) {
  int64_t hours = 0;
  if (ParseWholeNumber(maxFlexDurationHours, hours) != std::errc() || hours < 0 || hours > kMaxHours) {
    hours = kFallbackHours;
  }
  return std::chrono::hours(hours) + kGrace;
}

void DudeVazar::SetMaxFlexDuration(std::string_view hours) { sessionLimitSeconds.store(SessionLimit(hours).count()); }

std::chrono::milliseconds DudeVazar::sessionLimit() const {
  return sessionLimitOverride.value_or(std::chrono::seconds(sessionLimitSeconds.load()));
}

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
  if (!on) {
    endSession(SessionEnd::kPowerOn);
    return;
  }
  // The state changes under the lock, together with a copy of the devices taking part and of the time
  // of the power-off order; the commands, queries and notifications go out without it.
  bool changed = false;
  std::vector<FlexDevice> devices;
  std::chrono::system_clock::time_point lastPowerOff;
  WithDeviceData([&](DeviceData& d) {
    if (d.FlexState) return;
    changed = true;
    spdlog::info("Flex State changed ({} -> {})", d.FlexState, true);
    d.FlexState = true;
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) {
        if (f->Enabled) devices.push_back(*f);
      }
    }
    lastPowerOff = d.LastPowerOffSignal;
    d.SessionPowerOff = lastPowerOff;
  });
  if (!changed) return;

  spdlog::info("Flexibility Session started -> ");
  // Written before the first off command: a crash after it must find what to switch back on.
  SessionJournal j;
  j.PowerOff = lastPowerOff;
  for (const auto& f : devices) {
    j.Devices.push_back({f.DeviceID, f.Alias, f.SwitchType, f.SwitchAddress, f.CurrentState, false});
  }
  {
    std::lock_guard g(journalLock);
    journal = std::move(j);
    resumedSession = false;
    writeJournalLocked();
  }
  const auto limit = sessionLimit();
  const auto due = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock->Now() + limit);
  armLocalEnd(limit);
  spdlog::info("Local end of the flex session is due at {}", wallText(due));

  for (const auto& f : devices) {
    if (!f.CurrentState) continue;
    spdlog::info("Turning OFF {}", f.Alias);
    switchDevice(f, false);
  }
  SendNotification("Quelvar dispatched");
  SendTimeline("Quelvar dispatched", "Quelvar dispatched");
}

void DudeVazar::endSession(SessionEnd how) {
  bool changed = false;
  std::vector<FlexDevice> devices;
  std::chrono::system_clock::time_point lastPowerOff;
  WithDeviceData([&](DeviceData& d) {
    if (!d.FlexState) return;
    changed = true;
    spdlog::info("Flex State changed ({} -> {})", d.FlexState, false);
    d.FlexState = false;
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) {
        if (f->Enabled) devices.push_back(*f);
      }
    }
    lastPowerOff = d.SessionPowerOff;
  });
  if (!changed) return;
  bool resumed = false;
  {
    std::lock_guard g(journalLock);
    resumed = resumedSession;
    resumedSession = false;
  }
  const std::optional<SessionJournal> j = takeJournal();
  // The timer's own thread runs the local end; it must not wait for itself.
  if (how == SessionEnd::kPowerOn) cancelLocalEnd();

  if (how == SessionEnd::kLocal) {
    spdlog::warn("No power-on from the company within {} of the session's start: ending the flex session locally",
                 durationText(sessionLimit()));
  }
  spdlog::info("Flexibility Session ended -> ");

  // The devices to decide on, in order, with their journal entries. A power-on goes by the devices'
  // history, the journal deciding only where the history cannot; a local end goes by the journal,
  // which knows the state itself, and by the history for devices enabled since the session began.
  const bool journalDecides = how == SessionEnd::kLocal && j.has_value();
  std::vector<std::pair<FlexDevice, const JournalDevice*>> order;
  if (journalDecides) {
    for (const auto& e : j->Devices) order.emplace_back(fromJournal(e), &e);
    for (const auto& f : devices) {
      if (j->Find(f.DeviceID) == nullptr) order.emplace_back(f, nullptr);
    }
  } else {
    // Within one run of the process the history rule stands alone; after a restart the journal is
    // what the process still knows of the time before.
    for (const auto& f : devices) order.emplace_back(f, j && resumed ? j->Find(f.DeviceID) : nullptr);
  }

  bool switchedOne = false;
  for (const auto& [f, entry] : order) {
    bool wasOn = false;
    if (journalDecides && entry != nullptr) {
      wasOn = entry->WasOn;
    } else if (f.SwitchType == "binary") {
      auto [state, err] = influx->Query(f.GetStateBeforeFlexSessionQuery(lastPowerOff)).GetBoolData();
      if (!err) {
        wasOn = state;
      } else if (entry != nullptr) {
        spdlog::error("Couldnt load previous state, the session journal decides");
        spdlog::error("{}", err.Text());
        wasOn = entry->WasOn;
      } else {
        // A device whose earlier state is unknown is never switched on by the end of a session.
        spdlog::error("Couldnt load previous state assuming OFF for security");
        spdlog::error("{}", err.Text());
      }
    } else if (f.SwitchType == "thermostat") {
      wasOn = true;
    }
    spdlog::debug("({}) was {}", f.Alias, wasOn);
    if (!wasOn) {
      spdlog::info("keeping ({}) off", f.Alias);
      continue;
    }
    // In steps, so the household's load (and many households' together) does not return as one spike.
    // A stop ends the pause: the rest are switched at once rather than left off.
    if (switchedOne && restoreStep > 0ms) (void)clock->WaitFor(restoreStep, lifetime.get_token());
    switchedOne = true;
    spdlog::info("Turning ON {} again", f.Alias);
    switchDevice(f, true);
  }
  SendNotification("Quelvar reconnected");
  SendTimeline("Quelvar reconnected", "Quelvar reconnected");
}

void DudeVazar::ResumeSession() {
  if (journalPath.empty()) return;
  JournalOnDisk disk = ReadSessionJournal(journalPath);
  if (!disk.present) {
    spdlog::info("No session journal: starting without a flex session");
    return;
  }
  if (!disk.journal) {
    spdlog::error("The session journal cannot be used, removing it; the devices will be restored by their history: {}",
                  disk.err.Text());
    if (auto err = RemoveSessionJournal(journalPath)) spdlog::error("Couldn't remove the session journal: {}", err.Text());
    std::lock_guard g(journalLock);
    lostSessionSince = disk.modified.value_or(clock->Now());
    return;
  }
  const SessionJournal j = *disk.journal;
  WithDeviceData([&](DeviceData& d) {
    d.FlexState = true;
    d.LastPowerOffSignal = j.PowerOff;
    d.SessionPowerOff = j.PowerOff;
  });
  {
    std::lock_guard g(journalLock);
    journal = j;
    resumedSession = true;
  }
  spdlog::info("Flex session resumed from the journal: power off at {}, {} devices", wallText(j.PowerOff),
               j.Devices.size());
  const auto due = j.PowerOff + std::chrono::duration_cast<std::chrono::system_clock::duration>(sessionLimit());
  const auto now = clock->Now();
  if (now >= due) {
    endSession(SessionEnd::kLocal);
    return;
  }
  armLocalEnd(due - now);
  spdlog::info("Local end of the flex session is due at {}", wallText(due));
}

void DudeVazar::RestoreLostSession() {
  std::optional<std::chrono::system_clock::time_point> since;
  {
    std::lock_guard g(journalLock);
    since.swap(lostSessionSince);
  }
  if (!since) return;
  WithDeviceData([&](DeviceData& d) {
    d.FlexState = true;
    d.LastPowerOffSignal = *since;
    d.SessionPowerOff = *since;
  });
  spdlog::warn("Ending the flex session of the unusable journal (power off at about {}) by the devices' history",
               wallText(*since));
  endSession(SessionEnd::kPowerOn);
}

void DudeVazar::NoteGuardOff(const FlexDevice& device) {
  std::lock_guard g(journalLock);
  if (!journal) return;
  auto it = std::find_if(journal->Devices.begin(), journal->Devices.end(),
                         [&](const JournalDevice& e) { return e.DeviceID == device.DeviceID; });
  if (it == journal->Devices.end()) {
    // Enabled after the session began: it was not switched off by the session, so not owed back.
    journal->Devices.push_back({device.DeviceID, device.Alias, device.SwitchType, device.SwitchAddress, false, true});
  } else {
    it->Guarded = true;
  }
  writeJournalLocked();
}

void DudeVazar::EndSessionByReconnect() {
  WithDeviceData([](DeviceData& d) { d.FlexState = false; });
  (void)takeJournal();
  cancelLocalEnd();
}

void DudeVazar::writeJournalLocked() {
  if (journalPath.empty() || !journal) return;
  if (auto err = WriteSessionJournal(journalPath, *journal)) {
    spdlog::error("Couldn't write the session journal: {}", err.Text());
  }
}

std::optional<SessionJournal> DudeVazar::takeJournal() {
  std::lock_guard g(journalLock);
  std::optional<SessionJournal> out;
  out.swap(journal);
  if (!journalPath.empty()) {
    if (auto err = RemoveSessionJournal(journalPath)) spdlog::error("Couldn't remove the session journal: {}", err.Text());
  }
  return out;
}

void DudeVazar::armLocalEnd(std::chrono::steady_clock::duration after) {
  std::lock_guard g(timerLock);
  // Replacing the thread joins the previous session's timer, stopped when that session ended.
  localEndTimer = std::jthread([this, after](std::stop_token stop) {
    if (!clock->WaitFor(after, stop)) return;
    try {
      endSession(SessionEnd::kLocal);
    } catch (const std::exception& e) {
      spdlog::error("Local end of the flex session CRASHED with error : {}", e.what());
    }
  });
}

void DudeVazar::cancelLocalEnd() {
  std::lock_guard g(timerLock);
  localEndTimer.request_stop();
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
