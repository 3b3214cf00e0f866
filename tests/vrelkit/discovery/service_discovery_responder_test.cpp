// The discovery responder against a real mosquitto broker.
#include "vrelkit/discovery/service_discovery_responder.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../bus_test_helpers.hpp"
#include "fixtures/mosquitto.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit::discovery {
namespace {

using namespace std::chrono_literals;
using vrelkit::testing::LogCapture;
using vrelkit::testing::RawPeer;

const std::string kRequest = "pt:j1/mt:cmd/rt:discovery";
const std::string kReport = "pt:j1/mt:evt/rt:discovery";

Resource description() {
  Resource r;
  r.ResourceName = "quelvar";
  r.ResourceType = "app";
  r.Author = "a <b> & c";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = "quelvar";
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.Props = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  r.InstanceId = "1";
  return r;
}

class ServiceDiscoveryResponderTest : public quelvar::testing::MosquittoTest {
 protected:
  LogCapture log;
};

TEST_F(ServiceDiscoveryResponderTest, AnswersEveryRequestWithOneReport) {
  auto mqt = NewMqttTransport(Broker().Uri(), "quelvar-" + NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(mqt->Start());
  // The app's own transport also hears the report topic: the report must not count as a request.
  ASSERT_FALSE(mqt->Subscribe(kReport));
  ServiceDiscoveryResponder responder(mqt);
  responder.RegisterResource(description());
  responder.Start();
  ASSERT_TRUE(mqt->Subscriptions().contains(kRequest));

  RawPeer hub(Broker().Uri());
  hub.Subscribe(kReport);
  // Any payload, decodable or not, of any type and service, is a request.
  const std::vector<std::string> requests = {
      R"({"type":"cmd.discovery.request","serv":"system","val_t":"string","val":"","uid":"r1"})",
      "not even json",
  };
  std::vector<std::string> uids;
  for (const auto& payload : requests) {
    hub.Publish(kRequest, payload);
    auto report = hub.Next();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->topic, kReport);
    // The description's exact bytes, members in their declared order.
    static const std::regex form(
        R"re(\{"type":"evt\.discovery\.report","serv":"system","val_t":"object","val":(.*),"tags":null,)re"
        R"re("props":null,"ver":"1","corid":"","ctime":"[^"]+","uid":"([0-9a-f-]{36})"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report->payload, m, form)) << report->payload;
    EXPECT_EQ(m[1].str(),
              R"({"resource_name":"quelvar","resource_type":"app","resource_full_name":"","description":"",)"
              R"("author":"a \u003cb\u003e \u0026 c","version":"1","package_name":"","state":"","app_info":{},)"
              R"("adapter_info":{"fw_version":"all","technology":"quelvar","hw_dependency":null,)"
              R"("network_management_type":"inclusion_exclusion"},"config_required":false,"configs":null,)"
              R"("props":{"a":"2","z":"1"},"doc_url":"","is_instance_configurable":false,"instance_id":"1"})");
    uids.push_back(m[2].str());
  }
  EXPECT_NE(uids[0], uids[1]);
  // Each report came right after its request, so none was answered twice or taken for a request.
  EXPECT_EQ(log.Count("New responder request"), 2);
}

// Another channel of the app is not read during a burst of 10 000 messages: it fills up and its
// hand-over reaches its bound, but the transport's receiving never waits for it. The connection stays
// up, a discovery request sent right after the burst is answered, and the slow channel then gets, in
// arrival order, what it and its hand-over held; the drop counter accounts for the rest.
TEST_F(ServiceDiscoveryResponderTest, AnswersRightAfterABurstTowardAChannelNotRead) {
  auto mqt = NewMqttTransport(Broker().Uri(), "quelvar-" + NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(mqt->Start());
  mqt->SetReceiveChTimeout(10min);  // no time-outs: every copy is either delivered or counted
  const std::string burst = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:5_0";
  ASSERT_FALSE(mqt->Subscribe(burst));
  auto slow = std::make_shared<MessageCh>(10);
  mqt->RegisterChannelWithFilter("slow", slow, {burst, "*", "*"});
  ServiceDiscoveryResponder responder(mqt);
  responder.RegisterResource(description());
  responder.Start();

  RawPeer hub(Broker().Uri());
  hub.Subscribe(kReport);
  constexpr int kBurst = 10000;
  for (int i = 0; i < kBurst; ++i) {
    auto m = NewFloatMessage("evt.meter.report", "meter_elec", i);
    hub.Publish(burst, m.SerializeToJson().value);
  }
  // The broker may still be dropping the burst's copies for the app when the request comes (see below):
  // then it drops the request too, and the hub asks again. Only a broker that dropped may lose one.
  const std::string request = R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null})";
  hub.Publish(kRequest, request);
  auto report = hub.Next(10s);
  int asked = 1;
  for (; !report && asked < 5; ++asked) {
    hub.Publish(kRequest, request);
    report = hub.Next(5s);
  }
  ASSERT_TRUE(report) << "no discovery report while a channel was full; broker log:\n" << Broker().Log();
  if (asked > 1) {
    EXPECT_NE(Broker().Log().find("Outgoing messages are being dropped"), std::string::npos)
        << "a request was lost though the broker dropped nothing";
  }
  EXPECT_EQ(report->topic, kReport);
  EXPECT_TRUE(mqt->IsConnected());
  EXPECT_EQ(log.Count("Connection lost"), 0);

  // The request came after the burst, so every copy of the burst that reached the transport has been
  // offered by now. On a loaded machine the broker may drop part of the burst itself (it queues at most
  // 1000 messages for a client that reads slower than the peer publishes, and says so in its log):
  // those never reach the transport and are in no count of its own.
  const std::uint64_t dropped = mqt->HandOverDrops();
  const std::uint64_t held = slow->Capacity() + MqttTransport::kDefaultHandOverMessages;
  const bool brokerDropped = Broker().Log().find("Outgoing messages are being dropped") != std::string::npos;
  if (brokerDropped) {
    EXPECT_LT(dropped, kBurst - held);
  } else {
    EXPECT_EQ(dropped, kBurst - held);
  }
  std::vector<double> got;
  for (std::uint64_t i = 0; i < held; ++i) {
    auto m = slow->ReceiveFor(30s);
    ASSERT_TRUE(m) << "after " << got.size();
    got.push_back((*m)->Payload->GetFloatValue().value);
  }
  EXPECT_FALSE(slow->ReceiveFor(100ms));
  for (size_t i = 0; i < got.size(); ++i) {
    if (brokerDropped) {
      if (i > 0) {
        ASSERT_LT(got[i - 1], got[i]);  // in arrival order, with the broker's gaps
      }
    } else {
      ASSERT_EQ(got[i], static_cast<double>(i));
    }
  }
  EXPECT_EQ(log.Count("<MqttAd> Channel hand-over full, message dropped. Channel :slow topic :" + burst), 1);
  EXPECT_TRUE(log.WaitFor(fmt::format("<MqttAd> Channel hand-over caught up. Channel :slow dropped :{} messages", dropped)));
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for"), 0);
}

TEST_F(ServiceDiscoveryResponderTest, StopsAnsweringAfterStop) {
  auto mqt = NewMqttTransport(Broker().Uri(), "quelvar-" + NewUUID(), "", "", true, 1, 1);
  ASSERT_FALSE(mqt->Start());
  auto ch = std::make_shared<MessageCh>(10);
  mqt->RegisterChannel("everything", ch);
  {
    ServiceDiscoveryResponder responder(mqt);
    responder.Start();
    responder.Stop();
  }
  RawPeer hub(Broker().Uri());
  hub.Subscribe("pt:j1/mt:evt/#");
  hub.Publish(kRequest, "{}");
  // The request still reaches the transport, but nobody answers it.
  auto got = ch->ReceiveFor(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Topic, kRequest);
  hub.Publish("pt:j1/mt:evt/rt:app/rn:end/ad:1", "{}");
  auto next = hub.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, "pt:j1/mt:evt/rt:app/rn:end/ad:1");
}

}  // namespace
}  // namespace vrelkit::discovery
