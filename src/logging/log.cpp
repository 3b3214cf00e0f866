/*
 * Formats log lines as coloured text or JSON and installs the process's default spdlog logger.
 * SetupLog picks stderr or a file and gives that sink a LineFormatter. LogWith parks the caller's
 * fields in a thread-local, and the formatter picks them up while the same call is still running.
 * Lines logged through spdlog directly take the same path without fields. SetLogLevel changes the
 * current default logger, so a level set before SetupLog is lost when that installs a new one.
 */
#include "logging/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <span>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <vrelkit/json_writer.hpp>

#include "logging/rotating_file_sink.hpp"

namespace quelvar::logging {
namespace {

// The fields of the line being logged on this thread. Loggers are synchronous, so the formatter runs on
// the logging thread while LogWith holds this.
thread_local std::span<const LogField> tlsFields;

// The span points into the caller's list, so the destructor must clear it, also when logging
// throws; otherwise the next plain line on this thread would read dead fields. It resets to empty,
// not to an earlier value, so scopes must not nest.
struct FieldScope {
  explicit FieldScope(std::span<const LogField> f) { tlsFields = f; }
  ~FieldScope() { tlsFields = {}; }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;
};

struct LevelStyle {
  const char* name;   // JSON
  const char* tag;    // text
  const char* color;  // text
};

// Critical lands in the default branch and prints as "fatal", which matches ParseLogLevel mapping
// "fatal" and "panic" to critical.
LevelStyle styleOf(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return {"trace", "TRAC", "37"};
    case spdlog::level::debug: return {"debug", "DEBU", "37"};
    case spdlog::level::info: return {"info", "INFO", "36"};
    case spdlog::level::warn: return {"warning", "WARN", "33"};
    case spdlog::level::err: return {"error", "ERRO", "31"};
    default: return {"fatal", "FATA", "31"};
  }
}

// Local time with up to three fractional digits, trailing zeros dropped; `sep` between date and time.
void appendTime(std::string& out, std::chrono::system_clock::time_point tp, char sep) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  // The cast truncates towards zero: -250 ms becomes 0, is moved to -1 s here and leaves ms = 750,
  // so the fraction is never negative.
  if (secs > tp) secs -= seconds(1);  // times before the epoch round towards the past
  auto ms = duration_cast<milliseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    // The zero padding keeps the place value: 5 ms gives ".005" and 120 ms gives ".12". The loop
    // ends because ms != 0 leaves a non-zero digit.
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
}

// Drops a single newline, since format adds the one that ends the line.
std::string_view trimNewline(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return msg;
}

// Fields by key, sorted, the last of equal keys winning.
std::map<std::string_view, std::string_view> sortedFields() {
  // Keys and values are views into the caller's fields, so the map must not outlive the LogWith
  // call.
  std::map<std::string_view, std::string_view> m;
  for (const auto& f : tlsFields) m[f.key] = f.value;
  return m;
}

bool plainValue(std::string_view v) {
  // An empty value is quoted, so that it shows as key="" and not as a bare key=.
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '/' ||
           c == '@' || c == '^' || c == '+';
  });
}

void appendQuoted(std::string& out, std::string_view v) {
  out += '"';
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters become escapes such as \x1b, so a value cannot break the line or send
        // terminal codes. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The syslog priority the journal reads from a line's "<N>" prefix.
int syslogPriority(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    // Syslog has no priority below debug, so trace shares 7.
    case spdlog::level::debug: return 7;
    case spdlog::level::info: return 6;
    case spdlog::level::warn: return 4;
    case spdlog::level::err: return 3;
    default: return 2;
  }
}

// Holds only its two flags; the fields come from the thread-local. It must therefore run on the
// thread that called LogWith: behind an asynchronous logger it would find no fields.
class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter(bool json, bool priorityPrefix) : json_(json), priorityPrefix_(priorityPrefix) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    line.reserve(128);
    std::string_view text = trimNewline(std::string_view(msg.payload.data(), msg.payload.size()));
    LevelStyle st = styleOf(msg.level);
    // The prefix has to be the first thing on the line, ahead of the colour code, or the journal
    // does not recognise it.
    if (priorityPrefix_) fmt::format_to(std::back_inserter(line), "<{}>", syslogPriority(msg.level));
    if (json_) {
      formatJson(line, msg, text, st);
    } else {
      formatText(line, msg, text, st);
    }
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }

  // spdlog clones a formatter when it needs one for another sink, so a new setting has to be
  // passed on here too.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(json_, priorityPrefix_);
  }

 private:
  static void formatText(std::string& out, const spdlog::details::log_msg& msg, std::string_view text,
                         const LevelStyle& st) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[", st.color, st.tag);
    appendTime(out, msg.time, 'T');
    out += "] ";
    out += text;
    // Pad to 44 characters, counted as code points.
    std::size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is two bytes but
    // one character. A longer message is not cut, it just gets no padding.
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (chars < 44) out.append(44 - chars, ' ');
    out += ' ';
    for (const auto& [k, v] : sortedFields()) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", st.color, k);
      if (plainValue(v)) {
        out += v;
      } else {
        appendQuoted(out, v);
      }
    }
  }

  static void formatJson(std::string& out, const spdlog::details::log_msg& msg, std::string_view text,
                         const LevelStyle& st) {
    std::string time;
    appendTime(time, msg.time, ' ');
    // The keys are owned strings because a prefixed key is built on the spot; the values stay
    // views, so `time` has to live until the object is written.
    std::map<std::string, std::string_view> keys;
    for (const auto& [k, v] : sortedFields()) {
      // A field may not hide the line's own keys.
      bool reserved = k == "time" || k == "level" || k == "msg";
      // A field "msg" is written as "fields.msg", which leaves "msg" to the message itself.
      keys[reserved ? "fields." + std::string(k) : std::string(k)] = v;
    }
    keys["time"] = time;
    keys["level"] = st.name;
    keys["msg"] = text;
    out += '{';
    bool first = true;
    for (const auto& [k, v] : keys) {
      if (!first) out += ',';
      first = false;
      vrelkit::AppendJsonString(out, k);
      out += ':';
      vrelkit::AppendJsonString(out, v);
    }
    out += '}';
  }

  bool json_;
  bool priorityPrefix_;
};

}  // namespace

void LogWith(spdlog::level::level_enum level, std::string_view msg, std::initializer_list<LogField> fields) {
  auto* logger = spdlog::default_logger_raw();
  // Checked first, so a line below the level costs neither the field scope nor any formatting.
  if (!logger->should_log(level)) return;
  FieldScope scope(std::span<const LogField>(fields.begin(), fields.size()));
  // Passed as a string view, the message is not taken as a format string: braces in it are printed
  // as they are.
  logger->log(level, spdlog::string_view_t(msg.data(), msg.size()));
}

// Case does not matter, but blanks are not trimmed: "Warn" is found, " warn" and "" give nullopt.
std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n == "panic" || n == "fatal") return spdlog::level::critical;
  if (n == "error") return spdlog::level::err;
  if (n == "warn" || n == "warning") return spdlog::level::warn;
  if (n == "info") return spdlog::level::info;
  if (n == "debug") return spdlog::level::debug;
  if (n == "trace") return spdlog::level::trace;
  return std::nullopt;
}

void SetLogLevel(std::string_view name) {
  // An unknown name falls back to debug, so a mistyped level shows more lines, not fewer.
  spdlog::default_logger_raw()->set_level(ParseLogLevel(name).value_or(spdlog::level::debug));
}

std::unique_ptr<spdlog::formatter> NewLogFormatter(bool json, bool priorityPrefix) {
  return std::make_unique<LineFormatter>(json, priorityPrefix);
}

// systemd sets JOURNAL_STREAM to the device and inode of the journal's stream. Child processes
// inherit the variable even when their stderr is redirected, so it counts only if fstat on stderr
// gives the same pair.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char extra = 0;
  // The %c catches trailing text: "8:1234" converts two items and passes, "8:1234x" converts three
  // and is refused.
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void SetupLog(const std::string& logFile, const std::string& logLevel, const std::string& logFormat) {
  spdlog::sink_ptr sink;
  if (logFile.empty()) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Any format other than "json" means text. The priority prefix is used only when the journal
    // reads stderr; elsewhere it would show up as part of the line.
    sink->set_formatter(NewLogFormatter(logFormat == "json", StderrIsJournal()));
  } else {
    auto file = std::make_shared<RotatingFileSink>(logFile);
    file->set_formatter(NewLogFormatter(logFormat == "json"));
    file->Open();  // a file that cannot be used is reported now, not at the first line
    sink = std::move(file);
  }
  auto logger = std::make_shared<spdlog::logger>("quelvar", std::move(sink));
  logger->set_level(ParseLogLevel(logLevel).value_or(spdlog::level::debug));
  // Trace is the lowest level, so the sink is flushed after each line the logger writes.
  logger->flush_on(spdlog::level::trace);
  // LogWith and SetLogLevel use the default logger through a raw pointer, so this swap must happen
  // before other threads start to log.
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace quelvar::logging
