// File helpers of the app shell.
//
// Error texts follow the form "<operation> <path>: <reason>", e.g. "stat data/config.json: no such
// file or directory", so a log line says what was tried on which file.
//
// Files that are read whole are small records (the configuration, the hub's site ID): a reader takes
// only a regular file, and only up to a size, so that a path leading to /dev/zero, a FIFO or a huge
// file is refused at once instead of filling the memory or blocking for ever. Nothing here opens a
// device: what is not a regular file is refused from its metadata.
//
// Files are written through a temporary file in the same folder that is flushed to disk and renamed
// into place, so a power cut leaves the old content or the new one, never a truncated file, and the
// final name is never written through (a symbolic link there is replaced or, for a new file, refused).
//
// Thread-safety: plain functions; concurrent writers of one path must be serialised by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <vrelkit/error.hpp>

namespace vrelkit {

// The largest file `ReadFile` takes unless told otherwise: 1 MB.
inline constexpr std::size_t kMaxReadBytes = 1024 * 1024;

// True when something that is not a directory exists at `path`; false when nothing is there. When the
// path cannot be examined for another reason (e.g. permissions) it is taken to exist, so that no caller
// copies over a file it merely cannot see. A symbolic link counts as what it points to, so a dangling
// one gives false.
bool FileExists(const std::string& path);

// Reads the whole of the regular file at `path` (a symbolic link is followed). Anything else gives
// "<path> is not a regular file", a file of more than `maxBytes` "<path> is larger than <maxBytes>
// bytes"; neither is opened past its metadata, or read beyond the limit.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

// What `WriteFileAtomic` does when something already exists at the path.
enum class IfExists {
  Replace,  // the old file (or a symbolic link itself, never its target) is replaced in one step
  Fail,     // nothing is written: "create <path>: file exists", also for a dangling symbolic link
};

// Writes exactly `data` to `path` through a temporary file, flushed to disk and then moved to `path`,
// so a crash leaves either the old or the new content, never a torn file. The file gets `mode`. On
// failure the old file is untouched and no temporary file remains.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                               IfExists ifExists = IfExists::Replace);

// Removes the temporary files that a WriteFileAtomic of `path` killed part-way left beside it
// (".<name>.tmp-" and six characters, regular files only) and returns how many; failures are skipped.
int RemoveStaleTemporaries(const std::string& path);

// Copies the regular file `src` (read as `ReadFile` does, so at most 1 MB) to the new file `dst` with
// mode 0600, as the copy may hold credentials. `dst` must not exist: the copy never replaces anything
// and never writes through a symbolic link.
Error CopyFile(const std::string& src, const std::string& dst);

// Writes all of `data` to `fd`, retrying short and interrupted writes; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// "<op> <path>: <reason of errno>", the reason in lower case.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace vrelkit
