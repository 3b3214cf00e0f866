// The session journal: what a running flex session must remember across a restart of the process.
//
// A session switches devices off; if the process stops before the session ends, nothing in memory
// says which devices to switch back on. The journal is a small JSON file in data/ written when a
// session starts (before the first off command), rewritten when the guard switches a device off
// again, marked "ending" when the session's end begins, rewritten as each device of the end is
// settled, and removed only when the last one is. A journal found at start-up therefore means the
// process stopped in the middle of a session, or in the middle of its end.
//
//   {"version":2,"state":"running","power_off_ns":1700000000123456789,
//    "devices":[{"device_id":2,"alias":"Water heater","switch_type":"binary",
//                "switch_address":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0",
//                "was_on":true,"guarded":false,"added":false,"pending":false}]}
//
// The keys are written in the order above. "state" is "running", or how the end decides:
// "ending-power-on" (the devices' history, the journal where the history cannot be read) or
// "ending-local" (the journal, the history for devices that joined the session late).
// "power_off_ns" is the time of the power-off order in Unix nanoseconds; "was_on" whether the device
// was on when the session started; "guarded" whether the guard had to switch it off again; "added"
// whether it joined the session after its start (its "was_on" then says nothing); "pending" whether
// the session still owes it a command (its "off" while running, its end while ending).
//
// Version 1 files (no "state", "added" or "pending") are still read: they are running sessions, and a
// device that was off at the start but guarded is taken as added by the guard.
//
// The file is outside input (a disk, a person with a shell): decoding is strict. Every key above is
// required with its kind, no other key is taken, and anything else is an error that says what was
// wrong. Writes go through WriteFileAtomic (temporary file, fsync, rename, folder fsync, mode 0600), so
// a crash leaves the old journal, the new one or none, never a torn one. After each write the file's
// modification time is set to the power-off time, so that even a journal that later cannot be decoded
// still tells when its session began.
//
// Thread-safety: plain values and functions; the session serialises writes of one path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vrelkit/error.hpp>

namespace quelvar::dudevazar {

struct JournalDevice {
  int64_t DeviceID = 0;
  std::string Alias;
  std::string SwitchType;     // "binary" or "thermostat" (others are kept and never switched)
  std::string SwitchAddress;  // the switch's event topic, as discovery found it
  bool WasOn = false;
  bool Guarded = false;
  bool Added = false;
  bool Pending = false;

  friend bool operator==(const JournalDevice&, const JournalDevice&) = default;
};

// Where the session stood when the journal was written.
enum class JournalState { kRunning, kEndingByPowerOn, kEndingLocally };

struct SessionJournal {
  JournalState State = JournalState::kRunning;
  std::chrono::system_clock::time_point PowerOff;
  std::vector<JournalDevice> Devices;

  // The entry of a device; null when the journal has none.
  const JournalDevice* Find(int64_t deviceID) const;
  JournalDevice* Find(int64_t deviceID);

  friend bool operator==(const SessionJournal&, const SessionJournal&) = default;
};

// The largest journal that is read: 256 kB, far above any household's device list.
inline constexpr std::size_t kMaxJournalBytes = 256 * 1024;

std::string EncodeSessionJournal(const SessionJournal& j);
vrelkit::Result<SessionJournal> DecodeSessionJournal(std::string_view text);

// Writes the journal atomically with mode 0600 and stamps its modification time with PowerOff.
vrelkit::Error WriteSessionJournal(const std::string& path, const SessionJournal& j);

// What start-up finds at the journal's path.
struct JournalOnDisk {
  bool present = false;                  // something is there
  std::optional<SessionJournal> journal;  // it decoded
  vrelkit::Error err;                     // why it could not be read or decoded
  // For a present journal that did not decode: its modification time, when that could be read.
  std::optional<std::chrono::system_clock::time_point> modified;
  // An empty file: the journal of a session that ended where the folder refused its removal.
  bool ended = false;
};
JournalOnDisk ReadSessionJournal(const std::string& path);

// Removes the journal; nothing there is no error.
vrelkit::Error RemoveSessionJournal(const std::string& path);

// Marks the session as ended on disk: removes the journal or, where that fails (a read-only folder),
// empties the file in place, which ReadSessionJournal reads as `ended`.
struct EndedJournal {
  vrelkit::Error removeErr;  // why it was not removed; none when it was
  bool emptied = false;      // emptied instead
  vrelkit::Error emptyErr;   // why it could not be emptied either
};
EndedJournal EndSessionJournal(const std::string& path);

}  // namespace quelvar::dudevazar
