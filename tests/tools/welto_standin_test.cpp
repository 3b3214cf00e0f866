// The company stand-in as any HTTPS client sees it: its queue with its locks, redeliveries and dead
// letters, its refusals, its injected failures and stalls, and the connections it counts.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/fake_clock.hpp"
#include "http/http_client.hpp"
#include "welto_standin.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;
using quelvar::http::HttpClient;
using quelvar::http::HttpClientOptions;
using quelvar::http::HttpRequest;

class WeltoStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(welto_.Start(), "");
    HttpClientOptions o;
    o.caFile = welto_.CaFile().string();
    http_ = std::make_unique<HttpClient>(o);
  }
  quelvar::http::HttpResponse Do(const std::string& method, const std::string& path, std::string key = "k",
                                 std::vector<std::string> extra = {}) {
    HttpRequest r;
    r.method = method;
    r.url = welto_.Url() + path;
    r.headers = {"Authorization: " + key};
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    auto reply = http_->Do(r);
    EXPECT_FALSE(reply.err) << reply.err.Text();
    return reply.value;
  }

  // The ETag of the order a fetch hands out, without quotes; else the status.
  std::string Fetch() {
    auto got = Do("GET", kBound);
    if (got.status != 200) return std::to_string(got.status);
    std::string etag = got.Header("ETag");
    return etag.size() >= 2 ? etag.substr(1, etag.size() - 2) : etag;
  }

  static constexpr const char* kBound = "/devices/hh/messages/deviceBound?api-version=2020-03-13";
  quelvar::testing::FakeClock clock_;
  WeltoStandin welto_{{}, 0, {.lock = 60s, .maxDeliveries = 3, .clock = &clock_}};
  std::unique_ptr<HttpClient> http_;
};

TEST_F(WeltoStandinTest, QueueServedInOrderUntilDeleted) {
  welto_.SetKey("k");
  const std::string first = welto_.EnqueueCommand("PowerOff", "r-1");
  const std::string second = welto_.EnqueueOrder("{}");
  auto got = Do("GET", kBound);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("ETag"), "\"" + first + "\"");
  auto order = nlohmann::json::parse(got.body);
  EXPECT_EQ(order["CommandName"], "PowerOff");
  EXPECT_EQ(order["RequestId"], "r-1");
  EXPECT_EQ(order["ClassName"], "Command");
  EXPECT_EQ(order["Parameters"]["AssetId"], 1);
  // Fetched, not removed: locked, so the next fetch gets the order behind it.
  EXPECT_EQ(Do("GET", kBound).Header("ETag"), "\"" + second + "\"");
  ASSERT_EQ(welto_.Queue().size(), 2u);
  EXPECT_EQ(welto_.Queue()[0].deliveries, 1);

  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + second + "?api-version=2020-03-13").status, 204);
  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + second + "?api-version=2020-03-13").status, 412);
  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + first + "?api-version=2020-03-13", "wrong").status, 401);
  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + first + "?api-version=2020-03-13").status, 204);
  EXPECT_EQ(Do("GET", kBound).status, 204);
  // Wrong version, method or path: 404; the events endpoint takes a body and records it.
  EXPECT_EQ(Do("GET", "/devices/hh/messages/deviceBound?api-version=2016-02-03").status, 404);
  EXPECT_EQ(Do("PUT", kBound).status, 404);
  EXPECT_EQ(Do("GET", "/devices//messages/deviceBound?api-version=2020-03-13").status, 404);
  HttpRequest post;
  post.method = "POST";
  post.url = welto_.Url() + "/devices/hh/messages/events?api-version=2020-03-13";
  post.headers = {"Authorization: k"};
  post.body = R"({"Value":1.0000})";
  EXPECT_EQ(http_->Do(post).value.status, 204);
  EXPECT_EQ(welto_.Events(), std::vector<std::string>{R"({"Value":1.0000})"});
  EXPECT_EQ(welto_.Requests().size(), 11u);
  // One kept-alive connection; a client that asks to close gets a fresh one next time.
  EXPECT_EQ(welto_.Connections(), 1u);
  Do("GET", kBound, "k", {"Connection: close"});
  Do("GET", kBound);
  EXPECT_EQ(welto_.Connections(), 2u);
}

// An order handed out and not deleted is hidden until its lock runs out, then handed out again, and set
// aside after its last delivery; the orders behind it are handed out meanwhile.
TEST_F(WeltoStandinTest, UndeletedOrderComesBackUntilSetAside) {
  const std::string bad = welto_.EnqueueOrder("not an order");
  const std::string next = welto_.EnqueueCommand("PowerOn");
  EXPECT_EQ(Fetch(), bad);
  EXPECT_EQ(Fetch(), next);
  EXPECT_EQ(Fetch(), "204");
  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + next + "?api-version=2020-03-13").status, 204);
  clock_.Advance(59s);
  EXPECT_EQ(Fetch(), "204");
  clock_.Advance(1s);
  EXPECT_EQ(Fetch(), bad);
  EXPECT_EQ(Fetch(), "204");
  clock_.Advance(60s);
  const std::string late = welto_.EnqueueCommand("PowerOff");  // behind it, but not locked
  EXPECT_EQ(Fetch(), bad);
  EXPECT_EQ(Fetch(), late);
  ASSERT_EQ(welto_.Queue().size(), 2u);
  EXPECT_EQ(welto_.Queue()[0].deliveries, 3);
  EXPECT_TRUE(welto_.DeadLetters().empty());

  // The third lock runs out: set aside, body and count kept; the other order comes back alone.
  clock_.Advance(60s);
  ASSERT_EQ(welto_.DeadLetters().size(), 1u);
  EXPECT_EQ(welto_.DeadLetters()[0].etag, bad);
  EXPECT_EQ(welto_.DeadLetters()[0].body, "not an order");
  EXPECT_EQ(welto_.DeadLetters()[0].deliveries, 3);
  ASSERT_EQ(welto_.Queue().size(), 1u);
  EXPECT_EQ(Fetch(), late);
  EXPECT_EQ(Fetch(), "204");
  EXPECT_EQ(Do("DELETE", "/devices/hh/messages/deviceBound/" + bad + "?api-version=2020-03-13").status, 412);

  // Each fetch that handed an order out says which and which delivery it was, and carries its body.
  std::vector<std::pair<std::string, int>> handedOut;
  for (const auto& r : welto_.Requests()) {
    if (r.endpoint == WeltoEndpoint::kDeviceBound && r.status == 200) {
      handedOut.emplace_back(r.etag, r.delivery);
      if (r.etag == bad) {
        EXPECT_EQ(r.reply, "not an order");
      }
    }
  }
  EXPECT_EQ(handedOut, (std::vector<std::pair<std::string, int>>{
                           {bad, 1}, {next, 1}, {bad, 2}, {bad, 3}, {late, 1}, {late, 2}}));
}

TEST_F(WeltoStandinTest, FailuresAndStalls) {
  welto_.Fail(WeltoEndpoint::kDeviceBound, 503, 2);
  EXPECT_EQ(Do("GET", kBound).status, 503);
  EXPECT_EQ(Do("GET", kBound).reason, "Service Unavailable");
  EXPECT_EQ(Do("GET", kBound).status, 204);

  // A stalled request is answered once the stall ends; a stall that lasts ends with the stand-in.
  welto_.Stall(WeltoEndpoint::kDeviceBound);
  auto answered = std::async(std::launch::async, [&] { return Do("GET", kBound).status; });
  ASSERT_TRUE(welto_.WaitForRequests(4, 20s));
  EXPECT_EQ(welto_.Requests().back().status, 0);
  welto_.Stall(WeltoEndpoint::kDeviceBound, false);
  EXPECT_EQ(answered.get(), 204);

  welto_.Stall(WeltoEndpoint::kEvents);
  HttpClient other([&] {
    HttpClientOptions o;
    o.caFile = welto_.CaFile().string();
    return o;
  }());
  auto held = std::async(std::launch::async, [&] {
    HttpRequest r;
    r.method = "POST";
    r.url = welto_.Url() + "/devices/hh/messages/events?api-version=2020-03-13";
    return other.Do(r);
  });
  ASSERT_TRUE(welto_.WaitForRequests(5, 20s));
  welto_.Stop();
  auto reply = held.get();
  EXPECT_TRUE(reply.err);  // closed unanswered
  EXPECT_EQ(reply.value.status, 0);
}

// Closed handshakes: a new connection ends in the TLS alert, one kept open is closed unanswered (and
// the client's fresh connection ends in the alert); nothing is recorded, and afterwards all is served.
TEST_F(WeltoStandinTest, ClosedHandshakes) {
  EXPECT_EQ(Do("GET", kBound).status, 204);  // its connection stays open
  welto_.CloseHandshakes();
  HttpRequest r;
  r.url = welto_.Url() + kBound;
  for (int i = 0; i < 2; ++i) {
    auto reply = http_->Do(r);
    ASSERT_TRUE(reply.err);
    EXPECT_EQ(reply.value.status, 0);
    EXPECT_NE(reply.err.Text().find("handshake failure"), std::string::npos) << reply.err.Text();
  }
  EXPECT_EQ(welto_.ClosedHandshakes(), 2u);
  EXPECT_EQ(welto_.Requests().size(), 1u);
  welto_.CloseHandshakes(false);
  EXPECT_EQ(Do("GET", kBound).status, 204);
}

}  // namespace
}  // namespace standin
