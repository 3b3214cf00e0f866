/*
 * Holds the settings behind one mutex and parses the hour texts that fill the availability table.
 * The getters return copies made under the lock, so a caller keeps a snapshot that later setters
 * do not change. SetAvailability turns texts into map keys through parseHour and ParseWholeNumber,
 * and IsAvailable looks up the local hour among those keys. The mutex is not recursive, so a
 * member holding it must not call another that locks it.
 */
#include "dudevazar/config.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <date/date.h>

namespace quelvar::dudevazar {
std::errc ParseWholeNumber(std::string_view s, int64_t& out) {
  // from_chars takes a '-' but no '+': after a '+' a second sign must not slip through.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::errc::invalid_argument;
  }
  // Also catches a lone "+", which is empty once its sign is removed.
  if (s.empty()) return std::errc::invalid_argument;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return ec;
  // from_chars stops at the first non-digit, so "7x" parses as 7 but ends early and is refused,
  // leaving out untouched.
  if (end != s.data() + s.size()) return std::errc::invalid_argument;
  out = v;
  return {};
}

namespace {

// The checkbox values "0".."23" as whole numbers. Anything else reads as 0; a number too large for 64
// bits names no hour, so it marks nothing.
std::optional<int64_t> parseHour(std::string_view s) {
  int64_t v = 0;
  const std::errc ec = ParseWholeNumber(s, v);
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return ec == std::errc() ? v : 0;
}

}  // namespace

config::config() {
  for (int64_t h = 0; h < 24; ++h) availability[h] = true;
}

std::string config::GetWeltoDeviceID() const {
  std::lock_guard g(lock);
  return deviceID;
}

std::string config::GetSignature() const {
  std::lock_guard g(lock);
  return signature;
}

std::pair<std::string, std::string> config::GetCredentials() const {
  std::lock_guard g(lock);
  return {deviceID, signature};
}

void config::SetCredentials(std::string id, std::string sig) {
  std::lock_guard g(lock);
  deviceID = std::move(id);
  signature = std::move(sig);
}

void config::SetAvailability(const std::vector<std::string>& hours) {
  std::lock_guard g(lock);
  for (auto& [hour, available] : availability) available = false;
  for (const auto& text : hours) {
    // A value such as "99" adds a key that IsAvailable never looks up, since its hours run from 0
    // to 23.
    if (auto h = parseHour(text)) availability[*h] = true;
  }
}

bool config::IsAvailable(std::chrono::system_clock::time_point t, const timeutil::Zone& zone) const {
  auto local = zone.ToLocal(t);
  // floor rounds down even before 1970, so the difference is never negative; 18:45 leaves 18 h 45
  // min, which the cast below cuts to 18.
  auto sinceMidnight = local - date::floor<date::days>(local);
  int64_t hour = std::chrono::duration_cast<std::chrono::hours>(sinceMidnight).count();
  std::lock_guard g(lock);
  auto it = availability.find(hour);
  return it != availability.end() && it->second;
}

void config::SetNDays(int64_t n) {
  std::lock_guard g(lock);
  nDays = n;
}

int64_t config::GetNDays() const {
  std::lock_guard g(lock);
  return nDays;
}

void config::SetTrustPercent(double p) {
  std::lock_guard g(lock);
  trustPercent = p;
}

double config::GetTrustPercent() const {
  std::lock_guard g(lock);
  return trustPercent;
}

std::chrono::minutes config::GetReportingThreshold() const {
  std::lock_guard g(lock);
  return reportingThreshold;
}

std::chrono::minutes config::GetCheckInterval() const {
  std::lock_guard g(lock);
  return checkInterval;
}

int config::GetCheckEnergyStartingMinute() const {
  std::lock_guard g(lock);
  return checkEnergyStartingMinute;
}

}  // namespace quelvar::dudevazar
