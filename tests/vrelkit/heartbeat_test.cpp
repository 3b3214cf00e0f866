#include "vrelkit/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vrelkit {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> stuckNames(const Heartbeats& h) {
  std::vector<std::string> out;
  for (const auto& l : h.Stuck()) out.push_back(l.name);
  return out;
}

// A loop is late once its last beat is older than its bound; an idle loop is never late; a loop whose
// registration ended is no longer watched; a silenced loop is late whatever it does.
TEST(HeartbeatsTest, LateIdleUnregisteredAndSilencedLoops) {
  Heartbeats h;
  auto busy = h.Register("busy", 1s);
  auto idle = h.Register("idle", 1s);
  auto gone = h.Register("gone", 1s);
  auto fresh = h.Register("fresh", 1h);
  idle.Idle();
  EXPECT_TRUE(h.Stuck().empty());
  std::this_thread::sleep_for(1200ms);
  gone = {};
  EXPECT_EQ(stuckNames(h), std::vector<std::string>{"busy"});
  busy();
  EXPECT_TRUE(h.Stuck().empty());
  // Idle until the next beat, which starts the bound again.
  idle();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(stuckNames(h), (std::vector<std::string>{"busy", "idle"}));

  h.Silence("fresh");
  fresh();
  EXPECT_EQ(stuckNames(h), (std::vector<std::string>{"busy", "idle", "fresh"}));
  auto later = h.Register("fresh", 1h);  // silenced by name, also when registered afterwards
  EXPECT_EQ(h.Stuck().size(), 4u);
}

// Moving a registration keeps one entry; the moved-from handle neither beats nor unregisters.
TEST(HeartbeatsTest, MovedRegistrationStaysOne) {
  Heartbeats h;
  auto a = h.Register("loop", 1s);
  Heartbeats::Beat b = std::move(a);
  a();  // nothing
  a = {};
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(stuckNames(h), std::vector<std::string>{"loop"});
  b = {};
  EXPECT_TRUE(h.Stuck().empty());
}

}  // namespace
}  // namespace vrelkit
