// SyncClient and the connection pool against a real mosquitto broker.
#include "vrelkit/sync_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bus_test_helpers.hpp"
#include "fixtures/mosquitto.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

const std::string kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1";
// All exchanges here share this one response topic, so the topic alone cannot tell two answers
// apart.
const std::string kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:quelvar/ad:1";

// Answers every request on kRequestTopic with what `answer` makes of it, published on the request's
// "resp_to". Runs on its own connection.
class Responder {
 public:
  using Answer = std::function<std::optional<VrelMessage>(const VrelMessage& request)>;

  // Checks with EXPECT because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor.
  Responder(const std::string& uri, Answer answer) : answer_(std::move(answer)) {
    mqt_ = NewMqttTransport(uri, "responder-" + NewUUID(), "", "", true, 1, 1);
    EXPECT_FALSE(mqt_->Start());
    // Registered before subscribing, so that a request arriving right after the subscription
    // already finds its channel.
    mqt_->RegisterChannel("requests", requests_);
    EXPECT_FALSE(mqt_->Subscribe(kRequestTopic));
    // Started last, since the loop uses the transport, the channel and the callback at once.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (auto m = requests_->Receive(stop)) {
        if (!(*m)->Payload) continue;
        // A callback that returns nullopt leaves the request unanswered.
        if (auto reply = answer_(*(*m)->Payload)) {
          // The reply goes to the address in the request; its own is emptied so that it does not
          // ask for an answer in turn.
          reply->ResponseToTopic.clear();
          (void)mqt_->PublishToTopic((*m)->Payload->ResponseToTopic, *reply);
        }
      }
    });
  }
  ~Responder() {
    // Cuts off new requests first, then asks the loop to end; the join follows when thread_ is
    // destroyed.
    mqt_->UnregisterChannel("requests");
    thread_.request_stop();
  }

 private:
  Answer answer_;
  std::shared_ptr<MqttTransport> mqt_;
  MessageChPtr requests_ = std::make_shared<MessageCh>(10);
  // Declared last, so it is destroyed and joined first, while the members its loop uses still
  // exist.
  std::jthread thread_;
};

VrelMessage request(const std::string& value) {
  auto m = NewStringMessage("cmd.site.get", "sentrel", value);
  // Responder publishes to this address, so a request without it could not be answered.
  m.ResponseToTopic = kResponseTopic;
  return m;
}

class SyncClientTest : public quelvar::testing::MosquittoTest {
 protected:
  void SetUp() override {
    // The random suffix keeps client IDs distinct: an MQTT broker drops an existing connection
    // when another one arrives with the same ID.
    mqt = NewMqttTransport(Broker().Uri(), "quelvar-" + NewUUID(), "", "", true, 1, 1);
    ASSERT_FALSE(mqt->Start());
    // Subscribed up front, so exchanges over this transport hear the answer without automatic
    // subscription.
    ASSERT_FALSE(mqt->Subscribe(kResponseTopic));
  }

  // Declared before mqt, so it is capturing before the transport starts and is destroyed after the
  // fixture lets go of it.
  LogCapture log;
  std::shared_ptr<MqttTransport> mqt;
};

TEST_F(SyncClientTest, ReturnsTheCorrelatedAnswerWhateverItsTypeServiceAndTopic) {
  Responder responder(Broker().Uri(), [](const VrelMessage& req) {
    // Passing the request as the last argument is what correlates the reply: its CorrelationID
    // becomes the request's UID, as checked below.
    return NewStringMessage("evt.other.report", "elsewhere", "answer to " + std::get<std::string>(req.Value),
                            std::nullopt, std::nullopt, &req);
  });
  SyncClient sc = NewSyncClient(mqt);
  auto req = request("q1");
  // Expected type and service that the answer does not have: only "corid" can match.
  auto [resp, err] = sc.SendVrelWithTopicResponse(kRequestTopic, req, kResponseTopic, "", "", 20);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->CorrelationID, req.UID);
  EXPECT_EQ(resp->Type, "evt.other.report");
}

TEST_F(SyncClientTest, MatchesAnUncorrelatedAnswerByTypeServiceAndTopic) {
  Responder responder(Broker().Uri(), [](const VrelMessage&) {
    // Built without the request, so the reply has no correlation and must be recognised by the
    // service, type and topic given to the exchange.
    return NewStringMessage("evt.site.report", "sentrel", "uncorrelated");
  });
  SyncClient sc(mqt);
  auto [resp, err] = sc.SendVrelWithTopicResponse(kRequestTopic, request("q"), kResponseTopic, "sentrel",
                                                  "evt.site.report", 20);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(resp);
  EXPECT_EQ(std::get<std::string>(resp->Value), "uncorrelated");
}

TEST_F(SyncClientTest, TimesOutWhenOnlyAnAnswerForAnotherTopicArrives) {
  // The answer has the right type and service but arrives on another topic and is not correlated.
  Responder responder(Broker().Uri(), [](const VrelMessage&) {
    auto m = NewStringMessage("evt.site.report", "sentrel", "wrong topic");
    return m;
  });
  // The answer goes to a topic our transport also hears but the exchange does not expect.
  auto req = request("q");
  // The responder answers here while the exchange waits on kResponseTopic; this difference is all
  // that should keep the answer from matching.
  req.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:someone_else/ad:1";
  ASSERT_FALSE(mqt->Subscribe(req.ResponseToTopic));
  auto probe = std::make_shared<MessageCh>(10);
  // Must be in place before the request goes out, or the answer could pass unseen and the last
  // check would prove nothing.
  mqt->RegisterChannel("probe", probe);

  SyncClient sc(mqt);
  auto [resp, err] = sc.sendVrelWithTopicResponse(kRequestTopic, req, kResponseTopic, "sentrel", "evt.site.report",
                                                  1500ms, false);
  EXPECT_EQ(err.Text(), "request timed out");
  EXPECT_FALSE(resp);
  // The limit of 1500ms is logged in seconds, hence 1.5.
  EXPECT_EQ(log.Count("<SyncClient> No response from queue for 1.5"), 1);
  // The answer did arrive (the probe saw it) and was not taken for ours.
  bool sawAnswer = false;
  while (auto m = probe->TryReceive()) sawAnswer |= (*m)->Topic == req.ResponseToTopic;
  EXPECT_TRUE(sawAnswer);
}

TEST_F(SyncClientTest, APublishFailureStillWaitsForTheTimeOut) {
  auto offline = NewMqttTransport(Broker().Uri(), "offline-" + NewUUID(), "", "", true, 1, 1);  // never started
  SyncClient sc(offline);
  // The publish error shows up in the log only; the caller gets the time-out after the full 300ms.
  auto [resp, err] = sc.sendVrelWithTopicResponse(kRequestTopic, request("q"), kResponseTopic, "", "", 300ms, false);
  EXPECT_EQ(err.Text(), "request timed out");
  EXPECT_EQ(log.Count("<SyncClient> error publishing to topic:"), 1);
  EXPECT_EQ(log.Count("<SyncClient> No response from queue for "), 1);
}

TEST_F(SyncClientTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  Responder responder(Broker().Uri(), [](const VrelMessage& req) {
    // Echoes the request's value, so a swapped answer shows up as the wrong number. Type, service
    // and topic are the same for all six, which leaves the correlation to tell them apart.
    return NewStringMessage("evt.site.report", "sentrel", std::get<std::string>(req.Value), std::nullopt, std::nullopt,
                            &req);
  });
  SyncClient sc(mqt);
  constexpr int kExchanges = 6;
  std::vector<std::string> answers(kExchanges);
  {
    // The jthreads join at the end of this block, so answers is read only after every exchange has
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kExchanges; ++i) {
      // i is copied because the loop goes on changing it; each thread writes its own element, so
      // no lock is needed.
      threads.emplace_back([&, i] {
        auto [resp, err] = sc.SendVrelWithTopicResponse(kRequestTopic, request("q" + std::to_string(i)),
                                                        kResponseTopic, "", "", 20);
        // A failed exchange leaves its element empty, which the comparison below then reports.
        if (!err && resp) answers[i] = std::get<std::string>(resp->Value);
      });
    }
  }
  for (int i = 0; i < kExchanges; ++i) EXPECT_EQ(answers[i], "q" + std::to_string(i));
}

// ---- the pool branch ---------------------------------------------------------------------------------

TEST_F(SyncClientTest, AnEmptyPoolOfSizeZeroRefusesWithoutTouchingTheTransport) {
  MqttConnectionConfigs tmpl;
  tmpl.ServerURI = Broker().Uri();
  // With room for no connection, the very first borrow is already one too many.
  auto pool = NewMqttConnectionPool(tmpl, "quelvar-pool", 0);
  SyncClient sc(mqt);
  sc.EnableConnectionPool(pool);
  auto [resp, err] = sc.SendVrelWithTopicResponse(kRequestTopic, request("q"), kResponseTopic, "", "", 1);
  // The pool's own error must come back, not a time-out, although the client was also given a
  // working transport.
  EXPECT_EQ(err.Text(), "too many connections");
  EXPECT_EQ(log.Count("<mq-pool> Too many connections"), 1);
  EXPECT_EQ(pool->Size(), 0);
}

TEST_F(SyncClientTest, APoolOfOneLendsItsConnectionAndTakesItBack) {
  Responder responder(Broker().Uri(), [](const VrelMessage& req) {
    return NewStringMessage("evt.site.report", "sentrel", std::get<std::string>(req.Value), std::nullopt, std::nullopt,
                            &req);
  });
  MqttConnectionConfigs tmpl;
  tmpl.ServerURI = Broker().Uri();
  tmpl.CleanSession = true;
  tmpl.SubQos = 1;
  tmpl.PubQos = 1;
  auto pool = NewMqttConnectionPool(tmpl, "quelvar-pool", 1);
  SyncClient sc(mqt);
  // From here on exchanges borrow from the pool; mqt, although subscribed to the response topic,
  // does not carry them.
  sc.EnableConnectionPool(pool);

  for (const std::string value : {"first", "second"}) {
    // With automatic subscription the borrowed connection hears the response topic for the exchange.
    auto [resp, err] = sc.sendVrelWithTopicResponse(kRequestTopic, request(value), kResponseTopic, "", "", 20s, true);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(resp);
    EXPECT_EQ(std::get<std::string>(resp->Value), value);
    EXPECT_EQ(pool->Size(), 1);  // the second exchange reuses the returned connection
  }
  // Two exchanges, one connection made, two returns: the second exchange borrowed what the first
  // gave back.
  EXPECT_EQ(log.Count("New connection "), 1);
  EXPECT_EQ(log.Count(" returned to pool."), 2);

  // While the only connection is lent out, another borrower is refused and nothing of it is returned.
  auto held = pool->BorrowConnection();
  ASSERT_FALSE(held.err);
  auto refused = pool->BorrowConnection();
  EXPECT_EQ(refused.err.Text(), "too many connections");
  EXPECT_EQ(refused.transport, nullptr);
  pool->ReturnConnection(held.id);
}

TEST_F(SyncClientTest, APooledConnectionThatCannotConnectFailsTheExchange) {
  MqttConnectionConfigs tmpl;
  // A port that was free a moment ago, so no broker is expected to listen there.
  tmpl.ServerURI = "tcp://127.0.0.1:" + std::to_string(quelvar::testing::FreePort());
  tmpl.StartFailRetryCount = 2;
  auto pool = NewMqttConnectionPool(tmpl, "quelvar-pool", 1);
  // Shrinks the pauses between connection attempts, so that the retries do not slow the test down.
  pool->SetTransportSetup([](MqttTransport& t) { t.SetRetryPauseUnit(1ms); });
  SyncClient sc(mqt);
  sc.EnableConnectionPool(pool);
  auto [resp, err] = sc.SendVrelWithTopicResponse(kRequestTopic, request("q"), kResponseTopic, "", "", 1);
  EXPECT_TRUE(err);
  // The failure must come from connecting, not from waiting in vain for an answer.
  EXPECT_NE(err.Text(), "request timed out");
  EXPECT_EQ(pool->Size(), 1);  // pooled anyway
}

}  // namespace
}  // namespace vrelkit
