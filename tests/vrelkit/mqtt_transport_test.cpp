// MqttTransport against a real mosquitto broker.
#include "vrelkit/mqtt_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "bus_test_helpers.hpp"
#include "fixtures/mosquitto.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit {
namespace {

using namespace std::chrono_literals;
using quelvar::testing::MosquittoBroker;
using quelvar::testing::MosquittoOptions;
using testing::LogCapture;
using testing::RawPeer;

std::string envelope(const std::string& type, const std::string& service) {
  auto json = NewStringMessage(type, service, "x").SerializeToJson();
  EXPECT_FALSE(json.err) << json.err.Text();
  return json.value;
}

// A configuration as the app uses it: clean session, QoS 1, a client id of its own.
MqttConnectionConfigs configsFor(const std::string& uri) {
  MqttConnectionConfigs c;
  c.ServerURI = uri;
  c.ClientID = "t-" + NewUUID();
  c.CleanSession = true;
  c.SubQos = 1;
  c.PubQos = 1;
  return c;
}

std::shared_ptr<MqttTransport> connected(const MosquittoBroker& broker) {
  auto t = NewMqttTransport(broker.Uri(), "t-" + NewUUID(), "", "", true, 1, 1);
  Error err = t->Start();
  EXPECT_FALSE(err) << err.Text();
  return t;
}

// Takes messages from `ch` until one arrives on `topic` (which is included); empty when none did in time.
std::vector<std::shared_ptr<const Message>> receiveUntil(MessageCh& ch, const std::string& topic) {
  std::vector<std::shared_ptr<const Message>> got;
  while (auto m = ch.ReceiveFor(20s)) {
    got.push_back(*m);
    if ((*m)->Topic == topic) return got;
  }
  return {};
}

std::vector<std::string> topicsOf(const std::vector<std::shared_ptr<const Message>>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m->Topic);
  return out;
}

std::vector<std::shared_ptr<const Message>> drain(MessageCh& ch) {
  std::vector<std::shared_ptr<const Message>> out;
  while (auto m = ch.TryReceive()) out.push_back(*m);
  return out;
}

class MqttTransportTest : public quelvar::testing::MosquittoTest {
 protected:
  LogCapture log;  // first member: outlives every transport of a test
};

// ---- connecting --------------------------------------------------------------------------------------

TEST(MqttTransportStart, TriesRetryCountMinusOneTimesWithSquaredPausesAndReturnsTheLastError) {
  LogCapture log;
  auto t = NewMqttTransport(fmt::format("tcp://127.0.0.1:{}", quelvar::testing::FreePort()), "x", "", "", true, 1, 1);
  t->SetStartFailRetryCount(4);
  t->SetRetryPauseUnit(1ms);
  Error err = t->Start();
  EXPECT_TRUE(err);
  EXPECT_EQ(log.Count("<MqttAd> Connecting to MQTT broker "), 1);
  EXPECT_EQ(log.Count("<MqttAd> Connection failed , retrying after "), 3);
  for (int pause : {1, 4, 9})
    EXPECT_EQ(log.Count(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", pause)), 1) << pause;
}

TEST(MqttTransportStart, RetryCountOfOneMakesNoAttemptAndReportsSuccess) {
  LogCapture log;
  auto c = configsFor(fmt::format("tcp://127.0.0.1:{}", quelvar::testing::FreePort()));
  c.StartFailRetryCount = 1;
  auto t = NewMqttTransportFromConfigs(c);
  EXPECT_FALSE(t->Start());
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(log.Count("Connection failed"), 0);
}

TEST(MqttTransportStart, UsesTheCredentials) {
  LogCapture log;
  MosquittoBroker broker(MosquittoOptions::WithPassword("hub", "s3cret"));
  struct Case {
    std::string user, password;
    bool connects;
  };
  for (const Case& c : {Case{"hub", "s3cret", true}, Case{"hub", "wrong", false}, Case{"", "", false}}) {
    auto t = NewMqttTransport(broker.Uri(), "t-" + NewUUID(), c.user, c.password, true, 1, 1);
    t->SetStartFailRetryCount(2);
    t->SetRetryPauseUnit(1ms);
    EXPECT_EQ(!t->Start(), c.connects) << c.user << "/" << c.password;
    EXPECT_EQ(t->IsConnected(), c.connects);
  }
}

// An address the library refuses is a failed start: nothing throws, nothing is retried, and every
// operation that needs the broker reports the address as written.
TEST(MqttTransportStart, AnAddressTheLibraryRefusesIsAFailedStart) {
  LogCapture log;
  Address app;
  app.MsgType = "evt";
  app.ResourceType = "app";
  app.ResourceName = "q";
  app.ResourceAddress = "1";
  const auto msg = NewStringMessage("evt.x", "x", "v");
  for (const std::string uri : {" tcp://127.0.0.1:1883", "\ttcp://127.0.0.1:1883", "http://127.0.0.1:1883",
                                "unix:///run/mosquitto.sock", "foo://broker", "TCP://127.0.0.1:1883"}) {
    std::shared_ptr<MqttTransport> t;
    ASSERT_NO_THROW(t = NewMqttTransport(uri, "x", "", "", true, 1, 1)) << uri;
    const std::string expected = "broker address \"" + uri + "\" refused: Invalid protocol scheme";
    EXPECT_EQ(t->Start().Text(), expected);
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(t->Subscribe("pt:j1/mt:evt/#").Text(), expected);
    EXPECT_EQ(t->Unsubscribe("pt:j1/mt:evt/#").Text(), expected);
    EXPECT_EQ(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:q/ad:1", msg).Text(), expected);
    EXPECT_FALSE(t->Publish(app, msg));  // fire and forget, as when not connected

    auto c = configsFor(uri);
    std::shared_ptr<MqttTransport> fromConfigs;
    ASSERT_NO_THROW(fromConfigs = NewMqttTransportFromConfigs(c)) << uri;
    EXPECT_EQ(fromConfigs->Start().Text(), expected);
  }
  EXPECT_EQ(log.Count("Connection failed , retrying"), 0);
}

// A publication while the connection is down fails at once and is never sent late.
TEST(MqttTransportPublish, NothingIsBufferedWhileTheConnectionIsDown) {
  LogCapture log;
  MosquittoBroker broker;
  auto t = connected(broker);
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker ."));
  broker.Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : The connection was lost."));
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:q/ad:1";
  Error err = t->PublishToTopic(topic, NewStringMessage("evt.outage", "x", "late"));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("Disconnected"), std::string::npos) << err.Text();
  Address app;
  app.MsgType = "evt";
  app.ResourceType = "app";
  app.ResourceName = "q";
  app.ResourceAddress = "1";
  EXPECT_FALSE(t->Publish(app, NewStringMessage("evt.outage", "x", "late")));

  broker.Start();
  RawPeer observer(broker.Uri());
  observer.Subscribe(topic);
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 2, 60s));
  ASSERT_FALSE(t->PublishToTopic(topic, NewStringMessage("evt.after", "x", "now")));
  auto got = observer.Next();
  ASSERT_TRUE(got);
  EXPECT_NE(got->payload.find("evt.after"), std::string::npos) << got->payload;
}

// ---- subscriptions -----------------------------------------------------------------------------------

TEST_F(MqttTransportTest, RecordsEachTopicOnceAndForgetsItOnUnsubscribe) {
  auto t = connected(Broker());
  auto ch = std::make_shared<MessageCh>(100);
  t->RegisterChannel("c", ch);
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:one/ad:1"));
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:one/ad:1"));
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/rt:app/rn:two/ad:1"));
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"pt:j1/mt:evt/rt:app/rn:one/ad:1", 1}, {"pt:j1/mt:evt/rt:app/rn:two/ad:1", 1}}));
  EXPECT_EQ(log.Count("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:app/rn:one/ad:1"), 2);

  ASSERT_FALSE(t->Unsubscribe("pt:j1/mt:evt/rt:app/rn:one/ad:1"));
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"pt:j1/mt:evt/rt:app/rn:two/ad:1", 1}}));
  RawPeer peer(Broker().Uri());
  peer.Publish("pt:j1/mt:evt/rt:app/rn:one/ad:1", "1");
  peer.Publish("pt:j1/mt:evt/rt:app/rn:two/ad:1", "2");
  // Delivery keeps arrival order, so the first message to arrive shows that "one" was not delivered.
  auto got = receiveUntil(*ch, "pt:j1/mt:evt/rt:app/rn:two/ad:1");
  EXPECT_EQ(topicsOf(got), std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:two/ad:1"});

  t->UnsubscribeAll();
  EXPECT_TRUE(t->Subscriptions().empty());
}

// A broker stand-in that accepts the connection and then never answers (no acknowledgement arrives),
// or answers every subscription with the failure code 0x80 (kRefuse), or drops the connection when a
// subscription arrives (kDrop), or does not even answer the connection (kMute).
class SilentBroker {
 public:
  enum Mode { kSilent, kRefuse, kDrop, kMute };
  explicit SilentBroker(Mode mode = kSilent) {
    const bool refuseSubscriptions = mode == kRefuse || mode == kDrop;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::jthread([this, refuseSubscriptions, mode] {
      conn_ = accept(listener_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[4096];
      if (read(conn_, buf, sizeof buf) <= 0) return;  // CONNECT
      const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
      if (mode != kMute) (void)!write(conn_, connack, sizeof connack);
      std::string in;
      for (ssize_t n; (n = read(conn_, buf, sizeof buf)) > 0;) {
        if (!refuseSubscriptions) continue;
        in.append(buf, static_cast<size_t>(n));
        // Whole packets: a type byte, a remaining length of up to 4 bytes, the rest.
        while (in.size() >= 2) {
          size_t len = 0, pos = 1;
          for (int shift = 0; pos < in.size() && pos <= 4; shift += 7) {
            auto b = static_cast<unsigned char>(in[pos++]);
            len |= static_cast<size_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) break;
          }
          if (in.size() < pos + len) break;
          if ((static_cast<unsigned char>(in[0]) >> 4) == 8 && mode == kDrop) {
            shutdown(conn_, SHUT_RDWR);
            return;
          }
          if ((static_cast<unsigned char>(in[0]) >> 4) == 8 && len >= 2) {  // SUBSCRIBE: refuse by packet id
            const unsigned char suback[] = {0x90, 0x03, static_cast<unsigned char>(in[pos]),
                                            static_cast<unsigned char>(in[pos + 1]), 0x80};
            (void)!write(conn_, suback, sizeof suback);
          }
          in.erase(0, pos + len);
        }
      }
    });
  }
  ~SilentBroker() {
    shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    if (conn_ >= 0) close(conn_);
  }
  std::string Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

 private:
  int listener_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::jthread thread_;
};

// Recorded only when the client is not connected: the next connection subscribes to the topic then.
TEST(MqttTransportSubscribe, BlankTopicsSucceedWithoutTheBrokerAndOnlyUnconnectedFailuresAreRecorded) {
  LogCapture log;
  auto idle = NewMqttTransport(fmt::format("tcp://127.0.0.1:{}", quelvar::testing::FreePort()), "x", "", "", true, 1, 1);
  EXPECT_FALSE(idle->Subscribe(""));
  EXPECT_FALSE(idle->Subscribe(" \t "));
  Error err = idle->Subscribe("pt:j1/mt:evt/#");  // never started
  EXPECT_TRUE(err);
  EXPECT_EQ(log.Count("<MqttAd> Can't subscribe. Error :" + err.Text()), 1);
  EXPECT_EQ(idle->Subscriptions(), (std::map<std::string, int>{{"pt:j1/mt:evt/#", 1}}));

  SilentBroker refusing(SilentBroker::kRefuse);
  auto t = NewMqttTransport(refusing.Uri(), "y", "", "", true, 1, 1);
  ASSERT_FALSE(t->Start());
  err = t->Subscribe("pt:j1/mt:evt/#");
  EXPECT_TRUE(err);
  EXPECT_EQ(log.Count("<MqttAd> Can't subscribe. Error :" + err.Text()), 1);
  EXPECT_TRUE(t->Subscriptions().empty());
}

// A connection lost between the subscription and its acknowledgement: the topic is kept, so the next
// connection subscribes to it.
TEST(MqttTransportSubscribe, AConnectionLostBeforeTheAcknowledgementKeepsTheTopic) {
  LogCapture log;
  SilentBroker dropping(SilentBroker::kDrop);
  auto t = NewMqttTransport(dropping.Uri(), "z", "", "", true, 1, 1);
  ASSERT_FALSE(t->Start());
  t->SetAckTimeout(5s);
  Error err = t->Subscribe("pt:j1/mt:evt/#");
  EXPECT_TRUE(err);
  EXPECT_EQ(t->Subscriptions(), (std::map<std::string, int>{{"pt:j1/mt:evt/#", 1}})) << err.Text();
}

// A peer that takes the connection and never answers it (as behind a filter that drops packets) holds
// an attempt no longer than the connect time-out.
TEST(MqttTransportStart, GivesUpOnABrokerThatNeverAnswers) {
  LogCapture log;
  SilentBroker mute(SilentBroker::kMute);
  auto t = NewMqttTransport(mute.Uri(), "m", "", "", true, 1, 1);
  t->SetStartFailRetryCount(2);
  t->SetRetryPauseUnit(1ms);
  t->SetConnectTimeout(300ms);
  EXPECT_EQ(t->Start().Text(), "MQTT error [-1]: TCP/TLS connect failure");
  EXPECT_FALSE(t->IsConnected());
}

// The address forms the transport takes, and the reasons for those it refuses at once.
TEST(MqttTransportStart, AcceptsTheKnownAddressFormsAndRefusesOthersWithTheirReason) {
  LogCapture log;
  MosquittoBroker broker;
  const int port = broker.Port();
  struct Case {
    std::string uri, refusal;  // no refusal: connects
  };
  const std::vector<Case> cases = {
      {fmt::format("tcp://127.0.0.1:{}", port), ""},
      {fmt::format("mqtt://127.0.0.1:{}", port), ""},
      {fmt::format("127.0.0.1:{}", port), ""},
      {fmt::format("tcp://127.0.0.1:{}/ignored", port), ""},
      {"ws://127.0.0.1:80", "WebSocket connections are not supported"},
      {"wss://127.0.0.1:443", "WebSocket connections are not supported"},
      {"tcp://127.0.0.1:http", "Invalid port"},
      {"tcp://127.0.0.1:0", "Invalid port"},
      {"tcp://127.0.0.1:65536", "Invalid port"},
      {"tcp://127.0.0.1:", "Invalid port"},
      {"tcp://[::1", "Invalid IPv6 address"},
      {"tcp://", "Missing host"},
      {"tcp://:1883", "Missing host"},
  };
  for (const Case& c : cases) {
    auto t = NewMqttTransport(c.uri, "t-" + NewUUID(), "", "", true, 1, 1);
    t->SetStartFailRetryCount(2);
    Error err = t->Start();
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.uri << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "broker address \"" + c.uri + "\" refused: " + c.refusal);
    }
  }
}

TEST(MqttTransportAck, GivesUpWaitingForAnAcknowledgement) {
  LogCapture log;
  SilentBroker broker;
  auto t = NewMqttTransport(broker.Uri(), "x", "", "", true, 1, 1);
  ASSERT_FALSE(t->Start());
  t->SetAckTimeout(200ms);
  EXPECT_EQ(t->Subscribe("pt:j1/mt:evt/#").Text(), "subscribe timed out");
  EXPECT_EQ(log.Count("<MqttAd> Subscribe operation timed out"), 1);
  EXPECT_TRUE(t->Subscriptions().empty());
  EXPECT_EQ(t->Unsubscribe("pt:j1/mt:evt/#").Text(), "unsubscribe timed out");
  EXPECT_EQ(log.Count("<MqttAd> Unsubscribe operation timed out"), 1);

  // The subscriptions restored on connecting wait no longer: that wait holds every subscription call.
  SilentBroker second;
  auto r = NewMqttTransport(second.Uri(), "y", "", "", true, 1, 1);
  r->SetAckTimeout(200ms);
  EXPECT_TRUE(r->Subscribe("pt:j1/mt:evt/#"));  // not connected yet: kept for the connection
  ASSERT_FALSE(r->Start());
  EXPECT_TRUE(log.WaitFor("Can't subscribe. Error :subscribe timed out"));
  EXPECT_EQ(r->Subscriptions().size(), 1u);
}

TEST(MqttTransportReconnect, RestoresEverySubscriptionAfterTheBrokerRestarts) {
  LogCapture log;
  MosquittoBroker broker;
  auto t = connected(broker);
  auto ch = std::make_shared<MessageCh>(100);
  t->RegisterChannel("c", ch);
  const std::vector<std::string> topics = {"pt:j1/mt:evt/rt:app/rn:a/ad:1", "pt:j1/mt:cmd/rt:app/rn:b/ad:1"};
  for (const auto& topic : topics) ASSERT_FALSE(t->Subscribe(topic));
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker ."));

  broker.Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : "));
  broker.Start();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 2, 60s));

  // The re-subscription completes shortly after the connection: publish until each topic gets through.
  RawPeer peer(broker.Uri());
  for (const auto& topic : topics) {
    bool arrived = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !arrived && std::chrono::steady_clock::now() < deadline;) {
      peer.Publish(topic, envelope("evt.x.report", "x"));
      if (auto m = ch->ReceiveFor(500ms)) arrived = (*m)->Topic == topic;
    }
    EXPECT_TRUE(arrived) << topic;
    while (ch->TryReceive()) {
    }
  }
  EXPECT_EQ(t->Subscriptions().size(), topics.size());
  EXPECT_EQ(log.Count("Can't subscribe"), 0);
}

TEST(MqttTransportReconnect, KeepsConnectingAfterAFailedStartAndSubscribesWhatWasAskedMeanwhile) {
  LogCapture log;
  MosquittoBroker broker;
  broker.Stop();
  auto t = NewMqttTransport(broker.Uri(), "t-" + NewUUID(), "", "", true, 1, 1);
  t->SetStartFailRetryCount(2);
  t->SetRetryPauseUnit(1ms);
  t->SetReconnectPauseBase(10ms);
  auto ch = std::make_shared<MessageCh>(100);
  t->RegisterChannel("c", ch);
  ASSERT_TRUE(t->Start());
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:late/ad:1";
  EXPECT_TRUE(t->Subscribe(topic));  // not connected: refused now, subscribed on connection
  ASSERT_TRUE(log.WaitFor("<MqttAd> Still no connection with MQTT broker , retrying after 0.01 sec.... "));

  broker.Start();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 1, 60s));
  std::optional<RawPeer> peer(std::in_place, broker.Uri());
  auto arrives = [&] {
    // The subscription completes shortly after the connection: publish until the message gets through.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      peer->Publish(topic, envelope("cmd.x.get", "x"));
      if (auto m = ch->ReceiveFor(500ms); m && (*m)->Topic == topic) return true;
    }
    return false;
  };
  EXPECT_TRUE(arrives());

  // From here on the library's own reconnection serves.
  broker.Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : "));
  broker.Start();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 2, 60s));
  peer.emplace(broker.Uri());
  while (ch->TryReceive()) {
  }
  EXPECT_TRUE(arrives());
  EXPECT_EQ(log.Count("Can't subscribe. Error :"), 1);  // only the one while disconnected
}

// ---- delivery ----------------------------------------------------------------------------------------

TEST_F(MqttTransportTest, OffersEachMessageToTheChannelsWhoseFiltersAcceptIt) {
  auto t = connected(Broker());
  ASSERT_FALSE(t->Subscribe("#"));
  auto all = std::make_shared<MessageCh>(100);
  auto disc = std::make_shared<MessageCh>(100);
  auto svc = std::make_shared<MessageCh>(100);
  auto func = std::make_shared<MessageCh>(100);
  auto boom = std::make_shared<MessageCh>(100);
  auto dropped = std::make_shared<MessageCh>(100);
  t->RegisterChannel("all", all);
  t->RegisterChannelWithFilter("disc", disc, {"pt:j1/mt:cmd/rt:discovery", "*", "*"});
  t->RegisterChannelWithFilter("svc", svc, {"pt:j1/mt:evt/#", "out_bin_switch", "evt.binary.report"});
  t->RegisterChannelWithFilterFunc("func", func, [](const std::string&, const Address& a, const VrelMessage* m) {
    return a.ResourceName == "zw" && m != nullptr;
  });
  t->RegisterChannelWithFilterFunc("boom", boom, [](const std::string&, const Address&, const VrelMessage*) -> bool {
    throw std::runtime_error("filter failed");
  });
  // Registered and removed again: receives nothing.
  t->RegisterChannelWithFilter("dropped", dropped, {"#", "*", "*"});
  t->UnregisterChannel("dropped");
  // Re-registering without a filter keeps the earlier filter of that name.
  t->RegisterChannel("disc", disc);

  struct Case {
    std::string topic, payload;
    std::set<std::string> channels;
  };
  const std::string dev = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:5_0";
  const std::vector<Case> cases = {
      {"pt:j1/mt:evt/rt:discovery", envelope("evt.discovery.report", "system"), {"all"}},
      {"pt:j1/mt:cmd/rt:discovery", envelope("any.type", "any_service"), {"all", "disc"}},
      {"pt:j1/mt:cmd/rt:discovery", "not an envelope", {"all", "disc"}},
      {dev, envelope("evt.binary.report", "out_bin_switch"), {"all", "svc", "func"}},
      {dev, envelope("evt.binary.report", "meter_elec"), {"all", "func"}},
      {"pt:raw/mt:evt/rt:app/rn:zw/ad:1", "\x01\x02 raw", {"all"}},
      {"pt:j1/mt:evt/oops/rt:app", envelope("evt.x.report", "x"), {}},  // colon-less component: dropped
      {"pt:j1/mt:evt/rt:app/rn:end/ad:1", envelope("evt.end", "end"), {"all"}},
  };
  RawPeer peer(Broker().Uri());
  for (const Case& c : cases) peer.Publish(c.topic, c.payload);

  std::map<std::string, std::vector<std::shared_ptr<const Message>>> got;
  got["all"] = receiveUntil(*all, cases.back().topic);
  ASSERT_FALSE(got["all"].empty());
  // Delivery is sequential: once "all" has the last message, every earlier offer is done.
  got["disc"] = drain(*disc);
  got["svc"] = drain(*svc);
  got["func"] = drain(*func);
  got["boom"] = drain(*boom);
  got["dropped"] = drain(*dropped);

  for (const std::string name : {"all", "disc", "svc", "func", "boom", "dropped"}) {
    std::vector<std::string> expected;
    for (const Case& c : cases)
      if (c.channels.contains(name)) expected.push_back(c.topic);
    EXPECT_EQ(topicsOf(got[name]), expected) << name;
  }
  EXPECT_EQ(log.Count("<MqttAd> Error processing address :Incorrectly formatted address"), 1);
  // "boom" sorts after "all", so its filter may still be running on the last message.
  EXPECT_TRUE(log.WaitFor("<MqttAd> Filter CRASHED with error :filter failed", 7));

  const auto& a = got["all"];
  ASSERT_EQ(a.size(), 7u);
  // One decoded envelope is shared by every channel that receives the message.
  ASSERT_TRUE(a[1]->Payload);
  EXPECT_EQ(a[1]->Payload.get(), got["disc"][0]->Payload.get());
  EXPECT_EQ(a[1]->Payload->Type, "any.type");
  EXPECT_EQ(a[1]->Addr.ResourceType, "discovery");
  EXPECT_TRUE(a[1]->RawPayload.empty());
  // An undecodable "j1" payload still arrives, with no (or a partly filled) envelope.
  if (a[2]->Payload) {
    EXPECT_TRUE(a[2]->Payload->Type.empty());
  }
  EXPECT_EQ(a[3]->Addr.ServiceAddress, "5_0");
  // Other payload types come raw.
  EXPECT_EQ(a[5]->Payload, nullptr);
  EXPECT_EQ(a[5]->RawPayload, "\x01\x02 raw");
}

TEST_F(MqttTransportTest, AChannelNotReadInTimeLosesOnlyItsCopy) {
  auto t = connected(Broker());
  t->SetReceiveChTimeout(100ms);
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
  auto stuck = std::make_shared<MessageCh>(0);  // nobody ever reads it
  auto reader = std::make_shared<MessageCh>(10);
  t->RegisterChannel("a-stuck", stuck);
  t->RegisterChannel("b-reader", reader);
  RawPeer peer(Broker().Uri());
  peer.Publish("pt:j1/mt:evt/rt:app/rn:a/ad:1", envelope("evt.a", "a"));
  peer.Publish("pt:j1/mt:evt/rt:app/rn:b/ad:1", envelope("evt.b", "b"));
  auto got = receiveUntil(*reader, "pt:j1/mt:evt/rt:app/rn:b/ad:1");
  EXPECT_EQ(topicsOf(got), (std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:a/ad:1", "pt:j1/mt:evt/rt:app/rn:b/ad:1"}));
  EXPECT_TRUE(log.WaitFor("<MqttAd> Channel is not read for 0.1", 2));
  EXPECT_EQ(stuck->Size(), 0u);
}

// ---- delivery under load -----------------------------------------------------------------------------

const std::string kBurstTopic = "pt:j1/mt:evt/rt:app/rn:burst/ad:1";
const std::string kEchoTopic = "pt:j1/mt:cmd/rt:app/rn:echo/ad:1";
const std::string kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

std::string numbered(int i) { return envelope("evt.seq.report", std::to_string(i)); }

// Answers every request on `ch` from its own thread, as a channel consumer of the app does.
std::jthread echoer(MqttTransport& t, MessageChPtr ch) {
  return std::jthread([&t, ch](std::stop_token stop) {
    while (auto m = ch->Receive(stop)) {
      if (!(*m)->Payload) continue;
      const VrelMessage& req = *(*m)->Payload;
      (void)t.RespondToRequest(req, NewStringMessage("evt.echo.report", "echo", req.Service, std::nullopt, std::nullopt, &req));
    }
  });
}

std::string request(int i) {
  auto req = NewStringMessage("cmd.echo.get", std::to_string(i), "");
  req.ResponseToTopic = kReplyTopic;
  return req.SerializeToJson().value;
}

// The consumer's own channel is full while it publishes from its handler: publishing never waits for
// delivery, so every request is answered without a channel time-out.
TEST_F(MqttTransportTest, AConsumerPublishingWhileItsOwnChannelIsFullDoesNotStall) {
  auto t = connected(Broker());
  t->SetHandOverLimits(100000, 64 << 20);  // nothing dropped: every request must be answered
  ASSERT_FALSE(t->Subscribe(kEchoTopic));
  auto echo = std::make_shared<MessageCh>(1);
  t->RegisterChannelWithFilter("echo", echo, {kEchoTopic, "*", "*"});
  std::jthread answering = echoer(*t, echo);

  RawPeer peer(Broker().Uri());
  peer.Subscribe(kReplyTopic);
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) peer.Publish(kEchoTopic, request(i));
  int answered = 0;
  while (answered < kBurst && peer.Next(30s)) ++answered;
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(t->HandOverDrops(), 0u);
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for"), 0);
  EXPECT_EQ(log.Count("Connection lost"), 0);
  t->UnregisterChannel("echo");
  echo->Close();
}

// Bounded by bytes as well as by count: small copies pass the byte bound where large ones do not.
TEST_F(MqttTransportTest, TheHandOverIsBoundedByBytes) {
  auto t = connected(Broker());
  t->SetReceiveChTimeout(10min);
  t->SetHandOverLimits(1000, 10000);
  ASSERT_FALSE(t->Subscribe(kBurstTopic));
  ASSERT_FALSE(t->Subscribe(kEchoTopic));
  auto full = std::make_shared<MessageCh>(0);  // nobody waits on it: everything goes to the hand-over
  t->RegisterChannelWithFilter("full", full, {kBurstTopic, "*", "*"});
  auto done = std::make_shared<MessageCh>(1);
  t->RegisterChannelWithFilter("done", done, {kEchoTopic, "*", "*"});

  RawPeer peer(Broker().Uri());
  const std::string big(3000, 'x');  // with the topic, three fit in 10 000 bytes
  for (int i = 0; i < 5; ++i) peer.Publish(kBurstTopic, big);
  peer.Publish(kEchoTopic, "{}");
  ASSERT_TRUE(done->ReceiveFor(30s));
  EXPECT_EQ(t->HandOverDrops(), 2u);
  for (int i = 0; i < 10; ++i) peer.Publish(kBurstTopic, "{}");  // 35 bytes each: all fit
  peer.Publish(kEchoTopic, "{}");
  ASSERT_TRUE(done->ReceiveFor(30s));
  EXPECT_EQ(t->HandOverDrops(), 2u);
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(full->ReceiveFor(30s)) << i;
  EXPECT_FALSE(full->ReceiveFor(500ms));
}

// What waits for a channel is dropped when it is unregistered, and refused at once by a channel that
// its owner closed: no time-out is waited for it.
TEST_F(MqttTransportTest, WhatWaitsGoesWithItsChannel) {
  auto t = connected(Broker());
  t->SetReceiveChTimeout(10min);
  t->SetHandOverLimits(3, 1 << 20);
  ASSERT_FALSE(t->Subscribe(kBurstTopic));
  ASSERT_FALSE(t->Subscribe(kEchoTopic));
  auto gone = std::make_shared<MessageCh>(1);
  auto closed = std::make_shared<MessageCh>(1);
  auto done = std::make_shared<MessageCh>(1);
  t->RegisterChannelWithFilter("gone", gone, {kBurstTopic, "*", "*"});
  t->RegisterChannelWithFilter("closed", closed, {kBurstTopic, "*", "*"});
  t->RegisterChannelWithFilter("done", done, {kEchoTopic, "*", "*"});
  RawPeer peer(Broker().Uri());
  for (int i = 0; i < 5; ++i) peer.Publish(kBurstTopic, numbered(i));
  peer.Publish(kEchoTopic, "{}");
  ASSERT_TRUE(done->ReceiveFor(30s));
  EXPECT_EQ(t->HandOverDrops(), 2u);  // per channel: one in it, three waiting, one dropped

  t->UnregisterChannel("gone");
  auto first = gone->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ((**first).Payload->Service, "0");
  EXPECT_FALSE(gone->ReceiveFor(500ms));  // the three that waited are gone

  // Closed against the rules (still registered): what waits is refused, not timed out one by one.
  closed->Close();
  t->SetReceiveChTimeout(100ms);
  EXPECT_TRUE(log.WaitFor("<MqttAd> Channel hand-over caught up. Channel :closed dropped :1 messages"));
  EXPECT_EQ(log.Count("<MqttAd> Channel is not read for"), 0);
  EXPECT_EQ(log.Count("Channel :gone dropped"), 0);
}

// Payloads above the limit are dropped before decoding, with the topic and the size.
TEST_F(MqttTransportTest, DropsOversizedPayloadsUnread) {
  auto c = configsFor(Broker().Uri());
  c.MaxPayloadSize = 1000;
  std::vector<std::pair<std::shared_ptr<MqttTransport>, size_t>> transports = {
      {NewMqttTransportFromConfigs(c), 1000}, {NewMqttTransport(Broker().Uri(), "t-" + NewUUID(), "", "", true, 1, 1), 4u << 20}};
  std::vector<MessageChPtr> channels;
  for (auto& [t, limit] : transports) {
    ASSERT_FALSE(t->Start());
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
    channels.push_back(std::make_shared<MessageCh>(10));
    t->RegisterChannel("c", channels.back());
  }
  const std::vector<size_t> sizes = {1000, 1001, 4u << 20, (4u << 20) + 1};
  auto topic = [](size_t i) { return fmt::format("pt:j1/mt:evt/rt:app/rn:big/ad:{}", i); };
  RawPeer peer(Broker().Uri());
  for (size_t i = 0; i < sizes.size(); ++i) peer.Publish(topic(i), std::string(sizes[i], 'x'));
  const std::string end = "pt:j1/mt:evt/rt:app/rn:end/ad:1";
  peer.Publish(end, "{}");

  for (size_t n = 0; n < transports.size(); ++n) {
    const size_t limit = transports[n].second;
    std::vector<std::string> expected;
    for (size_t i = 0; i < sizes.size(); ++i)
      if (sizes[i] <= limit) expected.push_back(topic(i));
    expected.push_back(end);
    EXPECT_EQ(topicsOf(receiveUntil(*channels[n], end)), expected) << limit;
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(log.Count(fmt::format("<MqttAd> Payload too large, dropped. Topic :{} size :{} bytes , limit :{} bytes",
                                      topic(i), sizes[i], limit)),
                sizes[i] <= limit ? 0 : 1)
          << limit << " " << sizes[i];
    }
  }
}

TEST_F(MqttTransportTest, AFailureInsideDeliveryDropsThatMessageAndDeliveryGoesOn) {
  auto t = connected(Broker());
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("c", ch);
  t->SetMessageHandler([](const std::string& topic, const Address&, const VrelMessage*, std::string_view) {
    if (topic.find("rn:bad") != std::string::npos) throw std::runtime_error("handler failed");
  });
  RawPeer peer(Broker().Uri());
  peer.Publish("pt:j1/mt:evt/rt:app/rn:bad/ad:1", envelope("evt.a", "a"));
  peer.Publish("pt:j1/mt:evt/rt:app/rn:good/ad:1", envelope("evt.b", "b"));
  auto got = receiveUntil(*ch, "pt:j1/mt:evt/rt:app/rn:good/ad:1");
  EXPECT_EQ(topicsOf(got), std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:good/ad:1"});
  EXPECT_EQ(log.Count("<MqttAd> onMessage CRASHED with error :handler failed"), 1);
}

TEST_F(MqttTransportTest, WithAHandlerAnUndecodablePayloadIsDropped) {
  auto t = connected(Broker());
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("c", ch);
  std::vector<std::string> handled;
  t->SetMessageHandler([&](const std::string& topic, const Address&, const VrelMessage*, std::string_view) {
    handled.push_back(topic);
  });
  RawPeer peer(Broker().Uri());
  peer.Publish("pt:j1/mt:evt/rt:app/rn:bad/ad:1", R"({"type":"x","val_t":"str_array"})");
  peer.Publish("pt:j1/mt:evt/rt:app/rn:good/ad:1", envelope("evt.b", "b"));
  auto got = receiveUntil(*ch, "pt:j1/mt:evt/rt:app/rn:good/ad:1");
  EXPECT_EQ(topicsOf(got), std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:good/ad:1"});
  EXPECT_EQ(handled, std::vector<std::string>{"pt:j1/mt:evt/rt:app/rn:good/ad:1"});
  EXPECT_EQ(log.Count("<MqttAd> Error processing payload :"), 1);
}

TEST_F(MqttTransportTest, SurvivesTheFuzzCorpusSentThroughTheBroker) {
  auto t = connected(Broker());
  ASSERT_FALSE(t->Subscribe("#"));
  auto all = std::make_shared<MessageCh>(1000);
  t->RegisterChannel("all", all);
  RawPeer peer(Broker().Uri());

  // Every envelope sample arrives, decodable or not; every topic sample arrives when it parses.
  const std::filesystem::path corpus = std::filesystem::path(QUELVAR_SOURCE_DIR) / "fuzz" / "corpus";
  std::vector<std::string> expected;
  const std::string j1 = "pt:j1/mt:evt/rt:app/rn:fuzz/ad:1";
  // The first 200 samples by name: the kept corpus holds thousands, more than the broker queues for one
  // client in a burst.
  std::vector<std::filesystem::path> samples;
  for (const auto& f : std::filesystem::directory_iterator(corpus / "fuzz_message_decode")) samples.push_back(f.path());
  std::sort(samples.begin(), samples.end());
  samples.resize(std::min<std::size_t>(samples.size(), 200));
  for (const auto& f : samples) {
    peer.Publish(j1, quelvar::testing::ReadFile(f));
    expected.push_back(j1);
  }
  for (const auto& f : std::filesystem::directory_iterator(corpus / "fuzz_address")) {
    std::istringstream lines(quelvar::testing::ReadFile(f.path()));
    for (std::string topic; std::getline(lines, topic);) {
      // Wildcards and empty topics cannot be published.
      if (topic.empty() || topic.find_first_of("+#") != std::string::npos) continue;
      peer.Publish(topic, "{}");
      auto parsed = NewAddressFromString(topic);
      if (!parsed.err) expected.push_back(topic);
    }
  }
  ASSERT_GT(expected.size(), 10u);
  const std::string end = "pt:j1/mt:evt/rt:app/rn:end/ad:1";
  peer.Publish(end, "{}");
  expected.push_back(end);
  EXPECT_EQ(topicsOf(receiveUntil(*all, end)), expected);
}

// ---- publishing --------------------------------------------------------------------------------------

TEST_F(MqttTransportTest, PublishesWithAndWithoutTheGlobalPrefix) {
  RawPeer observer(Broker().Uri());
  observer.Subscribe("#");
  struct Case {
    std::string prefix;
    std::string expectedPrefix;
  };
  for (const Case& c : {Case{"", ""}, Case{"site7", "site7/"}}) {
    auto configs = configsFor(Broker().Uri());
    configs.GlobalTopicPrefix = c.prefix;
    auto t = NewMqttTransportFromConfigs(configs);
    ASSERT_FALSE(t->Start());
    Address app;
    app.MsgType = "evt";
    app.ResourceType = "app";
    app.ResourceName = "quelvar";
    app.ResourceAddress = "1";
    auto msg = NewStringMessage("evt.x.report", "x", "v");
    EXPECT_FALSE(t->Publish(app, msg));
    auto got = observer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, c.expectedPrefix + "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1");
    EXPECT_EQ(got->payload, msg.SerializeToJson().value);

    EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:rsp/rt:app/rn:x/ad:1", msg));
    got = observer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, c.expectedPrefix + "pt:j1/mt:rsp/rt:app/rn:x/ad:1");

    // Receiving: the prefix is subscribed with the topic and taken off before delivery.
    auto ch = std::make_shared<MessageCh>(10);
    t->RegisterChannel("c", ch);
    ASSERT_FALSE(t->Subscribe("pt:j1/mt:cmd/#"));
    EXPECT_TRUE(t->Subscriptions().contains(c.expectedPrefix + "pt:j1/mt:cmd/#"));
    observer.Publish(c.expectedPrefix + "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1", envelope("cmd.y.get", "y"));
    auto in = ch->ReceiveFor(20s);
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)->Topic, "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1");
    EXPECT_EQ((*in)->Addr.GlobalPrefix, "");
    while (observer.Next(0ms)) {
    }
  }
}

TEST_F(MqttTransportTest, ABurstOfPublicationsIsNeitherRefusedNorLost) {
  auto t = connected(Broker());
  RawPeer observer(Broker().Uri());
  observer.Subscribe("pt:j1/mt:evt/#");
  constexpr int kBurst = 1500;  // far beyond what the library buffers by default
  int refused = 0;
  for (int i = 0; i < kBurst; ++i)
    refused += t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:burst/ad:1", NewStringMessage("evt.x", "x", "v")) ? 1 : 0;
  EXPECT_EQ(refused, 0);
  int received = 0;
  while (received < kBurst && observer.Next(20s)) ++received;
  EXPECT_EQ(received, kBurst);
}

TEST_F(MqttTransportTest, RespondsOnTheRequestsResponseTopicOnly) {
  auto t = connected(Broker());
  RawPeer observer(Broker().Uri());
  observer.Subscribe("#");
  auto request = NewStringMessage("cmd.x.get", "x", "");
  auto response = NewStringMessage("evt.x.report", "x", "r", std::nullopt, std::nullopt, &request);
  EXPECT_EQ(t->RespondToRequest(request, response).Text(), "empty response topic");
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:asker/ad:1";
  EXPECT_FALSE(t->RespondToRequest(request, response));
  auto got = observer.Next();
  ASSERT_TRUE(got);  // the first message seen is the second response: the first was never sent
  EXPECT_EQ(got->topic, request.ResponseToTopic);
  EXPECT_NE(got->payload.find("\"corid\":\"" + request.UID + "\""), std::string::npos);
}

TEST_F(MqttTransportTest, PublishIgnoresTheConnectionButNotASerialisationError) {
  auto t = NewMqttTransport(Broker().Uri(), "t-" + NewUUID(), "", "", true, 1, 1);  // never started
  Address app;
  app.MsgType = "evt";
  app.ResourceType = "app";
  app.ResourceName = "q";
  app.ResourceAddress = "1";
  EXPECT_FALSE(t->Publish(app, NewStringMessage("evt.x", "x", "v")));
  EXPECT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:q/ad:1", NewStringMessage("evt.x", "x", "v")));
  auto bad = NewFloatMessage("evt.x", "x", std::nan(""));
  EXPECT_TRUE(t->Publish(app, bad));
  EXPECT_TRUE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:q/ad:1", bad));
}

// ---- TLS ---------------------------------------------------------------------------------------------

class MqttTransportTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = std::make_unique<MosquittoBroker>(MosquittoOptions::WithTls()); }
  static void TearDownTestSuite() { broker_.reset(); }

  // A certificate folder laid out as the transport expects it.
  void SetUp() override {
    const auto& tls = broker_->Tls();
    std::filesystem::copy_file(tls.caCert, certs_.Path() / "root-ca-1.pem");
    std::filesystem::copy_file(tls.clientCert, certs_.Path() / "client.pem");
    std::filesystem::copy_file(tls.clientKey, certs_.Path() / "client.key");
    std::filesystem::copy_file(tls.serverKey, certs_.Path() / "other.key");
  }

  MqttConnectionConfigs configs() const {
    MqttConnectionConfigs c = configsFor(broker_->Uri());
    c.StartFailRetryCount = 2;
    c.CertDir = certs_.Path().string();
    c.PrivateKeyFileName = "client.key";
    c.CertFileName = "client.pem";
    return c;
  }

  LogCapture log;
  quelvar::testing::TempDir certs_{"quelvar-certs"};
  static inline std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(MqttTransportTlsTest, ConnectsWithTheClientCertificateAndCarriesMessages) {
  auto t = NewMqttTransportFromConfigs(configs());
  EXPECT_EQ(log.Count("CA certificates are loaded."), 1);
  EXPECT_EQ(log.Count("Certificate is loaded."), 1);
  Error err = t->Start();
  ASSERT_FALSE(err) << err.Text();
  auto ch = std::make_shared<MessageCh>(10);
  t->RegisterChannel("c", ch);
  ASSERT_FALSE(t->Subscribe("pt:j1/mt:evt/#"));

  RawPeer peer(broker_->Uri(), {broker_->Tls().caCert.string(), broker_->Tls().clientCert.string(),
                                broker_->Tls().clientKey.string()});
  peer.Publish("pt:j1/mt:evt/rt:app/rn:tls/ad:1", envelope("evt.tls", "tls"));
  auto got = ch->ReceiveFor(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Payload->Type, "evt.tls");
}

TEST_F(MqttTransportTlsTest, WithoutTlsTheTlsBrokerRefuses) {
  auto c = configs();
  c.CertFileName = "";  // TLS is set up only when both files are named
  auto t = NewMqttTransportFromConfigs(c);
  EXPECT_TRUE(t->Start());
}

TEST_F(MqttTransportTlsTest, ReportsBadCertificateFiles) {
  struct Case {
    std::string key, cert, dir, error;
  };
  const std::string dir = certs_.Path().string();
  const std::vector<Case> cases = {
      {"client.key", "client.pem", dir + "/missing", "root-ca-1.pem"},
      // An empty file name still names a path: the folder itself, which does not read as a file.
      {"client.key", "", dir, dir + "/ is not a regular file"},
      {"", "client.pem", dir, dir + "/ is not a regular file"},
      // Only an empty path is "not specified": no folder and no name.
      {"client.key", "", "", "key specified but cert is not specified"},
      {"client.key", "absent.pem", dir, "absent.pem"},
      {"other.key", "client.pem", dir, "private key does not match public key"},
      {"client.pem", "client.pem", dir, "PEM data in key input"},
  };
  // Without a folder the files are looked up in the working directory.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(certs_.Path());
  for (const Case& c : cases) {
    auto t = NewMqttTransport(broker_->Uri(), "t-" + NewUUID(), "", "", true, 1, 1);
    Error err = t->ConfigureTls(c.key, c.cert, c.dir, false);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.key << " " << c.cert << ": " << err.Text();
  }
  std::filesystem::current_path(cwd);
  // From a configuration the error is logged and the transport comes back without TLS.
  auto c = configs();
  c.PrivateKeyFileName = "other.key";
  auto t = NewMqttTransportFromConfigs(c);
  EXPECT_EQ(log.Count("Certificate loading error :tls: private key does not match public key"), 1);
  EXPECT_TRUE(t->Start());
}

TEST_F(MqttTransportTlsTest, TheCloudBrokerFlagStillConnects) {
  auto c = configs();
  c.IsAws = true;  // offers ALPN "x-amzn-mqtt-ca"; mosquitto ignores it
  auto t = NewMqttTransportFromConfigs(c);
  Error err = t->Start();
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vrelkit
