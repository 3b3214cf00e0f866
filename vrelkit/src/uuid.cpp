/*
 * Builds random version 4 UUIDs as lowercase text, drawing from one generator seeded on first use
 * and shared by all threads under a mutex.
 */
#include "vrelkit/uuid.hpp"

#include <mutex>
#include <random>

namespace vrelkit {

std::string NewUUID() {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }()};
  uint64_t hi;
  uint64_t lo;
  {
    std::lock_guard lock(mu);
    hi = gen();
    lo = gen();
  }
  hi = (hi & ~0xF000ull) | 0x4000ull;                                   // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);                   // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  for (int i = 0; i < 32; ++i) {
    // Skipped positions keep the prefilled dash.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    const uint64_t word = i < 16 ? hi : lo;
    // Highest digit first: i = 0 shifts by 60, i = 15 by 0, and i = 16 restarts at 60 on `lo`.
    const int shift = 60 - 4 * (i % 16);
    out[static_cast<size_t>(pos++)] = kHex[(word >> shift) & 0xF];
  }
  return out;
}

}  // namespace vrelkit
