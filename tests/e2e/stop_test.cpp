// The built service under a service manager: SIGTERM stops it in order whatever it is doing (exit
// status 0, no temporary file left, a running session kept for the next start), it tells the manager
// through NOTIFY_SOCKET when it is ready, what it does and that it is alive, and its log lines carry
// the journal's priority prefixes when standard error is the journal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/eventually.hpp"
#include "fixtures/process.hpp"
#include "service_on_site.hpp"
#include "vrelkit/bus_test_helpers.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Eventually;

// The unit's TimeoutStopSec: past it the manager kills the service.
constexpr auto kStopLimit = 15s;

class StopTest : public testing::ServiceOnSite {
 protected:
  // SIGTERM: the service logs the stop, exits with status 0 and leaves no temporary file in data/.
  void stopInOrder(ChildProcess& app) {
    const auto t0 = std::chrono::steady_clock::now();
    app.Signal(SIGTERM);
    const auto status = app.Wait(kStopLimit);
    ASSERT_TRUE(status) << "still running " << kStopLimit.count() << " s after SIGTERM\n" << app.Stderr();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(ms.count()));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << app.Stderr();
    EXPECT_NE(app.Stderr().find("Stopping"), std::string::npos);
    EXPECT_NE(app.Stderr().find("Stopped"), std::string::npos) << app.Stderr();
    for (const auto& e : fs::directory_iterator(dir_.Path() / "data")) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }

  std::unique_ptr<ChildProcess> startRunning(const std::string& name, std::vector<std::string> env = {}) {
    auto app = start(name, std::move(env));
    EXPECT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
    return app;
  }
};

// Idle in the wait for the first full hour: the workers' waits end at once, the transport says goodbye
// to the broker.
TEST_F(StopTest, IdleInTheHourlyWait) {
  auto app = startRunning("app");
  ASSERT_TRUE(app->WaitForOutput("Initially waiting for next hour's beginning")) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("Started 5 seconds queue checking cycle")) << app->Stderr();
  stopInOrder(*app);
  // A clean DISCONNECT, not a dropped socket.
  EXPECT_TRUE(Eventually([&] { return broker_.Log().find("Client quelvar-e2e disconnected.") != std::string::npos; }))
      << broker_.Log();
  EXPECT_EQ(broker_.Log().find("Client quelvar-e2e closed its connection"), std::string::npos) << broker_.Log();
}

// The company holds the order poll's request open: the exchange is abandoned, not waited out.
TEST_F(StopTest, AbandonsACompanyCallThatStalls) {
  company_.Stall(standin::WeltoEndpoint::kDeviceBound);
  auto app = startRunning("app");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : company_.Requests()) {
      if (r.endpoint == standin::WeltoEndpoint::kDeviceBound && r.status == 0) return true;
    }
    return false;
  }, 60s)) << app->Stderr();
  stopInOrder(*app);
}

// A configuration request waiting for the backend's answer: the settings it saved stay saved, and the
// stop does not wait for the answer.
TEST_F(StopTest, ConfigurationRequestKeepsItsSave) {
  auto app = startRunning("app");
  vrelkit::testing::RawPeer screen(broker_.Uri());
  const std::string request =
      standin::Envelope("cmd.config.extended_set", "quelvar",
                        {{"meter_id", "707057500000000001"}, {"provider_id", "p-stop"}, {"installer_id", "inst-1"},
                         {"flex_devices", {"flex_2", "flex_3", "flex_4"}}},
                        "", "pt:j1/mt:rsp/rt:app/rn:screen/ad:1", "screen");
  screen.Publish("pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", request);
  ASSERT_TRUE(app->WaitForOutput("Entered Provider ID: p-stop")) << app->Stderr();
  stopInOrder(*app);
  const auto file = nlohmann::json::parse(testing::ReadFile(dir_.Path() / "data/config.json"));
  EXPECT_EQ(file["provider_id"], "p-stop");
}

// A running session is neither ended nor restored by the stop: its journal stays, the loads stay off,
// and the next start resumes it until the company's power-on.
TEST_F(StopTest, RunningSessionIsResumedByTheNextStart) {
  {
    auto app = startRunning("first", {"QUELVAR_RESTORE_STEP_S=0"});
    powerOff(*app);
    stopInOrder(*app);
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_EQ(devices_.Switch(2), false);
    EXPECT_EQ(devices_.Switch(4), false);
  }
  auto app = start("second", {"QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("Flex session resumed from the journal", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Flexibility Session ended -> ", 60s)) << app->Stderr();
  expectRestored(*app);
}

// Stopped between two devices of the gentle restore: the stop ends the pause, so the rest come on at
// once and the session is complete before the process exits.
TEST_F(StopTest, StopDuringTheGentleRestoreSwitchesTheRestOn) {
  auto app = startRunning("app", {"QUELVAR_RESTORE_STEP_S=3600"});
  powerOff(*app);
  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Turning ON ", 60s)) << app->Stderr();
  stopInOrder(*app);
  expectRestored(*app);
}

// A unix datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::perror("bind");
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Every message that arrives within `wait`.
  std::vector<std::string> Read(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::size_t count(const std::vector<std::string>& messages, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.find(text) != std::string::npos;
  return n;
}

std::string joined(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += m + " | ";
  return out;
}

// Ready once started far enough, a status as it changes, a ping every half watchdog period, and the stop.
TEST_F(StopTest, TellsTheServiceManagerReadinessStatusPingsAndTheStop) {
  NotifySocket notify(dir_.Path() / "notify.sock");
  auto app = start("app", {"NOTIFY_SOCKET=" + notify.Path().string(), "WATCHDOG_USEC=2000000"});
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    auto more = notify.Read(1s);
    got.insert(got.end(), more.begin(), more.end());
    return count(got, "STATUS=RUNNING, CONFIGURED") > 0;
  }, 90s)) << joined(got) << app->Stderr();
  EXPECT_EQ(count(got, "READY=1"), 1u) << joined(got);
  EXPECT_EQ(count(got, "STATUS=connecting to the broker"), 1u) << joined(got);
  EXPECT_EQ(count(got, "STATUS=waiting for the hub core's devices"), 1u) << joined(got);
  EXPECT_EQ(count(got, "STATUS=waiting for the time-series database"), 1u) << joined(got);
  // Half of 2 s: about five pings in 5 s.
  const auto pings = notify.Read(5s);
  EXPECT_GE(count(pings, "WATCHDOG=1"), 3u) << joined(pings);
  app->Signal(SIGTERM);
  const auto last = notify.Read(5s);
  EXPECT_EQ(count(last, "STOPPING=1"), 1u) << joined(last);
  const auto status = app->Wait(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app->Stderr();
}

// A loop that no longer makes progress stops the pings and names itself in an error line, which the
// journal files under "err" by its "<3>" prefix; without JOURNAL_STREAM the lines carry no prefix.
TEST_F(StopTest, StalledLoopStopsThePingsAndTheJournalSeesItsPriority) {
  NotifySocket notify(dir_.Path() / "notify.sock");
  const fs::path err = dir_.WriteFile("app.err", "");
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  auto app = start("app", {"NOTIFY_SOCKET=" + notify.Path().string(), "WATCHDOG_USEC=2000000",
                           "QUELVAR_TEST_STALL_LOOP=router inbound loop",
                           "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  ASSERT_TRUE(app->WaitForOutput("<3>\x1b[31mERRO\x1b[0m[", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("The router inbound loop has made no progress for", 60s)) << app->Stderr();
  (void)notify.Read(1500ms);  // a ping already on its way
  const auto after = notify.Read(4s);
  EXPECT_EQ(count(after, "WATCHDOG=1"), 0u) << joined(after);
  const std::string text = app->Stderr();
  EXPECT_NE(text.find("<6>\x1b[36mINFO\x1b[0m["), std::string::npos);
  EXPECT_NE(text.find("<7>\x1b[37mDEBU\x1b[0m["), std::string::npos);
  stopInOrder(*app);

  auto plain = start("plain");
  ASSERT_TRUE(plain->WaitForOutput("Work directory : ")) << plain->Stderr();
  EXPECT_EQ(plain->Stderr().find("<6>"), std::string::npos) << plain->Stderr();
  EXPECT_EQ(plain->Stderr().find("<7>"), std::string::npos);
}

}  // namespace
}  // namespace quelvar
