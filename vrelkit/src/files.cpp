#include <vrelkit/files.hpp>

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vrelkit {
namespace {

// Closes on scope exit; errors of close are of no use to the callers here.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error notRegular(std::string_view path) { return Error::Format("{} is not a regular file", path); }

Error tooLarge(std::string_view path, std::size_t maxBytes) {
  return Error::Format("{} is larger than {} bytes", path, maxBytes);
}

// Moves `tmp` to `path` unless something, even a dangling symbolic link, is already there. A file
// system without the no-replace rename gets a hard link, which refuses an existing name the same way.
int renameNoReplace(const char* tmp, const char* path) {
  if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(tmp, path) != 0) return -1;
  ::unlink(tmp);
  return 0;
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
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

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::Format("{} {}: {}", op, path, reason);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  // The metadata first: opening a device can have effects of its own, and a FIFO would block.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, SysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, notRegular(path)};
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return {{}, tooLarge(path, maxBytes)};
  // The path may have been swapped since: O_NONBLOCK keeps a FIFO from blocking, fstat checks again.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return {{}, SysError("open", path, errno)};
  if (::fstat(f.fd, &st) != 0) return {{}, SysError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, notRegular(path)};
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, SysError("read", path, errno)};
    }
    if (n == 0) return {std::move(out), {}};
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return {{}, tooLarge(path, maxBytes)};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, IfExists ifExists) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // mkstemp creates with O_CREAT|O_EXCL: a fresh file of its own, never something behind a link.
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) return SysError("create temporary file for", path, errno);
  auto fail = [&](std::string_view op, const std::string& what) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError(op, what, err);
  };
  if (::fchmod(f.fd, mode) != 0) return fail("chmod", tmp);
  if (!WriteAll(f.fd, data)) return fail("write", tmp);
  if (::fsync(f.fd) != 0) return fail("sync", tmp);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail("close", tmp);
  if (ifExists == IfExists::Replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", path);
  } else if (renameNoReplace(tmp.c_str(), path.c_str()) != 0) {
    return fail("create", path);
  }
  // The new name is durable only once the folder is synced; the data already is.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code typeErr;
    if (!it->is_regular_file(typeErr) || it->is_symlink(typeErr)) continue;
    if (fs::remove(it->path(), typeErr)) ++removed;
  }
  return removed;
}

Error CopyFile(const std::string& src, const std::string& dst) {
  auto bytes = ReadFile(src);
  if (bytes.err) return bytes.err;
  return WriteFileAtomic(dst, bytes.value, 0600, IfExists::Fail);
}

}  // namespace vrelkit
