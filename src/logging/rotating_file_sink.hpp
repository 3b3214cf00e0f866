// RotatingFileSink: an spdlog sink writing to one file that is rotated by size.
//
// When a line would grow the file beyond the limit (5 MB), the file is renamed with the UTC time of the
// rotation inserted before its extension, app.log -> app-2021-03-04T10-20-30.456.log, and a fresh file
// is started. Only the newest backups (2) are kept; older ones are deleted at once. A file that already
// exists at start is appended to. Lines are written straight to the file descriptor, so nothing is lost
// in a buffer when the process is killed.
//
// The log file must be a regular file (or not exist yet; its folder is created). When it cannot be
// used, at the first open, at a rotation or at a write, the sink writes one error line naming the path
// and the reason to standard error and sends every later line there too: a service whose log file is
// a directory, a device or an unwritable path goes on logging rather than going silent. A device or a
// FIFO is never opened, so a log path on /dev/watchdog or a FIFO without a reader does no harm.
//
// Thread-safety: as every spdlog *_mt sink, safe from any thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <vrelkit/error.hpp>

namespace quelvar::logging {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kMaxBytes = 5 * 1024 * 1024;
  static constexpr std::size_t kMaxBackups = 2;
  // The error line written when the file fails, directly followed by the error text.
  static constexpr std::string_view kFallbackLine = "Can't use log file, logging to standard error. Error:";

  // `fallbackFd` is standard error; tests give another descriptor, which the sink does not own.
  explicit RotatingFileSink(std::string path, std::size_t maxBytes = kMaxBytes,
                            std::size_t maxBackups = kMaxBackups, Clock now = std::chrono::system_clock::now,
                            int fallbackFd = STDERR_FILENO);
  ~RotatingFileSink() override;

  // Opens the file now rather than at the first line, so a path that cannot be used is reported at
  // once. Call it after the formatter is set: the error line is formatted like every other line.
  void Open();
  // True once the lines go to the fallback instead of the file.
  bool FellBack();

  // The backup name of `path` for a rotation at `t`.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  vrelkit::Error openLocked(std::size_t nextWrite);
  vrelkit::Error openFileLocked(int flags);
  vrelkit::Error rotateLocked();
  vrelkit::Error writeLocked(const spdlog::memory_buf_t& line);
  void removeOldBackupsLocked();
  void fallBackLocked(const vrelkit::Error& err);

  const std::string path_;
  const std::size_t maxBytes_;
  const std::size_t maxBackups_;
  const Clock now_;
  const int fallbackFd_;
  int fd_ = -1;
  std::size_t size_ = 0;
  bool fellBack_ = false;
};

}  // namespace quelvar::logging
