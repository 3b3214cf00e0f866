#include "dudevazar/flex_session.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/files.hpp>

#include "timeutil/rfc3339.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;

// How long owed commands wait after the broker came back.
constexpr auto kReconnectSettle = 3s;
// How often a journal that could not be written (a full or read-only data folder) is tried again.
constexpr auto kJournalRetry = 30s;
// How far the wall clock may fall behind the monotonic one over a session before the history's times
// are no longer taken for the order of events: clock discipline slews both alike, only a step parts them.
constexpr auto kClockSetBackTolerance = 1s;

std::string wallText(std::chrono::system_clock::time_point t) {
  return timeutil::FormatRfc3339(t, timeutil::Local(), timeutil::Fraction::None);
}

std::string durationText(std::chrono::milliseconds d) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (d < 1min) return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

JournalDevice toJournal(const FlexDevice& f) {
  JournalDevice e;
  e.DeviceID = f.DeviceID;
  e.Alias = f.Alias;
  e.SwitchType = f.SwitchType;
  e.SwitchAddress = f.SwitchAddress;
  return e;
}

std::size_t owedCount(const SessionJournal& j) {
  return static_cast<std::size_t>(
      std::count_if(j.Devices.begin(), j.Devices.end(), [](const JournalDevice& e) { return e.Pending; }));
}

}  // namespace

FlexDevice DeviceOf(const JournalDevice& e) {
  FlexDevice f;
  f.DeviceID = e.DeviceID;
  f.PowerDeviceID = e.DeviceID;
  f.Alias = e.Alias;
  f.SwitchType = e.SwitchType;
  f.SwitchAddress = e.SwitchAddress;
  f.Enabled = true;
  return f;
}

FlexSession::FlexSession(SessionHooks hooks, const timeutil::Clock& clock, std::string journalPath,
                         std::chrono::milliseconds restoreStep)
    : hooks_(std::move(hooks)),
      clock_(clock),
      journalPath_(std::move(journalPath)),
      restoreStep_(restoreStep),
      lastPowerOff_(clock.Now()),
      // A step of its work waits at most for one history query or one journal write.
      beat_(vrelkit::Heartbeats::Global().Register("flex session thread", std::chrono::minutes(2))) {
  worker_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      try {
        run(stop);
        return;
      } catch (const std::exception& e) {
        spdlog::error("Flex session CRASHED with error : {}", e.what());
        std::lock_guard g(mu_);
        busy_ = false;
        passDue_ = state_ != State::kIdle;  // an end in progress is taken up again
      }
    }
  });
}

FlexSession::~FlexSession() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void FlexSession::SetLimit(std::chrono::milliseconds limit) {
  std::lock_guard g(mu_);
  limit_ = limit;
}

std::chrono::system_clock::time_point FlexSession::LastPowerOff() const {
  std::lock_guard g(mu_);
  return lastPowerOff_;
}

std::string FlexSession::UnprotectedBecause() const {
  std::lock_guard g(mu_);
  return unwritten_;
}

bool FlexSession::WaitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return state_ == State::kIdle && !busy_ && !passDue_; });
}

// ---- transitions ----------------------------------------------------------------------------------

void FlexSession::transitionLocked(State to) {
  state_ = to;
  view_.store(to);
  ++generation_;
  if (to == State::kIdle) {
    journal_.reset();
    decisions_.clear();
    retryAt_.reset();
    rewriteAt_.reset();
    if (!unwritten_.empty()) {
      spdlog::info("The flex session has ended without its journal ever being written again");
      unwritten_.clear();
    }
    if (!journalPath_.empty()) endJournal();
  } else {
    persistLocked();
  }
  wakeLocked();
}

void FlexSession::endJournal() {
  // A journal left behind would bring the ended session back at the next start.
  const EndedJournal ended = EndSessionJournal(journalPath_);
  if (!ended.removeErr) return;
  if (ended.emptied) {
    spdlog::warn("Couldn't remove the session journal, emptied it instead: {}", ended.removeErr.Text());
  } else {
    spdlog::error("Couldn't remove the session journal: {}; nor empty it: {}; the next start would resume the "
                  "ended session",
                  ended.removeErr.Text(), ended.emptyErr.Text());
  }
}

void FlexSession::persistLocked() {
  if (journalPath_.empty() || !journal_) return;
  if (auto err = WriteSessionJournal(journalPath_, *journal_)) {
    // The session goes on from memory; what a restart would need is tried again until it is on disk.
    if (unwritten_.empty()) {
      spdlog::error("Couldn't write the session journal: {}; the flex session is not protected against a "
                    "restart, the write is tried again every {} s",
                    err.Text(), std::chrono::duration_cast<std::chrono::seconds>(kJournalRetry).count());
    }
    unwritten_ = err.Text();
    rewriteAt_ = clock_.Steady() + kJournalRetry;
    wakeLocked();  // the thread's wait takes the retry into account
    return;
  }
  if (!unwritten_.empty()) {
    spdlog::info("The session journal is written again: the flex session is protected against a restart");
    unwritten_.clear();
  }
  rewriteAt_.reset();
}

void FlexSession::wakeLocked() {
  wake_.request_stop();
  cv_.notify_all();
}

void FlexSession::PowerOff(std::chrono::system_clock::time_point order) {
  const std::vector<FlexDevice> enabled = hooks_.enabledDevices();
  {
    std::lock_guard g(mu_);
    lastPowerOff_ = order;
    if (state_ == State::kRunning) return;
    if (state_ == State::kEnding) {
      spdlog::info("Power-off while the last flex session ends: a new session starts once its devices are restored");
      deferredPowerOff_ = order;
      return;
    }
    startLocked(order, enabled);
  }
  hooks_.tell("Quelvar dispatched");
}

void FlexSession::startLocked(std::chrono::system_clock::time_point order, const std::vector<FlexDevice>& enabled) {
  spdlog::info("Flex State changed ({} -> {})", false, true);
  SessionJournal j;
  j.State = JournalState::kRunning;
  j.PowerOff = order;
  for (const auto& f : enabled) {
    JournalDevice e = toJournal(f);
    e.WasOn = f.CurrentState;
    e.Pending = f.CurrentState;  // its "off" is owed until it went out
    j.Devices.push_back(std::move(e));
  }
  journal_ = std::move(j);
  powerOffSteady_ = clock_.Steady();
  decisions_.clear();
  armedLimit_ = limit_;
  localDue_ = clock_.Steady() + armedLimit_;
  spdlog::info("Flexibility Session started -> ");
  // Written before the first off command: a crash after it must find what to switch back on.
  transitionLocked(State::kRunning);
  const auto due = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.Now() + armedLimit_);
  spdlog::info("Local end of the flex session is due at {}", wallText(due));
  sendOffsLocked();
}

void FlexSession::PowerOn() {
  const std::vector<FlexDevice> enabled = hooks_.enabledDevices();
  std::lock_guard g(mu_);
  if (state_ != State::kRunning) return;
  endLocked(JournalState::kEndingByPowerOn, enabled);
}

void FlexSession::EndNow(std::string_view why) {
  const std::vector<FlexDevice> enabled = hooks_.enabledDevices();
  std::lock_guard g(mu_);
  if (state_ != State::kRunning) return;
  spdlog::warn("Ending the flex session now: {}", why);
  endLocked(JournalState::kEndingByPowerOn, enabled);
}

void FlexSession::endLocked(JournalState rule, const std::vector<FlexDevice>& enabled) {
  spdlog::info("Flex State changed ({} -> {})", true, false);
  if (rule == JournalState::kEndingLocally) {
    spdlog::warn("No power-on from the company within {} of the session's start: ending the flex session locally",
                 durationText(armedLimit_));
  }
  spdlog::info("Flexibility Session ended -> ");
  journal_->State = rule;
  for (const auto& f : enabled) {
    if (journal_->Find(f.DeviceID) != nullptr) continue;
    JournalDevice e = toJournal(f);
    e.Added = true;
    journal_->Devices.push_back(std::move(e));
  }
  for (auto& e : journal_->Devices) e.Pending = true;
  decisions_.clear();
  passDue_ = true;
  transitionLocked(State::kEnding);
}

std::vector<JournalDevice> FlexSession::Reconnect() {
  std::lock_guard g(mu_);
  deferredPowerOff_.reset();
  if (state_ == State::kIdle) return {};
  if (state_ == State::kRunning) spdlog::info("Flex State changed ({} -> {})", true, false);
  std::vector<JournalDevice> devices = journal_ ? journal_->Devices : std::vector<JournalDevice>{};
  passDue_ = false;
  transitionLocked(State::kIdle);
  return devices;
}

FlexSession::Guard FlexSession::GuardOff(const FlexDevice& device) {
  std::lock_guard g(mu_);
  if (state_ != State::kRunning) return Guard::kNotRunning;
  JournalDevice entry = toJournal(device);
  const SwitchOutcome out = hooks_.publishSwitch(device, false);
  if (!out.built) return Guard::kFailed;
  if (out.err) spdlog::error("Error when turning off device: {}", out.err.Text());
  if (out.err && !out.owed) return Guard::kFailed;
  JournalDevice* e = journal_->Find(device.DeviceID);
  if (e == nullptr) {
    // Enabled after the session began: the session did not switch it off, so it was not on for it.
    entry.Added = true;
    journal_->Devices.push_back(std::move(entry));
    e = &journal_->Devices.back();
  }
  // Guarded only once its command went out; a refused one is owed until the broker is back.
  if (out.err) {
    e->Pending = true;
  } else {
    e->Guarded = true;
  }
  persistLocked();
  return out.err ? Guard::kFailed : Guard::kSwitchedOff;
}

void FlexSession::Resume() {
  if (journalPath_.empty()) return;
  if (const int stale = vrelkit::RemoveStaleTemporaries(journalPath_); stale > 0) {
    spdlog::info("Removed {} unfinished writes of the session journal", stale);
  }
  JournalOnDisk disk = ReadSessionJournal(journalPath_);
  if (!disk.present) {
    spdlog::info("No session journal: starting without a flex session");
    return;
  }
  if (disk.ended) {
    spdlog::info("The session journal is empty: its session had ended; starting without a flex session");
    (void)RemoveSessionJournal(journalPath_);  // still refused, it stays empty
    return;
  }
  std::lock_guard g(mu_);
  if (!disk.journal) {
    spdlog::error("The session journal cannot be used, removing it; the devices will be restored by their history: {}",
                  disk.err.Text());
    endJournal();
    lostSince_ = disk.modified.value_or(clock_.Now());
    return;
  }
  journal_ = std::move(*disk.journal);
  lastPowerOff_ = journal_->PowerOff;
  powerOffSteadyFromWallLocked();
  decisions_.clear();
  passDue_ = true;
  if (journal_->State != JournalState::kRunning) {
    spdlog::info("Flex session resumed from the journal in its end: power off at {}, {} devices still to settle",
                 wallText(journal_->PowerOff), owedCount(*journal_));
    transitionLocked(State::kEnding);
    return;
  }
  spdlog::info("Flex session resumed from the journal: power off at {}, {} devices", wallText(journal_->PowerOff),
               journal_->Devices.size());
  armedLimit_ = limit_;
  const auto due = journal_->PowerOff + std::chrono::duration_cast<std::chrono::system_clock::duration>(armedLimit_);
  const auto now = clock_.Now();
  if (now >= due) {
    transitionLocked(State::kRunning);
    endLocked(JournalState::kEndingLocally, {});
    return;
  }
  localDue_ = clock_.Steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due - now);
  transitionLocked(State::kRunning);
  spdlog::info("Local end of the flex session is due at {}", wallText(due));
}

void FlexSession::RestoreLost() {
  const std::vector<FlexDevice> enabled = hooks_.enabledDevices();
  std::lock_guard g(mu_);
  if (!lostSince_ || state_ != State::kIdle) return;
  const auto since = *lostSince_;
  lostSince_.reset();
  spdlog::warn("Ending the flex session of the unusable journal (power off at about {}) by the devices' history",
               wallText(since));
  SessionJournal j;
  j.State = JournalState::kRunning;
  j.PowerOff = since;
  journal_ = std::move(j);
  lastPowerOff_ = since;
  powerOffSteadyFromWallLocked();
  transitionLocked(State::kRunning);
  // Every device of the list joins: what it was before is the history's to say.
  endLocked(JournalState::kEndingByPowerOn, enabled);
}

void FlexSession::ConnectionBack() {
  std::lock_guard g(mu_);
  if (state_ == State::kIdle || !journal_ || owedCount(*journal_) == 0) return;
  // After a broker restart the device adapters connect again too: a command sent before they have
  // subscribed again would be lost.
  retryAt_ = clock_.Steady() + kReconnectSettle;
  wakeLocked();
}

// ---- the session's thread ---------------------------------------------------------------------------

void FlexSession::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    beat_();
    if (passDue_) {
      passDue_ = false;
      busy_ = true;
      std::optional<std::chrono::system_clock::time_point> next;
      bool ended = false;
      if (state_ == State::kEnding) {
        const uint64_t gen = generation_;
        endPass(lk, stop);
        if (state_ == State::kEnding && gen == generation_) {
          if (const std::size_t owed = owedCount(*journal_); owed > 0) {
            spdlog::warn("The end of the flex session waits for the broker: {} devices still to switch", owed);
          } else {
            transitionLocked(State::kIdle);
            ended = true;
            next.swap(deferredPowerOff_);
          }
        }
      } else if (state_ == State::kRunning) {
        sendOffsLocked();
      }
      if (ended) {
        lk.unlock();
        hooks_.tell("Quelvar reconnected");
        if (next) PowerOff(*next);
        lk.lock();
      }
      busy_ = false;
      cv_.notify_all();
      continue;
    }
    // The next time something is due: the local end of a running session, a retry after the broker
    // came back; otherwise only an event wakes the thread.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (state_ == State::kRunning) deadline = localDue_;
    if (retryAt_ && (!deadline || *retryAt_ < *deadline)) deadline = retryAt_;
    if (rewriteAt_ && (!deadline || *rewriteAt_ < *deadline)) deadline = rewriteAt_;
    std::stop_source wake;
    wake_ = wake;
    beat_.Idle();
    if (!deadline) {
      cv_.wait(lk, stop, [&] { return passDue_ || wake.stop_requested(); });
      continue;
    }
    const bool localEnd = state_ == State::kRunning && localDue_ <= *deadline;
    const uint64_t gen = generation_;
    lk.unlock();
    bool reached = false;
    {
      std::stop_callback chain(stop, [&wake] { wake.request_stop(); });
      reached = clock_.WaitUntil(*deadline, wake.get_token());
    }
    beat_();
    const std::vector<FlexDevice> enabled = reached && localEnd ? hooks_.enabledDevices() : std::vector<FlexDevice>{};
    lk.lock();
    if (!reached) continue;
    if (rewriteAt_ && *rewriteAt_ <= *deadline) persistLocked();
    if (retryAt_ && *retryAt_ <= *deadline) {
      retryAt_.reset();
      passDue_ = true;
    }
    if (localEnd && state_ == State::kRunning && gen == generation_) endLocked(JournalState::kEndingLocally, enabled);
  }
}

void FlexSession::powerOffSteadyFromWallLocked() {
  // Before this process the clocks' relation is unknown: taken as unstepped.
  powerOffSteady_ = clock_.Steady() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          clock_.Now() - journal_->PowerOff);
}

void FlexSession::endPass(std::unique_lock<std::mutex>& lk, std::stop_token stop) {
  const uint64_t gen = generation_;
  const JournalState rule = journal_->State;
  const auto powerOff = journal_->PowerOff;
  // A wall clock set back since the power-off stamps what happened after it (the guard's "off" above
  // all) with times before it, so the history would report the session's own commands as the state
  // before it: the session's own record decides instead.
  const auto setBack = std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           clock_.Steady() - powerOffSteady_) -
                       (clock_.Now() - powerOff);
  const bool historyMisleads = rule != JournalState::kEndingLocally && setBack > kClockSetBackTolerance;
  bool toldSetBack = false;
  std::vector<JournalDevice> owed;
  for (const auto& e : journal_->Devices) {
    if (e.Pending) owed.push_back(e);
  }
  bool switchedOne = false;
  for (const auto& e : owed) {
    auto known = decisions_.find(e.DeviceID);
    bool on = false;
    if (known != decisions_.end()) {
      on = known->second;
    } else {
      if (historyMisleads && !toldSetBack && e.SwitchType == "binary" && !e.Added) {
        spdlog::warn("The clock was set back by {} s during the flex session: the history's switch commands since "
                     "its power-off carry earlier times, so the session journal decides which devices come back",
                     std::chrono::duration_cast<std::chrono::seconds>(setBack).count());
        toldSetBack = true;
      }
      beat_();
      lk.unlock();
      // As at a local end for the switches the history would decide; thermostats keep their rule.
      on = decide(e, historyMisleads && e.SwitchType == "binary" ? JournalState::kEndingLocally : rule, powerOff);
      lk.lock();
      if (gen != generation_) return;
      decisions_[e.DeviceID] = on;
    }
    JournalDevice* entry = journal_->Find(e.DeviceID);
    if (entry == nullptr) continue;
    if (!on) {
      spdlog::info("keeping ({}) off", e.Alias);
      entry->Pending = false;
      persistLocked();
      continue;
    }
    // In steps, so the household's load (and many households' together) does not return as one spike.
    // A stop ends the pause: the rest are switched at once rather than left off.
    if (switchedOne && restoreStep_ > 0ms) {
      lk.unlock();
      beat_.Idle();
      (void)clock_.WaitFor(restoreStep_, stop);
      beat_();
      lk.lock();
      if (gen != generation_) return;
      entry = journal_->Find(e.DeviceID);
      if (entry == nullptr) continue;
    }
    switchedOne = true;
    spdlog::info("Turning ON {} again", e.Alias);
    if (sendLocked(*entry, true, "Error when updating flex state")) {
      entry->Pending = false;
      persistLocked();
    }
  }
}

void FlexSession::sendOffsLocked() {
  bool changed = false;
  for (auto& e : journal_->Devices) {
    if (!e.Pending) continue;
    spdlog::info("Turning OFF {}", e.Alias);
    if (sendLocked(e, false, "Error when updating flex state")) {
      e.Pending = false;
      changed = true;
    }
  }
  if (changed) persistLocked();
}

bool FlexSession::decide(const JournalDevice& e, JournalState rule, std::chrono::system_clock::time_point powerOff) {
  bool wasOn = false;
  if (rule == JournalState::kEndingLocally && !e.Added) {
    wasOn = e.WasOn;
  } else if (e.SwitchType == "binary") {
    auto [state, err] = hooks_.wasOnBefore(DeviceOf(e), powerOff);
    if (!err) {
      wasOn = state;
    } else if (!e.Added) {
      // The session itself saw whether the device was on when it switched it off.
      spdlog::error("Couldnt load previous state, the session journal decides");
      spdlog::error("{}", err.Text());
      wasOn = e.WasOn;
    } else {
      // A device whose earlier state is unknown is never switched on by the end of a session.
      spdlog::error("Couldnt load previous state assuming OFF for security");
      spdlog::error("{}", err.Text());
    }
  } else if (e.SwitchType == "thermostat") {
    wasOn = true;
  }
  spdlog::debug("({}) was {}", e.Alias, wasOn);
  return wasOn;
}

bool FlexSession::sendLocked(const JournalDevice& e, bool on, std::string_view errorLine) {
  const SwitchOutcome out = hooks_.publishSwitch(DeviceOf(e), on);
  if (!out.built) return true;  // nothing that could ever go out
  if (!out.err) return true;
  spdlog::error("{}", errorLine);
  spdlog::error("{}", out.err.Text());
  return !out.owed;
}

}  // namespace quelvar::dudevazar
