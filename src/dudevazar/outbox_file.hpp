// The outbox file: the reports for the flexibility company that could not be sent yet, kept in data/
// across a restart (see outbox.hpp for when they are kept and sent).
//
// One JSON document a line. The first line names the file and its version; each further line is one
// report, in the order of the reports' own time stamps:
//
//   {"outbox_version":1}
//   {"stamp_ns":1630494000000000000,"kept_ns":1630497605000000000,"sensor":860,"body":"{\"Unit\":\"kWh\",...}"}
//
// "body" is the message exactly as it is posted, written as a JSON string so that its bytes come back
// unchanged; "stamp_ns" is the message's own time stamp and "kept_ns" the moment it was kept, both in
// Unix nanoseconds; "sensor" is its SensorId. The keys are written in that order.
//
// The file is outside input (a disk, a person with a shell): decoding is strict. The header line must
// be exactly the one above in content, every report line must have the four keys with their kinds and
// no other, the times must be after 1970, the body must be a JSON object, and the text must end with a
// line break; anything else is an error that says what was wrong, and no report of such a file is
// taken. Writes go through WriteFileAtomic (temporary file, fsync, rename, folder fsync, mode 0600), so
// a crash leaves the old file or the new one, never a torn one.
//
// Thread-safety: plain values and functions; the outbox serialises writes of its path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vrelkit/error.hpp>

namespace quelvar::dudevazar {

struct OutboxEntry {
  std::chrono::system_clock::time_point Stamp;  // the message's own "TimeStamp"
  std::chrono::system_clock::time_point Kept;   // when it was kept
  int64_t SensorID = 0;
  std::string Body;  // the bytes that are posted

  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// The file's first line, line break included.
inline constexpr std::string_view kOutboxHeader = "{\"outbox_version\":1}\n";

// One report's line, line break included. Fails only for a body that is not valid UTF-8, which a JSON
// string cannot carry unchanged.
vrelkit::Result<std::string> EncodeOutboxLine(const OutboxEntry& e);
// The header and the lines of `entries`, in their order; an entry that cannot be encoded is left out.
std::string EncodeOutbox(const std::vector<OutboxEntry>& entries);
// The entries of a file's text, in the file's order.
vrelkit::Result<std::vector<OutboxEntry>> DecodeOutbox(std::string_view text);

// Writes `text` to `path` atomically with mode 0600.
vrelkit::Error WriteOutboxFile(const std::string& path, std::string_view text);

// What is found at the outbox's path.
struct OutboxOnDisk {
  bool present = false;               // something is there
  std::vector<OutboxEntry> entries;   // what it holds, when it could be read and decoded
  vrelkit::Error err;                 // why it could not be read or decoded
};
// Reads and decodes the outbox file: only a regular file (not followed through a symbolic link) of
// at most `maxBytes`.
OutboxOnDisk ReadOutboxFile(const std::string& path, std::size_t maxBytes);

}  // namespace quelvar::dudevazar
