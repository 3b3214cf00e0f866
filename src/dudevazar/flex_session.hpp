// FlexSession: a flex session of the flexibility company as one state machine.
//
// A session is the time between the company's power-off order and the end that gives the household
// its loads back. Its states:
//
//   Idle ──power-off──▶ Running ──power-on / limit reached / app stopped──▶ Ending ──all settled──▶ Idle
//     ▲                    │                                                  │
//     └─────── the user's reconnect command (the router switches) ◀──────────┘
//
// Running: the devices that were on are switched off, the guard keeps them off. Ending: every device of
// the session is settled one after another (switched on again, or kept off by the restore rule) on the
// session's own thread, with a pause between the devices switched on; a device whose "on" could not go
// out because the broker is not connected stays owed and is sent as soon as the connection is back.
// Only when every device is settled does the session become Idle and the user hear "Quelvar
// reconnected". A power-off that arrives while a session ends starts a new session once the end is
// complete.
//
// Every transition happens under one lock in `transitionLocked`, which also writes the journal (see
// session_journal.hpp) or removes it on the way to Idle, so the file always says where the session
// stands: a process killed at any moment finds at its next start a running session to resume, or an
// ending one to complete at once. Every switch command of a session (its "off"s, the guard's "off",
// the end's "on"s) is published under the same lock, after the state was read, so no command of an
// ended session goes out after its end, and no "off" of a session after the user's reconnect.
//
// The restore rule decides, for each device of the session, whether it comes back on:
//   - thermostats: always back to "heat" (a local end: as the journal recorded them);
//   - binary switches at a power-on (and any end that is not local): the last switch command before the
//     session's power-off order in the history; where that cannot be read, whether the device was on
//     when the session switched it off; for a device that joined the session late, off;
//   - binary switches at a local end: as the journal recorded them; devices that joined late by the
//     history;
//   - binary switches at any end after the wall clock was set back during the session (the history's
//     times then no longer tell before from after the power-off): as at a local end.
// The local end comes when the limit has passed on the monotonic clock, however the wall clock is set.
// The devices of an end are those of the journal (whatever their "Enabled" is now) and the devices
// enabled at the end that the journal lacks.
//
// Lock order: the session's lock is taken after the engine's device-data lock is released, never
// within it; the views (Running, Current) are atomic and may be read anywhere.
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vrelkit/error.hpp>
#include <vrelkit/heartbeat.hpp>

#include "dudevazar/devices.hpp"
#include "dudevazar/session_journal.hpp"
#include "timeutil/clock.hpp"

namespace quelvar::dudevazar {

// A device as the journal knows it: enough to build its switch commands and its history query.
FlexDevice DeviceOf(const JournalDevice& e);

// What publishing a switch command came to.
struct SwitchOutcome {
  bool built = false;  // false: the device has no usable command (its failure is logged)
  vrelkit::Error err;  // the publication's failure
  bool owed = false;   // refused while the broker was not connected: to be sent again on the next connection
};

// What a session needs of the engine.
struct SessionHooks {
  // Copies of the enabled flexible devices, in list order.
  std::function<std::vector<FlexDevice>()> enabledDevices;
  // Whether the binary switch's last command before `t` was "on"; an error when it cannot be read.
  std::function<vrelkit::Result<bool>(const FlexDevice&, std::chrono::system_clock::time_point t)> wasOnBefore;
  // Builds and publishes the device's switch command.
  std::function<SwitchOutcome(const FlexDevice&, bool on)> publishSwitch;
  // Tells the user: notification and timeline entry.
  std::function<void(const std::string&)> tell;
};

class FlexSession {
 public:
  enum class State { kIdle, kRunning, kEnding };

  // `journalPath` empty: no journal (sessions do not survive a restart). `restoreStep`: the pause
  // between devices switched on at an end.
  FlexSession(SessionHooks hooks, const timeutil::Clock& clock, std::string journalPath,
              std::chrono::milliseconds restoreStep);
  // Stops the session's thread. An end in progress skips its pauses and settles the rest at once;
  // what cannot go out is left in the journal for the next start.
  ~FlexSession();
  FlexSession(const FlexSession&) = delete;
  FlexSession& operator=(const FlexSession&) = delete;

  // How long sessions started from now on may run without a power-on.
  void SetLimit(std::chrono::milliseconds limit);

  // The company's power-off order at `order`: Idle → Running, switching off the enabled devices that
  // are on and telling the user. Running: only the time of the last order moves. Ending: a new
  // session starts once the end is complete.
  void PowerOff(std::chrono::system_clock::time_point order);
  // The company's power-on order: Running → Ending by the power-on rule. Returns at once; the end runs
  // on the session's thread.
  void PowerOn();
  // Running → Ending by the power-on rule, with a warning that says why (the app stopped running).
  void EndNow(std::string_view why);
  // The user's reconnect command: any session becomes Idle at once, its journal removed and its end
  // abandoned. Returns the journal's devices, for the caller to switch on.
  std::vector<JournalDevice> Reconnect();
  // The guard: during a running session, switches `device` off again and notes it in the journal.
  enum class Guard { kNotRunning, kSwitchedOff, kFailed };
  Guard GuardOff(const FlexDevice& device);

  // At start-up, before the devices are known: a running journal resumes its session (or ends it
  // locally when it is past its limit), an ending one completes its end at once, an unusable one is
  // removed and remembered for RestoreLost. Stale temporary files of the journal are removed.
  void Resume();
  // After discovery at start-up: the session of an unusable journal ends by the devices' history from
  // the file's modification time (the start's time when unknown). Nothing without such a journal.
  void RestoreLost();
  // The transport is connected again: commands owed are sent 3 s later.
  void ConnectionBack();

  State Current() const { return view_.load(); }
  // The flex state as reports and the guard read it: a session is running (not ending).
  bool Running() const { return Current() == State::kRunning; }
  // The time of the last power-off order (the engine's start before any).
  std::chrono::system_clock::time_point LastPowerOff() const;
  // Why the journal of the session in progress could not be written (empty when it was, or when no
  // session runs): such a session is kept in memory only, and a restart would lose it. The write is
  // retried every 30 s.
  std::string UnprotectedBecause() const;
  // Tests: waits until no session runs or ends and nothing is left to do; false after `timeout`.
  bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  // The one place where the state changes: sets it, bumps the generation (an end in progress of an
  // earlier state stops at its next step), writes the journal, or removes it on the way to Idle, and
  // wakes the session's thread.
  void transitionLocked(State to);
  // Writes the journal as it stands (nothing without a path or journal); failures are logged.
  void persistLocked();
  // Removes the journal of an ended session (or empties it), logging what failed.
  void endJournal();
  void wakeLocked();
  // Idle → Running with the devices of `enabled` that the session takes over.
  void startLocked(std::chrono::system_clock::time_point order, const std::vector<FlexDevice>& enabled);
  // Running → Ending by `rule`, adding the devices of `enabled` that the journal lacks.
  void endLocked(JournalState rule, const std::vector<FlexDevice>& enabled);
  // The session's thread: the local end when its time comes, the end's passes, the owed commands.
  void run(std::stop_token stop);
  // The monotonic time of the journal's power-off, from the wall clocks' difference now.
  void powerOffSteadyFromWallLocked();
  // One pass over the devices the end still owes; `lk` is held on entry and on return.
  void endPass(std::unique_lock<std::mutex>& lk, std::stop_token stop);
  // Sends the "off" commands a running session still owes.
  void sendOffsLocked();
  // Whether `e` comes back on by the rule; queries the history (without the lock).
  bool decide(const JournalDevice& e, JournalState rule, std::chrono::system_clock::time_point powerOff);
  // Publishes `on` for `e` and logs a failure with `errorLine`; true when nothing more is owed for it.
  bool sendLocked(const JournalDevice& e, bool on, std::string_view errorLine);

  const SessionHooks hooks_;
  const timeutil::Clock& clock_;
  const std::string journalPath_;
  const std::chrono::milliseconds restoreStep_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  State state_ = State::kIdle;
  std::atomic<State> view_{State::kIdle};
  uint64_t generation_ = 0;
  std::optional<SessionJournal> journal_;  // while not Idle
  std::chrono::system_clock::time_point lastPowerOff_;
  std::chrono::milliseconds limit_{0};
  std::chrono::milliseconds armedLimit_{0};             // of the running session
  std::chrono::steady_clock::time_point localDue_;      // of the running session
  std::chrono::steady_clock::time_point powerOffSteady_;  // the journal's power-off on the monotonic clock
  std::map<int64_t, bool> decisions_;                   // of the end in progress: comes back on
  std::optional<std::chrono::system_clock::time_point> deferredPowerOff_;
  std::optional<std::chrono::system_clock::time_point> lostSince_;
  bool passDue_ = false;  // owed work to try now
  std::optional<std::chrono::steady_clock::time_point> retryAt_;  // owed work to try then
  std::string unwritten_;  // why the journal as it stands is not on disk; empty when it is
  std::optional<std::chrono::steady_clock::time_point> rewriteAt_;  // the next try to write it
  bool busy_ = false;     // the thread is at work
  std::stop_source wake_;  // ends the thread's current wait
  // The thread's heartbeat for the watchdog: idle while it waits, beating between the steps of its work.
  vrelkit::Heartbeats::Beat beat_;
  std::jthread worker_;    // last: stopped and joined first
};

}  // namespace quelvar::dudevazar
