#include "logging/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#include <vrelkit/files.hpp>

namespace quelvar::logging {
namespace fs = std::filesystem;
namespace {

// "app.log" -> {"app", ".log"}; the extension is the last dot of the file name and what follows.
std::pair<std::string, std::string> splitExt(const fs::path& p) {
  return {p.stem().string(), p.extension().string()};
}

// Length of "2006-01-02T15-04-05.000".
constexpr std::size_t kStampLen = 23;

bool isStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLen; ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, std::size_t maxBytes, std::size_t maxBackups, Clock now,
                                   int fallbackFd)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      maxBackups_(maxBackups),
      now_(std::move(now)),
      fallbackFd_(fallbackFd) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::Open() {
  std::lock_guard lock(mutex_);
  if (fellBack_ || fd_ >= 0) return;
  if (auto err = openLocked(0)) fallBackLocked(err);
}

bool RotatingFileSink::FellBack() {
  std::lock_guard lock(mutex_);
  return fellBack_;
}

std::string RotatingFileSink::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  fs::path p(path);
  auto [stem, ext] = splitExt(p);
  std::string name = fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ext);
  return (p.parent_path() / name).string();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!fellBack_) {
    vrelkit::Error err;
    if (fd_ < 0) err = openLocked(line.size());
    if (!err && size_ > 0 && size_ + line.size() > maxBytes_) err = rotateLocked();
    if (!err) err = writeLocked(line);
    if (!err) return;
    fallBackLocked(err);
  }
  // Nowhere is left to report a failure of the fallback itself.
  (void)vrelkit::WriteAll(fallbackFd_, std::string_view(line.data(), line.size()));
}

vrelkit::Error RotatingFileSink::writeLocked(const spdlog::memory_buf_t& line) {
  if (!vrelkit::WriteAll(fd_, std::string_view(line.data(), line.size()))) return vrelkit::SysError("write", path_, errno);
  size_ += line.size();
  return {};
}

vrelkit::Error RotatingFileSink::openLocked(std::size_t nextWrite) {
  fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);  // a failure shows in the open below
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // Never opened: a device may act on an open, a FIFO without a reader blocks it, and a rotation
    // would rename the device node.
    if (!S_ISREG(st.st_mode)) return vrelkit::Error::Format("{} is not a regular file", path_);
    if (st.st_size > 0 && static_cast<std::size_t>(st.st_size) + nextWrite > maxBytes_) {
      return rotateLocked();  // renames the full file and opens a fresh one
    }
  } else if (errno != ENOENT) {
    return vrelkit::SysError("stat", path_, errno);
  }
  return openFileLocked(0);
}

// Opens path_ for appending. O_NONBLOCK keeps the open from blocking on a FIFO put there since the
// stat; fstat then refuses anything but a regular file.
vrelkit::Error RotatingFileSink::openFileLocked(int flags) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return vrelkit::SysError("open", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return vrelkit::Error::Format("{} is not a regular file", path_);
  }
  fd_ = fd;
  size_ = static_cast<std::size_t>(st.st_size);
  return {};
}

vrelkit::Error RotatingFileSink::rotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (::rename(path_.c_str(), BackupName(path_, now_()).c_str()) != 0 && errno != ENOENT) {
    return vrelkit::SysError("rename", path_, errno);
  }
  if (auto err = openFileLocked(O_TRUNC)) return err;
  removeOldBackupsLocked();
  return {};
}

void RotatingFileSink::fallBackLocked(const vrelkit::Error& err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  fellBack_ = true;
  std::string text = std::string(kFallbackLine) + err.Text();
  spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::err,
                               spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  (void)vrelkit::WriteAll(fallbackFd_, std::string_view(line.data(), line.size()));
}

void RotatingFileSink::removeOldBackupsLocked() {
  fs::path p(path_);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  auto [stem, ext] = splitExt(p);
  std::string prefix = stem + "-";
  std::vector<std::string> stamps;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kStampLen + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string stamp = name.substr(prefix.size(), kStampLen);
    if (isStamp(stamp)) stamps.push_back(name);
  }
  if (stamps.size() <= maxBackups_) return;
  // The stamp has fixed width and runs from years to milliseconds, so names sort by time.
  std::sort(stamps.begin(), stamps.end(), std::greater<>());
  for (std::size_t i = maxBackups_; i < stamps.size(); ++i) fs::remove(dir / stamps[i], ec);
}

}  // namespace quelvar::logging
