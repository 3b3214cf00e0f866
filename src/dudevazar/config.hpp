// The engine's settings record: the flexibility company's credentials, the hours in which flexibility
// may be offered, the forecast settings and the report-request timings.
//
// One record is made by `NewDudeVazar` and shared by reference with the parts of the engine that read
// it at each use (the company client, the reporter), so a change made by the router is seen at the next
// read. Every operation takes the record's lock for its whole duration and calls nothing outside it:
//
//   auto settings = std::make_shared<dudevazar::config>();
//   settings->SetAvailability({"7", "8"});
//   bool now = settings->IsAvailable(std::chrono::system_clock::now(), timeutil::Local());
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {

// A decimal integer with at most one sign ("7", "+7", "-7") and nothing else, into `out`. Gives
// std::errc() on success, result_out_of_range beyond 64 bits, invalid_argument otherwise.
std::errc ParseWholeNumber(std::string_view s, int64_t& out);

class config {
 public:
  // The initial values: no credentials, every hour 0-23 available, 5 days, trust factor 1.0, and the
  // report-request timings 75 min / 5 min / minute 55.
  config();
  config(const config&) = delete;
  config& operator=(const config&) = delete;

  std::string GetWeltoDeviceID() const;
  // The shared-access signature: a credential, never to be logged.
  std::string GetSignature() const;
  // The device ID and the signature of one pair, read together.
  std::pair<std::string, std::string> GetCredentials() const;
  // Sets both together, so no reader sees the ID of one pair with the signature of another.
  void SetCredentials(std::string deviceID, std::string signature);

  // Marks every known hour unavailable (hours are never removed), then each listed hour available.
  // Each text is read as a decimal integer; one that is not a whole number reads as 0 (hour 0).
  void SetAvailability(const std::vector<std::string>& hours);
  // Whether the hour of day of `t` on the wall clock of `zone` is available. A time value here has no
  // zone of its own, so the caller names the zone it means (the hub's local zone for "now"). An hour
  // never listed answers false.
  bool IsAvailable(std::chrono::system_clock::time_point t, const timeutil::Zone& zone) const;

  void SetNDays(int64_t n);
  int64_t GetNDays() const;
  void SetTrustPercent(double p);
  double GetTrustPercent() const;

  // Read once by the report requester when it is built.
  std::chrono::minutes GetReportingThreshold() const;
  std::chrono::minutes GetCheckInterval() const;
  int GetCheckEnergyStartingMinute() const;

 private:
  mutable std::mutex lock;
  std::string deviceID;
  std::string signature;
  std::map<int64_t, bool> availability;
  int64_t nDays = 5;
  double trustPercent = 1.0;
  std::chrono::minutes reportingThreshold{75};
  std::chrono::minutes checkInterval{5};
  int checkEnergyStartingMinute = 55;
};

}  // namespace quelvar::dudevazar
