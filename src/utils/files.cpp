/*
 * Reads, copies and replaces files with plain POSIX calls. Descriptors are held in an Fd, so an
 * early return closes them, and SysError turns the errno of a failed call into an error text.
 * CopyFile writes straight into the destination, while WriteFileAtomic fills a temporary file and
 * renames it over the target.
 */
#include "utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quelvar::utils {
namespace {

// Closes on scope exit; errors of close are of no use to the callers here.
struct Fd {
  // Below zero means nothing to close. A copy of an Fd would close the same descriptor twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked: if 4096 of 65536 go out, the loop goes on with 61440. On
// false, errno still holds the reason for SysError.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

vrelkit::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return vrelkit::Error::Format("{} {}: {}", op, path, reason);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // Other failures, such as a folder that may not be searched, count as existing, since the file
  // may be there. A dangling link gives ENOENT and so false.
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

vrelkit::Error CopyFile(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return SysError("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return vrelkit::Error::Format("{} is not a regular file", src);
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return SysError("open", src, errno);
  Fd out{::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return SysError("open", dst, errno);
  // An existing destination keeps its mode through O_CREAT; the copy may hold credentials.
  if (::fchmod(out.fd, 0600) != 0) return SysError("chmod", dst, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    if (n == 0) return {};
    if (!writeAll(out.fd, buf, static_cast<std::size_t>(n))) return SysError("write", dst, errno);
  }
}

vrelkit::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // Placed in the target's own folder, because rename works only within one file system.
  // "conf/a.json" gives "conf/.a.json.tmp-XXXXXX", and mkstemp writes the final name over the X's.
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) return SysError("create temporary file for", path, errno);
  auto fail = [&](std::string_view op, const std::string& what) {
    // Saved first, since unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError(op, what, err);
  };
  if (::fchmod(f.fd, mode) != 0) return fail("chmod", tmp);
  if (!writeAll(f.fd, data.data(), data.size())) return fail("write", tmp);
  // Without this, a crash after the rename could leave the new name on an empty file.
  if (::fsync(f.fd) != 0) return fail("sync", tmp);
  int fd = f.fd;
  // The Fd gives up the descriptor, so that the result of close can be checked and it is not
  // closed twice.
  f.fd = -1;
  if (::close(fd) != 0) return fail("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
  // The rename itself is durable only once the folder is synced; the data already is.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

// Reads until read gives 0 instead of asking stat for the size, so files that report size 0, as
// under /proc, are read too.
vrelkit::Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return {{}, SysError("open", path, errno)};
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, SysError("read", path, errno)};
    }
    if (n == 0) return {std::move(out), {}};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quelvar::utils
