// The discovery responder against a real mosquitto broker.
#include "vrelkit/discovery/service_discovery_responder.hpp"

#include <gtest/gtest.h>

#include <regex>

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
