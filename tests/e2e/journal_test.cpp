// The built service keeps a household's loads safe across a restart and a silent company: on a
// simulated hub (the real broker and database, the hub-core, device and company stand-ins) a session is
// started by the company's power-off, and the service is killed, restarted, or left without a power-on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/eventually.hpp"
#include "fixtures/process.hpp"
#include "service_on_site.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Eventually;

class JournalTest : public testing::ServiceOnSite {};

// Killed in the middle of a session and started again: the session goes on, and the company's power-on
// restores the devices that were on (the history has no record of them: the journal decides).
TEST_F(JournalTest, KilledMidSessionThePowerOnAfterTheRestartRestores) {
  {
    auto app = start("first");
    powerOff(*app);
    struct stat st {};
    ASSERT_EQ(::stat(journal().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    app->Signal(SIGKILL);
    ASSERT_TRUE(app->Wait(20s));
  }
  auto app = start("second");
  ASSERT_TRUE(app->WaitForOutput("Flex session resumed from the journal", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("Local end of the flex session is due at")) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
  // The guard is on again: a device the user turns on is switched off.
  // (Repeated: the subscriptions may still be on their way.)
  bool guarded = false;
  for (int i = 0; i < 60 && !guarded; ++i) {
    devices_.SetSwitch(4, true);
    guarded = app->WaitForOutput("User turned on device when load is dispatched -> turning off the device", 500ms);
  }
  ASSERT_TRUE(guarded) << app->Stderr();
  ASSERT_TRUE(Eventually([&] { return devices_.Switch(4) == false; }));

  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Flexibility Session ended -> ", 60s)) << app->Stderr();
  expectRestored(*app);
  EXPECT_NE(app->Stderr().find("Couldnt load previous state, the session journal decides"), std::string::npos);
  EXPECT_EQ(app->Stderr().find("secret-key"), std::string::npos);
}

// Two orders the service cannot act on ahead of the power-on (one that does not decode, a "PowerOff" whose
// class is not "Command"): the service takes one order per poll, so the power-on is acted on two polls
// later while the two stay locked, well within their lock. After each lock they come back and are left
// alone again (never answered, never deleted, the loads stay on) until the company sets them aside.
TEST_F(JournalTest, OrdersNotActedOnAheadOfThePowerOnHoldItUpOnlyTwoPolls) {
  auto app = start("app", {"QUELVAR_RESTORE_STEP_S=0"});
  powerOff(*app);
  const std::string unreadable = company_.EnqueueOrder(
      R"({"CommandName":"PowerOn","Parameters":{"AssetId":1,"TimeStamp":"tomorrow"},"RequestId":"bad-1","ClassName":"Command"})");
  const std::string notice =
      company_.EnqueueOrder(R"({"CommandName":"PowerOff","RequestId":"bad-2","ClassName":"Notice"})");
  const std::string on = company_.EnqueueCommand("PowerOn", "on-1");
  ASSERT_TRUE(app->WaitForOutput("Flexibility Session ended -> ", 60s)) << app->Stderr();
  expectRestored(*app);

  // How often the company handed each order out, and what else the service sent it about orders.
  const auto handedOut = [&](const std::string& etag) {
    int n = 0;
    for (const auto& r : company_.Requests()) {
      if (r.endpoint == standin::WeltoEndpoint::kDeviceBound && r.etag == etag) n = std::max(n, r.delivery);
    }
    return n;
  };
  EXPECT_EQ(handedOut(unreadable), 1);
  EXPECT_EQ(handedOut(notice), 1);
  for (int delivery = 2; delivery <= 3; ++delivery) {
    companyClock_.Advance(60s);
    ASSERT_TRUE(Eventually([&] { return handedOut(unreadable) == delivery && handedOut(notice) == delivery; }))
        << delivery << app->Stderr();
  }
  companyClock_.Advance(60s);
  const std::size_t before = company_.Requests().size();
  ASSERT_TRUE(Eventually([&] {
    const auto requests = company_.Requests();
    return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(), [](const auto& r) {
      return r.endpoint == standin::WeltoEndpoint::kDeviceBound && r.status == 204;
    });
  })) << app->Stderr();
  EXPECT_TRUE(company_.Queue().empty());
  EXPECT_EQ(company_.DeadLetters().size(), 2u);

  std::vector<std::string> answered, deleted;
  for (const auto& r : company_.Requests()) {
    if (r.endpoint == standin::WeltoEndpoint::kEvents && r.body.find("CommandResponse") != std::string::npos) {
      answered.push_back(nlohmann::json::parse(r.body).value("RequestId", ""));
    }
    if (r.endpoint == standin::WeltoEndpoint::kDelete) deleted.push_back(r.etag);
  }
  EXPECT_EQ(answered.size(), 2u);  // the power-off's and the power-on's
  EXPECT_EQ(answered.back(), "on-1");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted.back(), on);
  EXPECT_EQ(devices_.Switch(2), true);
  EXPECT_EQ(devices_.Switch(4), true);
  const std::string err = app->Stderr();
  EXPECT_EQ(err.find("Flexibility Session ended -> "), err.rfind("Flexibility Session ended -> "));
  EXPECT_EQ(err.find("Flexibility Session started -> "), err.rfind("Flexibility Session started -> "));
}

// Started again only after the session's limit: the devices are restored at start, with the warning.
TEST_F(JournalTest, RestartedAfterTheLimitRestoresAtOnce) {
  {
    auto app = start("first");
    powerOff(*app);
    app->Signal(SIGKILL);
    ASSERT_TRUE(app->Wait(20s));
  }
  auto app = start("second", {"QUELVAR_TEST_SESSION_LIMIT_S=0", "QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("Flex session resumed from the journal", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("ending the flex session locally")) << app->Stderr();
  expectRestored(*app);
  // The company's later power-on finds no session.
  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Power ON message received from queue", 60s)) << app->Stderr();
  EXPECT_TRUE(Eventually([&] { return company_.Queue().empty(); }));
  const std::string err = app->Stderr();
  EXPECT_EQ(err.find("Flexibility Session ended -> "), err.rfind("Flexibility Session ended -> "));
}

// A company that never sends the power-on: the session ends locally after its limit, in steps.
TEST_F(JournalTest, SilentCompanyEndsTheSessionLocally) {
  auto app = start("app", {"QUELVAR_TEST_SESSION_LIMIT_S=8", "QUELVAR_RESTORE_STEP_S=1"});
  powerOff(*app);
  ASSERT_TRUE(app->WaitForOutput("ending the flex session locally", 60s)) << app->Stderr();
  expectRestored(*app);
}

// A journal that cannot be decoded is logged and removed, and the devices are restored by their history:
// the water heater's last command before the session was "on"; the car charger has none and stays off
// with the error line, never silently.
TEST_F(JournalTest, CorruptJournalIsRemovedAndTheHistoryDecides) {
  const long t = static_cast<long>(std::time(nullptr));
  influx_.WritePoints("historian", "gen_default",
                      fmt::format("out_bin_switch.cmd.binary.set,dev_id=2 value=true {}\n", t - 600));
  dir_.WriteFile("data/session.json", R"({"version":1,"power_off_ns":17)");
  devices_.SetSwitch(2, false);
  devices_.SetSwitch(4, false);
  auto app = start("app", {"QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("The session journal cannot be used, removing it", 60s)) << app->Stderr();
  ASSERT_TRUE(app->WaitForOutput("Turning ON Water heater again", 60s)) << app->Stderr();
  EXPECT_TRUE(Eventually([&] { return devices_.Switch(2) == true; })) << app->Stderr();
  // The end of the lost session is journalled like any other, and gone once it is complete.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(journal()); }));
  ASSERT_TRUE(app->WaitForOutput("keeping (Car charger) off")) << app->Stderr();
  EXPECT_NE(app->Stderr().find("Couldnt load previous state assuming OFF for security"), std::string::npos);
  EXPECT_EQ(devices_.Switch(4), false);
}

// Killed in the middle of the end's gentle restore: the journal says the end had begun and which
// devices it still owed, and the next start completes the end at once.
TEST_F(JournalTest, KilledDuringTheRestoreTheNextStartCompletesIt) {
  {
    auto app = start("first", {"QUELVAR_RESTORE_STEP_S=3600"});
    powerOff(*app);
    company_.EnqueueCommand("PowerOn");
    ASSERT_TRUE(app->WaitForOutput("Turning ON Water heater again", 60s)) << app->Stderr();
    ASSERT_TRUE(Eventually([&] { return devices_.Switch(2) == true; }));
    ASSERT_TRUE(Eventually([&] { return company_.Queue().empty(); }));  // answered and deleted meanwhile
    const std::string journalText = testing::ReadFile(journal());
    EXPECT_NE(journalText.find(R"("state":"ending-power-on")"), std::string::npos) << journalText;
    app->Signal(SIGKILL);
    ASSERT_TRUE(app->Wait(20s));
  }
  EXPECT_EQ(devices_.Switch(4), false);
  auto app = start("second", {"QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("Flex session resumed from the journal in its end", 60s)) << app->Stderr();
  expectRestored(*app);
}

// The broker away when the company's power-on comes (the order poll needs only the internet): the "on"
// commands are refused, the journal stays, and they go out once the broker is back.
TEST_F(JournalTest, BrokerDownAtThePowerOnRestoresWhenItIsBack) {
  auto app = start("app", {"QUELVAR_RESTORE_STEP_S=0"});
  powerOff(*app);
  broker_.Stop();
  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("The end of the flex session waits for the broker", 60s)) << app->Stderr();
  EXPECT_TRUE(fs::exists(journal()));
  broker_.Start();
  expectRestored(*app);
}

// A factory reset during a session takes the app out of "RUNNING" and stops the order poll, so the
// company's power-on could never be read: the session ends at once and the loads come back.
TEST_F(JournalTest, FactoryResetDuringASessionRestores) {
  auto app = start("app", {"QUELVAR_RESTORE_STEP_S=0"});
  powerOff(*app);
  auto pub = testing::RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-q",
                                  "1", "-t", "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", "-m",
                                  standin::Envelope("cmd.app.factory_reset", "quelvar", nullptr, "", "", "screen")});
  ASSERT_EQ(pub.exitCode, 0) << pub.err;
  ASSERT_TRUE(app->WaitForOutput("Ending the flex session now: the app is no longer running and configured", 60s))
      << app->Stderr();
  expectRestored(*app);
}

}  // namespace
}  // namespace quelvar
