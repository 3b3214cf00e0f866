/*
 * Converts outbox entries to and from a text with one JSON document a line, and reads and writes
 * the file that holds it. Reading goes from `ReadOutboxFile` through `DecodeOutbox` to `entry`,
 * which checks one report line. The first error ends decoding and discards the entries read so
 * far. Parsing is done without exceptions, so malformed JSON comes back as an ordinary error with
 * its line number.
 */
#include "dudevazar/outbox_file.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vrelkit/files.hpp>

namespace quelvar::dudevazar {
namespace {

using nlohmann::json;
using vrelkit::Error;

Error bad(size_t line, std::string_view what) { return Error::Format("outbox: line {}: {}", line, what); }

int64_t toNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The clock's own tick may be coarser than a nanosecond, hence the explicit cast, which cuts off
// what does not fit.
std::chrono::system_clock::time_point fromNs(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// A time in Unix nanoseconds after 1970; a whole-looking float ("1.0") is not one.
Error readTime(const json& v, size_t line, const char* key, std::chrono::system_clock::time_point& out) {
  if (!v.is_number_integer()) return bad(line, fmt::format("\"{}\" is not an integer", key));
  // The unsigned check must come first: 9223372036854775808 is one above the largest `int64_t` and
  // would turn negative in the conversion. Zero and negative values are rejected as well.
  if ((v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) || v.get<int64_t>() <= 0) {
    return bad(line, fmt::format("\"{}\" is not a time after 1970", key));
  }
  out = fromNs(v.get<int64_t>());
  return {};
}

Error entry(std::string_view text, size_t line, OutboxEntry& out) {
  const json o = json::parse(text.begin(), text.end(), nullptr, false);
  if (o.is_discarded()) return bad(line, "not valid JSON");
  if (!o.is_object()) return bad(line, "not an object");
  static constexpr std::string_view kKeys[] = {"stamp_ns", "kept_ns", "sensor", "body"};
  // Unknown keys are looked for before missing ones, so a misspelt key is reported by its own
  // name. The name is cut to 64 bytes to keep the error short.
  for (const auto& [k, v] : o.items()) {
    bool known = false;
    for (auto key : kKeys) known = known || k == key;
    if (!known) return bad(line, fmt::format("unknown key \"{}\"", k.size() > 64 ? k.substr(0, 64) : k));
  }
  for (auto key : kKeys) {
    if (!o.contains(key)) return bad(line, fmt::format("no \"{}\"", key));
  }
  if (auto err = readTime(o.at("stamp_ns"), line, "stamp_ns", out.Stamp)) return err;
  if (auto err = readTime(o.at("kept_ns"), line, "kept_ns", out.Kept)) return err;
  const json& sensor = o.at("sensor");
  // Only the type and the upper range are checked; zero and negative numbers pass.
  if (!sensor.is_number_integer() || (sensor.is_number_unsigned() && sensor.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return bad(line, "\"sensor\" is not an integer");
  }
  out.SensorID = sensor.get<int64_t>();
  const json& body = o.at("body");
  if (!body.is_string()) return bad(line, "\"body\" is not a string");
  out.Body = body.get<std::string>();
  // What is posted must at least be a message of the company's kind.
  const json message = json::parse(out.Body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return bad(line, "\"body\" is not a JSON object");
  return {};
}

}  // namespace

// Dumping the body as a JSON string escapes its quotes and line breaks, so a body containing a
// line break still takes up one line of the file. The decoder relies on this when it splits the
// text.
vrelkit::Result<std::string> EncodeOutboxLine(const OutboxEntry& e) {
  std::string body;
  try {
    body = json(e.Body).dump();  // strict: invalid UTF-8 throws instead of being replaced
  } catch (const json::exception&) {
    return {{}, Error("outbox: the message is not valid UTF-8")};
  }
  return {fmt::format(R"({{"stamp_ns":{},"kept_ns":{},"sensor":{},"body":{}}})"
                      "\n",
                      toNs(e.Stamp), toNs(e.Kept), e.SensorID, body),
          {}};
}

std::string EncodeOutbox(const std::vector<OutboxEntry>& entries) {
  std::string out(kOutboxHeader);
  for (const auto& e : entries) {
    if (auto line = EncodeOutboxLine(e); !line.err) out += line.value;
  }
  return out;
}

vrelkit::Result<std::vector<OutboxEntry>> DecodeOutbox(std::string_view text) {
  vrelkit::Result<std::vector<OutboxEntry>> r;
  // The loop below depends on this check: with a final line break, `find` succeeds each time.
  // Without one, `end + 1` would wrap to 0 and the loop would start over.
  if (text.empty() || text.back() != '\n') {
    r.err = Error("outbox: the text does not end with a line break");
    return r;
  }
  size_t line = 1;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string_view current = text.substr(at, end - at);
    at = end + 1;
    if (line == 1) {
      const json header = json::parse(current.begin(), current.end(), nullptr, false);
      // Compares parsed values, so spacing in the header does not matter, while an extra key or
      // another version is an error.
      if (header != json{{"outbox_version", 1}}) {
        r.err = Error("outbox: the first line is not {\"outbox_version\":1}");
        return r;
      }
    } else {
      OutboxEntry e;
      if ((r.err = entry(current, line, e))) {
        r.value.clear();
        return r;
      }
      r.value.push_back(std::move(e));
    }
    ++line;
  }
  return r;
}

vrelkit::Error WriteOutboxFile(const std::string& path, std::string_view text) {
  return vrelkit::WriteFileAtomic(path, text, 0600);
}

OutboxOnDisk ReadOutboxFile(const std::string& path, std::size_t maxBytes) {
  OutboxOnDisk out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is the normal empty outbox: `present` stays false and there is no error.
    // Other failures set `present`, which makes the outbox try to set the path aside.
    if (errno == ENOENT) return out;
    out.present = true;
    out.err = vrelkit::SysError("stat", path, errno);
    return out;
  }
  out.present = true;
  // Not through a link: a link here was put by someone else, and could lead anywhere.
  if (!S_ISREG(st.st_mode)) {
    out.err = Error::Format("outbox: {} is not a regular file", path);
    return out;
  }
  auto [bytes, err] = vrelkit::ReadFile(path, maxBytes);
  if (err) {
    out.err = err;
    return out;
  }
  auto decoded = DecodeOutbox(bytes);
  out.err = decoded.err;
  out.entries = std::move(decoded.value);
  return out;
}

}  // namespace quelvar::dudevazar
