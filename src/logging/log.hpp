// The process-wide logger.
//
// Every component logs through spdlog's default logger; `SetupLog` installs it with one of the two line
// forms and, when a file is given, the size-rotating file writer. Lines look like this:
//
//   text:  \e[36mINFO\e[0m[2021-03-04T10:20:30.456] Connected                                     \e[36merror\e[0m=x
//   json:  {"error":"x","level":"info","msg":"Connected","time":"2021-03-04 10:20:30.456"}
//
// Colour escapes are always written in the text form. Times are local, with up to three fractional
// digits and trailing zeros dropped. Fields are attached with `LogWith`:
//
//   logging::LogWith(spdlog::level::err, "Error when reporting switch state", {{"error", err.Text()}});
//
// Levels: spdlog's critical is our "fatal" (and also stands for "panic", which nothing here logs);
// warn is "warning" in JSON lines and WARN in text lines.
//
// Thread-safety: `SetupLog` replaces the default logger and is meant for start-up; `SetLogLevel` and
// `LogWith` may be called from any thread (the level is an atomic inside spdlog).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace quelvar::logging {

struct LogField {
  std::string_view key;
  std::string value;
};

// Logs `msg` through the default logger with the fields attached to this one line.
void LogWith(spdlog::level::level_enum level, std::string_view msg, std::initializer_list<LogField> fields);

// "panic", "fatal", "error", "warn"/"warning", "info", "debug", "trace", in any case. Nothing otherwise.
std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view name);

// Sets the default logger's level by name; an unknown name selects debug. Safe at any time.
void SetLogLevel(std::string_view name);

// The line formatter: JSON lines when `json`, text lines otherwise; with `priorityPrefix` each line
// starts with its syslog priority ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug and trace, "<2>"
// fatal), which the journal reads and strips. Tests attach it to their own sinks.
std::unique_ptr<spdlog::formatter> NewLogFormatter(bool json, bool priorityPrefix = false);

// Whether standard error is the journal's stream: JOURNAL_STREAM ("device:inode") names it.
bool StderrIsJournal();

// Installs the default logger: format "json" gives JSON lines, anything else text lines; the level by
// name with the debug fallback; the standard error stream when `logFile` is empty (with the priority
// prefixes when it is the journal's stream), otherwise a file
// rotated at 5 MB with 2 backups. A log file that cannot be opened (a directory, a device, an
// unwritable path) gives one error line on standard error naming the path and the reason, and the log
// goes on there (see `RotatingFileSink`).
void SetupLog(const std::string& logFile, const std::string& logLevel, const std::string& logFormat);

}  // namespace quelvar::logging
