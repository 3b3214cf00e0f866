// The built service when a network peer fails for a while: the broker, the time-series database and
// the flexibility company, each during a flex session and at the moments that matter (the power-on,
// a full hour, the exchange of an order). Whatever failed, the loads that were on come back on, no
// report is lost without a word, and the service answers discovery again soon after the fault's end
// (the broker's: soon after the service's own next attempt has reconnected it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/eventually.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/process.hpp"
#include "service_on_site.hpp"
#include "vrelkit/bus_test_helpers.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using standin::WeltoEndpoint;
using testing::ChildProcess;
using testing::Eventually;

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class PeerFaultTest : public testing::ServiceOnSite {
 protected:
  // Whether the service answers a discovery request within `limit` of `since`, the fault's end.
  bool answersDiscovery(steady_clock::time_point since, std::chrono::seconds limit = 10s) {
    vrelkit::testing::RawPeer peer(broker_.Uri());
    peer.Subscribe("pt:j1/mt:evt/rt:discovery");
    const auto deadline = since + limit;
    while (steady_clock::now() < deadline) {
      peer.Publish("pt:j1/mt:cmd/rt:discovery",
                   R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null})");
      const auto until = steady_clock::now() + 500ms;
      while (steady_clock::now() < until) {
        const auto m = peer.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()));
        if (m && m->payload.find(R"("resource_name":"quelvar")") != std::string::npos) {
          return steady_clock::now() <= deadline;
        }
      }
    }
    return false;
  }

  // The events the company took (answered 204), from the `from`th request on.
  std::vector<nlohmann::json> taken(std::size_t from = 0) const {
    std::vector<nlohmann::json> out;
    const auto requests = company_.Requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].endpoint == WeltoEndpoint::kEvents && requests[i].status == 204) {
        out.push_back(nlohmann::json::parse(requests[i].body));
      }
    }
    return out;
  }
};

// Long enough that the service's pauses between reconnection attempts (1, 2, 4, 8, 16 s, doubling up to
// 10 min) have grown past the outage, as in an outage of minutes; short enough for the test's time.
constexpr auto kBrokerAway = 20s;

class BrokerFaultTest : public PeerFaultTest {
 protected:
  // Stops the broker; once the service has noticed, runs `meanwhile`, then brings the broker back
  // kBrokerAway after it stopped (or when `meanwhile` is done, if later). The service connects again at
  // its own next attempt, one pause of its ladder after the broker's return at most (about 31 s after
  // the loss when `meanwhile` is quick, 63 s when it takes 40 s), and then answers discovery within
  // 10 s.
  void brokerAway(ChildProcess& app, const std::function<void()>& meanwhile) {
    constexpr std::string_view kConnected = "Connection established with MQTT broker";
    const std::size_t lost = occurrences(app.Stderr(), "Connection lost with MQTT broker");
    const std::size_t connected = occurrences(app.Stderr(), kConnected);
    const auto stopped = steady_clock::now();
    broker_.Stop();
    ASSERT_TRUE(Eventually([&] { return occurrences(app.Stderr(), "Connection lost with MQTT broker") > lost; }))
        << app.Stderr();
    meanwhile();
    std::this_thread::sleep_until(stopped + kBrokerAway);  // the outage itself, not a wait for an event
    broker_.Start();
    ASSERT_TRUE(Eventually([&] { return occurrences(app.Stderr(), kConnected) > connected; }, 90s)) << app.Stderr();
    EXPECT_TRUE(answersDiscovery(steady_clock::now())) << app.Stderr();
  }
};

// The broker away in the middle of a session, and away again when the company's power-on comes (the
// order poll needs only the internet): the loads that were on come back on once the broker is back,
// and each time the service answers discovery within 10 s of its reconnection.
TEST_F(BrokerFaultTest, AwayDuringTheSessionAndAtThePowerOn) {
  auto app = start("app", {"QUELVAR_RESTORE_STEP_S=0"});
  powerOff(*app);
  ASSERT_NO_FATAL_FAILURE(brokerAway(*app, [] {}));
  ASSERT_NO_FATAL_FAILURE(brokerAway(*app, [&] {
    company_.EnqueueCommand("PowerOn");
    ASSERT_TRUE(app->WaitForOutput("The end of the flex session waits for the broker", 60s)) << app->Stderr();
  }));
  expectRestored(*app);
}

// The database away when the power-on comes and while the hourly sets are due (an hour of 5 s): the
// journal brings back the loads that were on where the history cannot say; no hourly figure is made
// up for the hours the database could not be read, the chosen loads stay in use, and once the
// database is back the hourly set reaches the company with every chosen load counted.
TEST_F(PeerFaultTest, DatabaseDownAtThePowerOnAndAtAFullHour) {
  // The main meter's counter, 0.5 kWh an hour like the three loads', and all four running on two hours
  // past the start (on the loads' readings), so that the figures of an hour that begins during the test
  // are known too.
  influx_.WritePoints("historian", "gen_raw",
                      testing::HourlyEnergyCounters({1, 2, 3, 4}, countersUntil_ + 3 * 3600, 7 * 24 + 3));
  auto app = start("app", {"QUELVAR_TEST_HOUR_S=5", "QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("Hourly energy consumption of flexible devices reported successfuly: 1.5000 kWh", 60s))
      << app->Stderr();
  powerOff(*app);

  influx_.Stop();
  const std::size_t failedSets = occurrences(app->Stderr(), "not sent: the database did not answer; it follows");
  ASSERT_TRUE(Eventually([&] {
    return occurrences(app->Stderr(), "not sent: the database did not answer; it follows") > failedSets;
  })) << app->Stderr();
  company_.EnqueueCommand("PowerOn");
  ASSERT_TRUE(app->WaitForOutput("Couldnt load previous state, the session journal decides", 60s)) << app->Stderr();
  expectRestored(*app);

  const std::size_t before = company_.Requests().size();
  influx_.Start();
  const auto back = steady_clock::now();
  // The first value the company took for the sensor since the database's return.
  const auto value = [&](int sensor) -> std::optional<double> {
    for (const auto& e : taken(before)) {
      if (e.value("SensorId", 0) == sensor) return e.value("Value", -1.0);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return value(206).has_value(); }, 90s)) << app->Stderr();
  EXPECT_EQ(value(860), 0.5);
  EXPECT_EQ(value(800), 1.5);
  EXPECT_EQ(value(206), 1.5);  // the chosen loads' baseline: all three still in use
  // No hour's energy the outage made up: every hourly figure is the true one.
  for (const auto& e : taken()) {
    const int sensor = e.value("SensorId", 0);
    if (sensor == 860) {
      EXPECT_EQ(e.value("Value", -1.0), 0.5) << e.dump();
    } else if (sensor == 800) {
      EXPECT_EQ(e.value("Value", -1.0), 1.5) << e.dump();
    }
  }
  EXPECT_EQ(app->Stderr().find("Disabling"), std::string::npos) << app->Stderr();
  EXPECT_TRUE(answersDiscovery(back)) << app->Stderr();
}

// How the company fails.
enum class CompanyFault { kStatus500, kStall, kClosedHandshake };

std::string faultName(const ::testing::TestParamInfo<CompanyFault>& info) {
  switch (info.param) {
    case CompanyFault::kStatus500: return "Answering500";
    case CompanyFault::kStall: return "Stalling";
    case CompanyFault::kClosedHandshake: return "ClosingTheTlsHandshake";
  }
  return "Unknown";
}

class CompanyFaultTest : public PeerFaultTest, public ::testing::WithParamInterface<CompanyFault> {
 protected:
  void TearDown() override { company_.SetListener({}); }

  void fault(bool on) {
    constexpr WeltoEndpoint all[] = {WeltoEndpoint::kEvents, WeltoEndpoint::kDeviceBound, WeltoEndpoint::kDelete};
    switch (GetParam()) {
      case CompanyFault::kStatus500:
        for (auto e : all) company_.Fail(e, 500, on ? -1 : 0);
        break;
      case CompanyFault::kStall:
        for (auto e : all) company_.Stall(e, on);
        break;
      case CompanyFault::kClosedHandshake:
        company_.CloseHandshakes(on);
        break;
    }
  }

  // The company hands out the order `name` and fails from that moment on, until the service has met
  // the failure in its answer to the order and in an hourly report; then it answers again. The service
  // answers discovery within 10 s of the fault's end, the order is deleted and the reports kept
  // meanwhile are sent.
  void exchangeUnderFault(ChildProcess& app, const std::string& name, const std::string& requestId) {
    constexpr std::string_view kHourlyFailed = "Error while reporting hourly energy consumption of ";
    const std::size_t unanswered = occurrences(app.Stderr(), "Error when sending response");
    const std::size_t hourlyFailed = occurrences(app.Stderr(), kHourlyFailed);
    armed_ = true;
    company_.SetListener([this](const standin::WeltoRequest& r) {
      if (r.endpoint == WeltoEndpoint::kDeviceBound && r.status == 200 && armed_.exchange(false)) fault(true);
    });
    company_.EnqueueCommand(name, requestId);
    // A stalled exchange fails at the service's time-out of 30 s.
    ASSERT_TRUE(Eventually([&] {
      const std::string err = app.Stderr();
      return occurrences(err, "Error when sending response") > unanswered &&
             occurrences(err, kHourlyFailed) > hourlyFailed;
    }, 120s)) << app.Stderr();
    const std::size_t emptied = occurrences(app.Stderr(), "The outbox is empty again");
    fault(false);
    EXPECT_TRUE(answersDiscovery(steady_clock::now())) << app.Stderr();
    ASSERT_TRUE(Eventually([&] { return company_.Queue().empty(); }, 90s)) << app.Stderr();
    // After a failed round the outbox waits 30 s.
    ASSERT_TRUE(Eventually([&] {
      return occurrences(app.Stderr(), "The outbox is empty again") > emptied &&
             !fs::exists(dir_.Path() / "data" / "outbox.jsonl");
    }, 120s)) << app.Stderr();
  }

  std::atomic<bool> armed_{false};
};

// The company fails right after handing out the power-off, and again right after the power-on, while
// the hourly reports are due (an hour of 5 s): the loads that were on come back on, each order is
// acted on once and deleted, and the answers and reports the company could not take reach it once it
// is back.
TEST_P(CompanyFaultTest, DuringTheOrdersAndTheReports) {
  auto app = start("app", {"QUELVAR_TEST_HOUR_S=5", "QUELVAR_RESTORE_STEP_S=0"});
  ASSERT_TRUE(app->WaitForOutput("App is RUNNING and IS CONFIGURED", 60s)) << app->Stderr();
  ASSERT_NO_FATAL_FAILURE(exchangeUnderFault(*app, "PowerOff", "off-1"));
  EXPECT_EQ(devices_.Switch(2), false);
  EXPECT_EQ(devices_.Switch(4), false);
  ASSERT_NO_FATAL_FAILURE(exchangeUnderFault(*app, "PowerOn", "on-1"));
  expectRestored(*app);

  // The answer to each order reaches the company, and so does every report it failed.
  const auto answered = [&] {
    std::set<std::string> ids;
    for (const auto& e : taken()) {
      if (e.value("ClassName", "") == "CommandResponse") ids.insert(e.value("RequestId", ""));
    }
    return ids;
  };
  EXPECT_TRUE(Eventually([&] { return answered() == std::set<std::string>{"off-1", "on-1"}; }, 30s))
      << ::testing::PrintToString(answered());
  std::set<std::string> bodies;
  for (const auto& e : taken()) bodies.insert(e.dump());
  for (const auto& r : company_.Requests()) {
    if (r.endpoint != WeltoEndpoint::kEvents || r.status == 204 || r.body.find("HourlyPower") == std::string::npos) {
      continue;
    }
    EXPECT_EQ(bodies.count(nlohmann::json::parse(r.body).dump()), 1u) << r.body;
  }
  EXPECT_FALSE(fs::exists(dir_.Path() / "data" / "outbox.jsonl"));
  const std::string err = app->Stderr();
  EXPECT_EQ(occurrences(err, "Flexibility Session started -> "), 1u) << err;
  EXPECT_EQ(occurrences(err, "Flexibility Session ended -> "), 1u) << err;
  EXPECT_EQ(err.find("secret-key"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, CompanyFaultTest,
                         ::testing::Values(CompanyFault::kStatus500, CompanyFault::kStall,
                                           CompanyFault::kClosedHandshake),
                         faultName);

}  // namespace
}  // namespace quelvar
