// Random UUIDs (version 4) in the canonical 36-character lowercase form, e.g.
// "3f2b8c1e-9a4d-4c6e-8b1f-0d2e4a6c8e1f".
//
// Thread-safety: safe from any thread; one process-wide generator behind a lock.
#pragma once

#include <string>

namespace vrelkit {

std::string NewUUID();

}  // namespace vrelkit
