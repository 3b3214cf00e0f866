// File helpers of the app shell.
//
// Error texts follow the form "<operation> <path>: <reason>", e.g. "open data/config.json: no such
// file or directory", so a log line says what was tried on which file.
//
// Thread-safety: plain functions; concurrent writers of one path must be serialised by the caller.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include <vrelkit/error.hpp>

namespace quelvar::utils {

// True when something that is not a directory exists at `path`; false when nothing is there. When the
// path cannot be examined for another reason (e.g. permissions) it is taken to exist, so that no caller
// copies over a file it merely cannot see.
bool FileExists(const std::string& path);

// Copies the bytes of the regular file `src` to `dst`, which is created or truncated and always left
// with mode 0600 (the copy may hold credentials). A source that is not a regular file gives
// "<src> is not a regular file".
vrelkit::Error CopyFile(const std::string& src, const std::string& dst);

// Replaces `path` with exactly `data`: written to a temporary file in the same folder, flushed to disk
// and renamed over the old file, so a crash leaves either the old or the new content, never a torn
// file. The file gets `mode`. On failure the old file is untouched and no temporary file remains.
vrelkit::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads the whole file.
vrelkit::Result<std::string> ReadFile(const std::string& path);

// "<op> <path>: <reason of errno>", the reason in lower case.
vrelkit::Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace quelvar::utils
