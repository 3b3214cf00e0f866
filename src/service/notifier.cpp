/*
 * Reports the service's state to systemd from a background thread, which the constructor starts
 * and the destructor stops and joins. A round of that thread fetches the status text, sends it if
 * it changed, compares the loops' heartbeats with the round before and feeds the watchdog. Other
 * threads' calls share this state under mu_; once stopping_ is set, the thread returns at its next
 * check.
 */
#include "service/notifier.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <spdlog/spdlog.h>
#include <vrelkit/clock.hpp>
#include <vrelkit/heartbeat.hpp>

namespace quelvar::service {
namespace {

int64_t wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

Notifier::Notifier(StatusFn status) : status_(std::move(status)) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  nextPing_ = std::chrono::steady_clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Notifier::~Notifier() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Notifier::Ready() {
  std::lock_guard lock(mu_);
  if (!stopping_) send("READY=1");  // a stop that came first has said all there is to say
}

void Notifier::Refresh() {
  std::string status = status_ ? status_() : std::string();
  std::lock_guard lock(mu_);
  if (!stopping_) sendStatusLocked(std::move(status));
}

void Notifier::sendStatusLocked(std::string status) {
  if (status.empty() || status == lastStatus_) return;
  send("STATUS=" + status);
  lastStatus_ = std::move(status);
}

void Notifier::Stopping() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  send("STOPPING=1");
}

void Notifier::send(const std::string& line) {
  // Without NOTIFY_SOCKET this does nothing; a failure to send is not the household's concern.
  (void)sd_notify(0, line.c_str());
}

void Notifier::run(std::stop_token stop) {
  using namespace std::chrono;
  const steady_clock::duration half = watchdog_ / 2;
  // The step never exceeds half, or pings would come late: a 1 s period gives a 500 ms step, a 30
  // s period a 1 s step.
  const steady_clock::duration step =
      watchdog_ > microseconds(0) ? std::min<steady_clock::duration>(seconds(1), half) : seconds(1);
  while (!stop.stop_requested()) {
    try {
      // Runs before mu_ is taken, so a slow status function does not hold up Ready() or
      // Stopping().
      std::string status = status_ ? status_() : std::string();
      const auto now = steady_clock::now();
      std::lock_guard lock(mu_);
      if (stopping_) return;
      sendStatusLocked(std::move(status));
      // Must come before the ping: a loop found stuck in this round is then already in reported_
      // and withholds it.
      checkLoops();
      if (watchdog_ > microseconds(0) && reported_.empty() && now >= nextPing_) {
        send("WATCHDOG=1");
        nextPing_ = now + half;
      }
    } catch (const std::exception& e) {
      spdlog::error("Service notifier CRASHED with error : {}", e.what());
    }
    (void)vrelkit::SleepFor(step, stop);
  }
}

// The caller holds mu_. With reported_ {x} and stuck {y}, y is logged as an error, x as recovered,
// and reported_ becomes {y}.
void Notifier::checkLoops() {
  std::set<std::string> stuck;
  for (const auto& late : vrelkit::Heartbeats::Global().Stuck()) {
    stuck.insert(late.name);
    if (reported_.count(late.name) != 0) continue;
    spdlog::error("The {} has made no progress for {} s (its bound is {} s): the watchdog is no longer fed",
                  late.name, wholeSeconds(late.since), wholeSeconds(late.bound));
  }
  for (const auto& name : reported_) {
    if (stuck.count(name) == 0) spdlog::info("The {} makes progress again", name);
  }
  reported_ = std::move(stuck);
}

}  // namespace quelvar::service
