// RotatingFileSink: an spdlog sink writing to one file that is rotated by size.
//
// When a line would grow the file beyond the limit (5 MB), the file is renamed with the UTC time of the
// rotation inserted before its extension, app.log -> app-2021-03-04T10-20-30.456.log, and a fresh file
// is started. Only the newest backups (2) are kept; older ones are deleted at once. A file that already
// exists at start is appended to. Lines are written straight to the file descriptor, so nothing is lost
// in a buffer when the process is killed.
//
// Thread-safety: as every spdlog *_mt sink, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace quelvar::utils {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t kMaxBytes = 5 * 1024 * 1024;
  static constexpr std::size_t kMaxBackups = 2;

  explicit RotatingFileSink(std::string path, std::size_t maxBytes = kMaxBytes,
                            std::size_t maxBackups = kMaxBackups, Clock now = std::chrono::system_clock::now);
  ~RotatingFileSink() override;

  // The backup name of `path` for a rotation at `t`.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void openLocked(std::size_t nextWrite);
  void rotateLocked();
  void removeOldBackupsLocked();

  const std::string path_;
  const std::size_t maxBytes_;
  const std::size_t maxBackups_;
  const Clock now_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

}  // namespace quelvar::utils
