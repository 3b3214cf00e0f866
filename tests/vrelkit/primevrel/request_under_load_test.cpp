// A request to the core made from a channel consumer whose own channel is full, against the real broker
// and the core stand-in: the answer must get past the messages queued for that channel.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/mosquitto.hpp"
#include "sentrel_standin.hpp"
#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/primevrel/api_client.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit::primevrel {
namespace {

using namespace std::chrono_literals;
using vrelkit::testing::LogCapture;
using vrelkit::testing::RawPeer;

TEST(RequestUnderLoadTest, AHandlerWhoseChannelIsFullGetsItsAnswer) {
  LogCapture log;
  quelvar::testing::MosquittoBroker broker;
  standin::SentrelStandin core(broker.Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"),
                               "sentrel-" + NewUUID().substr(0, 8));
  ASSERT_EQ(core.Start(), "");
  auto transport = NewMqttTransport(broker.Uri(), "quelvar-" + NewUUID().substr(0, 8), "", "", true, 1, 1);
  ASSERT_FALSE(transport->Start());
  auto api = NewApiClient(NewUUID().substr(0, 8), transport, false);
  api->SetRequestTimeout(60s);

  // The handler takes one event, then asks the core while the burst fills its channel.
  const std::string events = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:5_0";
  ASSERT_FALSE(transport->Subscribe(events));
  auto ch = std::make_shared<MessageCh>(10);
  transport->RegisterChannelWithFilter("handler", ch, {events, "*", "*"});
  Channel<bool> burstSent(1);
  Result<std::vector<Device>> devices{{}, Error("not asked")};
  std::jthread handler([&] {
    if (!ch->ReceiveFor(60s)) return;
    (void)burstSent.ReceiveFor(60s);
    devices = api->GetDevices(false);
  });

  RawPeer meter(broker.Uri());
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i)
    meter.Publish(events, NewFloatMessage("evt.meter.report", "meter_elec", i).SerializeToJson().value);
  // The channel and what may wait for it are full.
  ASSERT_TRUE(log.WaitFor("<MqttAd> Channel hand-over full, message dropped. Channel :handler", 1, 60s));
  (void)burstSent.Send(true);
  handler.join();
  ASSERT_FALSE(devices.err) << devices.err.Text();
  EXPECT_EQ(devices.value.size(), 11u);
  EXPECT_EQ(log.Count("Connection lost"), 0);
  transport->UnregisterChannel("handler");
}

}  // namespace
}  // namespace vrelkit::primevrel
