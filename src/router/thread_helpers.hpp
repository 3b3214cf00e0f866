// What the router's threads share: a pause that a stop ends early, and the catch at a thread's top.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>

#include <spdlog/spdlog.h>

namespace quelvar::router {

// Waits `d`, or less when a stop is requested; true when it was stopped.
inline bool waitOrStop(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

// Runs fn; a failure costs the line "<what> CRASHED with error :<reason>" and nothing else.
template <typename Fn>
void catchAll(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{} CRASHED with error :{}", what, e.what());
  } catch (...) {
    spdlog::error("{} CRASHED with error :{}", what, "unknown exception");
  }
}

}  // namespace quelvar::router
