/*
 * Turns a session journal into one line of JSON and back, and keeps it in a file whose condition
 * is itself a message: absent, empty, readable or damaged. Writing encodes, replaces the file and
 * then sets its timestamp to the power-off moment; reading checks the file, decodes strictly and
 * leaves the timestamp to the caller when the content gives no journal. Ending a journal removes
 * the file, or empties it when removal fails, and the reader reports an empty file as ended.
 * Encoder and decoder must agree on the exact set of keys, and failures come back as error values
 * beside the result.
 */
#include "dudevazar/session_journal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>
#include <vrelkit/files.hpp>

namespace quelvar::dudevazar {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using vrelkit::Error;

// The version the encoder writes. The decoder accepts this one and 1, so raising it without
// widening the check there makes files already on disk unreadable.
constexpr int64_t kVersion = 2;

// Shared by both directions. A new state needs a row here: the encoder writes "running" for a
// state it does not find.
constexpr std::pair<JournalState, std::string_view> kStates[] = {
    {JournalState::kRunning, "running"},
    {JournalState::kEndingByPowerOn, "ending-power-on"},
    {JournalState::kEndingLocally, "ending-local"},
};

Error bad(std::string_view what) { return Error::Format("session journal: {}", what); }

// Only the keys of `keys`, each present.
Error exactKeys(const json& obj, std::initializer_list<std::string_view> keys, std::string_view where) {
  // Comes first because the lookups below need an object; a device entry such as 5 ends here.
  if (!obj.is_object()) return bad(fmt::format("{} is not an object", where));
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto key : keys) known = known || k == key;
    if (!known) return bad(fmt::format("unknown key \"{}\" in {}", k.size() > 64 ? k.substr(0, 64) : k, where));
  }
  // Once both loops pass, the key set matches exactly, so the `at` calls of the readers below
  // cannot throw for a listed key.
  for (auto key : keys) {
    if (!obj.contains(key)) return bad(fmt::format("{} has no \"{}\"", where, key));
  }
  return {};
}

// The key must be present, which exactKeys or a `contains` check ensures beforehand. On an error
// `out` is left untouched.
Error integer(const json& obj, const char* key, int64_t& out) {
  const json& v = obj.at(key);
  // A float that happens to be whole ("2.0") is not taken: the writer never writes one.
  if (!v.is_number_integer()) return bad(fmt::format("\"{}\" is not an integer", key));
  // The conversion below does not check the range: 9223372036854775808 would come out as a
  // negative number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return bad(fmt::format("\"{}\" is out of range", key));
  }
  out = v.get<int64_t>();
  return {};
}

Error text(const json& obj, const char* key, std::string& out) {
  const json& v = obj.at(key);
  if (!v.is_string()) return bad(fmt::format("\"{}\" is not a string", key));
  out = v.get<std::string>();
  return {};
}

Error boolean(const json& obj, const char* key, bool& out) {
  const json& v = obj.at(key);
  if (!v.is_boolean()) return bad(fmt::format("\"{}\" is not a boolean", key));
  out = v.get<bool>();
  return {};
}

}  // namespace

// The first match wins, as the decoder does not refuse a repeated id. The pointer leads into
// `Devices`, so it holds only while that element stays in place.
const JournalDevice* SessionJournal::Find(int64_t deviceID) const {
  for (const auto& d : Devices) {
    if (d.DeviceID == deviceID) return &d;
  }
  return nullptr;
}

JournalDevice* SessionJournal::Find(int64_t deviceID) {
  // `as_const` picks the const overload; without it this would call itself forever. Casting const
  // away is allowed because the object is not const here.
  return const_cast<JournalDevice*>(std::as_const(*this).Find(deviceID));
}

std::string EncodeSessionJournal(const SessionJournal& j) {
  // In the declared order, which reads better for a person at a shell than sorted keys.
  ordered_json devices = ordered_json::array();
  // The keys set here must be those DecodeSessionJournal lists for version 2: one more or one
  // fewer and the whole journal is refused on reading.
  for (const auto& d : j.Devices) {
    ordered_json o = ordered_json::object();
    o["device_id"] = d.DeviceID;
    o["alias"] = d.Alias;
    o["switch_type"] = d.SwitchType;
    o["switch_address"] = d.SwitchAddress;
    o["was_on"] = d.WasOn;
    o["guarded"] = d.Guarded;
    o["added"] = d.Added;
    o["pending"] = d.Pending;
    devices.push_back(std::move(o));
  }
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(j.PowerOff.time_since_epoch()).count();
  std::string_view state = "running";
  for (const auto& [s, name] : kStates) {
    if (s == j.State) state = name;
  }
  ordered_json top = ordered_json::object();
  top["version"] = kVersion;
  top["state"] = state;
  top["power_off_ns"] = ns;
  top["devices"] = std::move(devices);
  // Invalid UTF-8 in an alias is replaced rather than thrown on: the journal must always be written.
  return top.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

vrelkit::Result<SessionJournal> DecodeSessionJournal(std::string_view in) {
  // The final `false` turns exceptions off, so malformed input gives a discarded value, tested
  // next.
  json top = json::parse(in.begin(), in.end(), nullptr, false);
  if (top.is_discarded()) return {{}, bad("not valid JSON")};
  if (!top.is_object()) return {{}, bad("the journal is not an object")};
  if (!top.contains("version")) return {{}, bad("the journal has no \"version\"")};
  int64_t version = 0;
  // Read before the key check, since the version decides which keys are allowed.
  if (auto err = integer(top, "version", version)) return {{}, err};
  if (version != 1 && version != kVersion) return {{}, bad(fmt::format("unknown version {}", version))};
  const bool v1 = version == 1;
  if (auto err = v1 ? exactKeys(top, {"version", "power_off_ns", "devices"}, "the journal")
                    : exactKeys(top, {"version", "state", "power_off_ns", "devices"}, "the journal")) {
    return {{}, err};
  }
  SessionJournal j;
  // A version 1 journal has no state and keeps the one a new SessionJournal starts with.
  if (!v1) {
    std::string state;
    if (auto err = text(top, "state", state)) return {{}, err};
    bool known = false;
    for (const auto& [s, name] : kStates) {
      if (name == state) {
        j.State = s;
        known = true;
      }
    }
    if (!known) return {{}, bad(fmt::format("unknown state \"{}\"", state.substr(0, 64)))};
  }
  int64_t ns = 0;
  if (auto err = integer(top, "power_off_ns", ns)) return {{}, err};
  if (ns <= 0) return {{}, bad("\"power_off_ns\" is not after 1970")};
  j.PowerOff = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  const json& devices = top.at("devices");
  if (!devices.is_array()) return {{}, bad("\"devices\" is not an array")};
  for (const json& o : devices) {
    // One bad device refuses the whole journal; no partial device list is returned.
    if (auto err = v1 ? exactKeys(o, {"device_id", "alias", "switch_type", "switch_address", "was_on", "guarded"},
                                  "a device")
                      : exactKeys(o, {"device_id", "alias", "switch_type", "switch_address", "was_on", "guarded",
                                      "added", "pending"},
                                  "a device")) {
      return {{}, err};
    }
    JournalDevice d;
    if (auto err = integer(o, "device_id", d.DeviceID)) return {{}, err};
    if (auto err = text(o, "alias", d.Alias)) return {{}, err};
    if (auto err = text(o, "switch_type", d.SwitchType)) return {{}, err};
    if (auto err = text(o, "switch_address", d.SwitchAddress)) return {{}, err};
    if (auto err = boolean(o, "was_on", d.WasOn)) return {{}, err};
    if (auto err = boolean(o, "guarded", d.Guarded)) return {{}, err};
    if (v1) {
      // Version 1 did not say; a device off at the start that the guard switched off came with the guard.
      d.Added = d.Guarded && !d.WasOn;
    } else {
      if (auto err = boolean(o, "added", d.Added)) return {{}, err};
      if (auto err = boolean(o, "pending", d.Pending)) return {{}, err};
    }
    j.Devices.push_back(std::move(d));
  }
  return {std::move(j), {}};
}

vrelkit::Error WriteSessionJournal(const std::string& path, const SessionJournal& j) {
  // Must precede the timestamp, because writing gives the file a new modification time.
  if (auto err = vrelkit::WriteFileAtomic(path, EncodeSessionJournal(j), 0600)) return err;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(j.PowerOff.time_since_epoch()).count();
  // Splits into whole seconds and the rest: 1700000000500000000 ns gives 1700000000 s and
  // 500000000 ns.
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {t, t};
  // Only a help for a journal that is later damaged; the content is what counts.
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

JournalOnDisk ReadSessionJournal(const std::string& path) {
  JournalOnDisk out;
  struct stat st {};
  // `lstat` looks at a symbolic link itself, which the regular-file check below then refuses.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file means no journal. Another failure, such as a denied folder, is reported
    // as present with an error, so it cannot pass for "no session".
    if (errno == ENOENT) return out;
    out.present = true;
    out.err = vrelkit::SysError("stat", path, errno);
    return out;
  }
  out.present = true;
  out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Tested before opening, as reading a FIFO, for example, could block.
  if (!S_ISREG(st.st_mode)) {
    out.err = bad(fmt::format("{} is not a regular file", path));
    return out;
  }
  auto [bytes, err] = vrelkit::ReadFile(path, kMaxJournalBytes);
  if (err) {
    out.err = err;
    return out;
  }
  // The mark EndSessionJournal leaves when it cannot remove the file. It must be tested before
  // decoding, which would call it invalid JSON.
  if (bytes.empty()) {
    out.ended = true;
    return out;
  }
  auto decoded = DecodeSessionJournal(bytes);
  if (decoded.err) {
    out.err = decoded.err;
    return out;
  }
  out.journal = std::move(decoded.value);
  // The journal's own `PowerOff` now gives the moment; `modified` stays set only when the content
  // could not supply it.
  out.modified.reset();
  return out;
}

vrelkit::Error RemoveSessionJournal(const std::string& path) {
  // A file already gone counts as removed, so a journal can be ended twice.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return vrelkit::SysError("remove", path, errno);
  return {};
}

// `removeErr` stays set even when emptying succeeds; `emptied` tells whether that second way
// worked.
EndedJournal EndSessionJournal(const std::string& path) {
  EndedJournal out;
  out.removeErr = RemoveSessionJournal(path);
  if (!out.removeErr) return out;
  // A folder that refuses the removal (read-only) still lets the file itself be written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.emptyErr = vrelkit::SysError("empty", path, errno);
    return out;
  }
  // Without the sync a power cut could bring the old content back, and the ended session would be
  // read as a live one. If it fails, `emptied` stays false.
  if (::fsync(fd) != 0) out.emptyErr = vrelkit::SysError("sync", path, errno);
  ::close(fd);
  out.emptied = !out.emptyErr;
  return out;
}

}  // namespace quelvar::dudevazar
