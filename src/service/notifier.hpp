// Notifier: what the service tells its service manager (systemd) through the notification socket.
//
// "READY=1" when the service is up far enough to be called started, "STATUS=…" whenever the status
// text changes, "WATCHDOG=1" every half watchdog period while every vital loop makes progress, and
// "STOPPING=1" at the stop. A thread of its own looks at the status and the loops' heartbeats
// (`vrelkit::Heartbeats`) every second: a loop past its bound is logged at error level, once per
// stall, and stops the pings, so the manager restarts the service. Without a notification socket
// (NOTIFY_SOCKET unset, as outside systemd) nothing is sent, but stalled loops are still logged.
//
//   service::Notifier notifier([&] { return statusText(); });
//   notifier.Ready();
//   ...
//   notifier.Stopping();
//
// Thread-safety: every operation may be called from any thread. The status function runs on the
// notifier's thread and must not block.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace quelvar::service {

class Notifier {
 public:
  using StatusFn = std::function<std::string()>;

  explicit Notifier(StatusFn status);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Ready();
  // Sends the status now when it changed (the thread also looks every second).
  void Refresh();
  // Ends the pings and the status lines.
  void Stopping();

  // The manager's watchdog period; zero when it asked for none.
  std::chrono::microseconds WatchdogPeriod() const { return watchdog_; }

 private:
  void run(std::stop_token stop);
  void sendStatusLocked(std::string status);
  // Logs the loops past their bound (once per stall) and those beating again.
  void checkLoops();
  void send(const std::string& line);

  StatusFn status_;
  std::chrono::microseconds watchdog_{0};
  std::mutex mu_;  // sd_notify calls and the fields below
  bool stopping_ = false;
  std::string lastStatus_;
  std::set<std::string> reported_;  // loops logged as stalled and not beating since
  std::chrono::steady_clock::time_point nextPing_;
  std::jthread thread_;  // last: starts once everything above is set
};

}  // namespace quelvar::service
