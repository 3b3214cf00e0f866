/*
 * Drives Lifecycle through its state setters and Publish, and watches the effects in subscriber
 * queues, getters and log lines. The fixture gives each test a fresh Lifecycle and routes the
 * default spdlog logger into a LineSink, then restores the former logger. The log also serves as a
 * synchronisation point: the blocking WaitForState runs on a second thread, and a test can hold
 * back its state changes until the waiter's log line has appeared.
 */
#include "model/lifecycle.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace quelvar::model {
namespace {

using namespace std::chrono_literals;

// Keeps the log lines and lets a test wait for one.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns true as soon as a kept line contains the text and false once the deadline passes. The
  // predicate is checked before sleeping, so a line logged before the call counts too.
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(linesMu_);
    return seen_.wait_for(lock, deadline, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Hands out a copy made under the lock, because another thread may append while the caller looks
  // through the lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(linesMu_);
    lines_.clear();
  }

 protected:
  // Stores level, a space and the raw message, such as "debug <sysEvt> New system state =
  // RUNNING", bypassing the formatter. The payload is a view without a guaranteed terminating
  // zero, so its size is passed along.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                       std::string(msg.payload.data(), msg.payload.size());
    {
      // The inner block releases the lock before the notification, so a woken waiter can take it
      // straight away.
      std::lock_guard lock(linesMu_);
      lines_.push_back(std::move(line));
    }
    seen_.notify_all();
  }
  void flush_() override {}

 private:
  // Separate from the mutex that base_sink holds around sink_it_; it guards lines_ between the
  // logging threads and the test.
  std::mutex linesMu_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // A new spdlog logger starts at info level and would drop the debug lines that several tests
    // compare.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<LineSink> sink_;
  Lifecycle lc_;
};

SystemEvent named(std::string name, std::string info = "") {
  SystemEvent ev;
  ev.Name = std::move(name);
  ev.Info = std::move(info);
  return ev;
}

// Takes what is queued at this moment, in order, and stops at the first empty result, so it does
// not wait for events still to come.
std::vector<SystemEvent> drain(const SystemEventChannel& ch) {
  std::vector<SystemEvent> out;
  while (auto ev = ch->TryReceive()) out.push_back(std::move(*ev));
  return out;
}

TEST_F(LifecycleTest, StartsWithTheFourInitialStates) {
  auto s = lc_.States();
  EXPECT_EQ(s.App, "STARTING");
  EXPECT_EQ(s.Connection, "NA");
  EXPECT_EQ(s.Auth, "NA");
  EXPECT_EQ(s.Config, "NOT_CONFIGURED");
}

TEST_F(LifecycleTest, EverySetAppStateNotifiesEverySubscriber) {
  auto a = lc_.Subscribe("a", 5);
  auto b = lc_.Subscribe("b", 5);
  lc_.SetAppState("RUNNING", EventParams{{"k", "v"}});
  // Setting the same state again is still announced, and it also makes RUNNING the previous state.
  // Without parameters the event carries none at all, unlike the first one.
  lc_.SetAppState("RUNNING");
  EXPECT_EQ(lc_.PreviousAppState(), "RUNNING");
  for (const auto& ch : {a, b}) {
    auto evs = drain(ch);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].Type, "STATE");
    EXPECT_EQ(evs[0].Name, "");
    EXPECT_EQ(evs[0].State, "RUNNING");
    EXPECT_EQ(evs[0].Info, "sys");
    EXPECT_EQ(evs[0].Params, (EventParams{{"k", "v"}}));
    EXPECT_FALSE(evs[1].Params);
  }
  EXPECT_EQ(sink_->Lines()[0], "debug <sysEvt> New system state = RUNNING");
}

// Subscribing under a name already in use replaces the earlier queue, which then receives nothing
// more. Unsubscribing an unknown name has no effect.
TEST_F(LifecycleTest, AResubscribedNameGetsOnlyTheNewQueue) {
  auto old = lc_.Subscribe("main", 5);
  auto fresh = lc_.Subscribe("main", 5);
  lc_.SetAppState("RUNNING");
  EXPECT_TRUE(drain(old).empty());
  EXPECT_EQ(drain(fresh).size(), 1u);
  lc_.Unsubscribe("main");
  lc_.Unsubscribe("nobody");
  EXPECT_EQ(lc_.SubscriberCount(), 0u);
}

TEST_F(LifecycleTest, PublishDeliversTheEventBeforeTheStateItCauses) {
  lc_.SetAppState("NOT_CONFIGURED");
  auto ch = lc_.Subscribe("watcher", 5);
  lc_.Publish(named("CONFIGURED", "cmd"));
  auto evs = drain(ch);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Type, "EVENT");
  EXPECT_EQ(evs[0].Name, "CONFIGURED");
  // The event still carries the state from before the reaction; RUNNING first appears in the STATE
  // entry that follows it.
  EXPECT_EQ(evs[0].State, "NOT_CONFIGURED");
  EXPECT_EQ(evs[0].Info, "cmd");
  EXPECT_EQ(evs[1].Type, "STATE");
  EXPECT_EQ(evs[1].State, "RUNNING");
  EXPECT_EQ(lc_.ConfigState(), "CONFIGURED");
}

// Names are matched with their case, so "configured" does nothing. The config state starts as "X",
// a value Publish does not set in these cases, which shows that CONFIGURED alone changes it.
TEST_F(LifecycleTest, PublishReactsOnlyToItsThreeNames) {
  struct Case {
    const char* name;
    const char* wantApp;
    const char* wantConfig;
  } cases[] = {
      {"CONFIGURED", "RUNNING", "CONFIGURED"},
      {"CONFIGURING", "NOT_CONFIGURED", "X"},
      {"CONF_ERROR", "NOT_CONFIGURED", "X"},
      {"configured", "START", "X"},
      {"SOMETHING", "START", "X"},
  };
  for (const auto& c : cases) {
    Lifecycle lc;
    lc.SetAppState("START");
    lc.SetConfigState("X");
    lc.Publish(named(c.name));  // no subscriber: only the states move
    EXPECT_EQ(lc.AppState(), c.wantApp) << c.name;
    EXPECT_EQ(lc.ConfigState(), c.wantConfig) << c.name;
  }
}

TEST_F(LifecycleTest, AFullQueueDropsTheEventWithAWarning) {
  auto ch = lc_.Subscribe("main", 5);
  // The queue holds five entries, so S0 to S4 fit and S5 is dropped with the "State listener"
  // warning. The X published next is dropped with the "Event listener" warning. The newest entry
  // is the one lost, so the last one received is S4.
  for (int i = 0; i < 6; ++i) lc_.SetAppState("S" + std::to_string(i));
  lc_.Publish(named("X"));
  auto lines = sink_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning <sysEvt> State listener main is busy , event dropped"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning <sysEvt> Event listener main is busy , event dropped"), 1);
  auto evs = drain(ch);
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[4].State, "S4");
}

TEST_F(LifecycleTest, WaitForTheCurrentStateReturnsAtOnceWithoutSubscribing) {
  lc_.SetAppState("RUNNING");
  lc_.WaitForState("main", "RUNNING");
  EXPECT_EQ(lc_.SubscriberCount(), 0u);
  // The waiting line being the last one shows that no "Unsubscribing..." followed, as nothing had
  // been registered.
  EXPECT_EQ(sink_->Lines().back(), "debug <sysEvt> Waiting for state = RUNNING , current state = RUNNING");
}

TEST_F(LifecycleTest, WaitForStateSkipsEventsAndOtherStatesThenUnsubscribes) {
  lc_.SetAppState("NOT_CONFIGURED");
  auto waiter = std::async(std::launch::async, [&] { lc_.WaitForState("main", "RUNNING"); });
  // The log line is written under the lock that also registers the waiter: once it shows, every later
  // change reaches the waiter.
  ASSERT_TRUE(sink_->WaitFor("<sysEvt> Waiting for state = RUNNING , current state = NOT_CONFIGURED"));
  lc_.SetAppState("STARTUP_ERROR");
  lc_.Publish(named("NOTHING"));
  lc_.SetAppState("running");
  // Neither another state, an event nor "running" in lower case may end the wait. A zero timeout
  // merely asks whether the waiter has finished.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  // Ends the wait indirectly: the event moves the app state to RUNNING, and that state change is
  // what the waiter receives.
  lc_.Publish(named("CONFIGURED"));
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(lc_.SubscriberCount(), 0u);
  EXPECT_EQ(sink_->Lines().back(), "debug Unsubscribing...");
}

// A change racing with the start of the wait is never lost: without the check and the registration in
// one step, some of these waits would hang.
TEST_F(LifecycleTest, WaitForStateLosesNoChangeThatRacesWithIt) {
  spdlog::default_logger()->set_level(spdlog::level::info);  // keep the sink out of the race
  // The second change is made without waiting for the thread, so over the rounds it can fall
  // before, during or after the waiter's own check of the state.
  for (int i = 0; i < 300; ++i) {
    lc_.SetAppState("NOT_CONFIGURED");
    auto waiter = std::async(std::launch::async, [&] { lc_.WaitForState("main", "RUNNING"); });
    lc_.SetAppState("RUNNING");
    if (waiter.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the change to RUNNING was lost in round " << i;
      // The future returned by std::async blocks in its destructor until the task ends, so
      // returning with a stuck waiter would hang the test instead of reporting the failure.
      lc_.SetAppState("RUNNING");  // let the waiter go
      return;
    }
  }
}

}  // namespace
}  // namespace quelvar::model
