// One poll of the company's order queue: the order body decoder, every answer of the queue, the order of
// the steps (state change, answer, deletion) against the HTTPS stand-in, and what successive polls do
// with orders that cannot be acted on while the queue hands them out again.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/welto.hpp"
#include "dudevazar/welto_http.hpp"
#include "engine_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/welto_fake.hpp"
#include "welto_standin.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::LogCapture;
using quelvar::testing::RecordingWelto;
using standin::WeltoEndpoint;
using testing::kDeadDatabase;
using testing::MakeEngine;
using namespace std::chrono_literals;

constexpr const char* kKey = "SharedAccessSignature sr=hh&sig=Orders-DISTINCTIVE-9Qk&se=1";

std::string order(const std::string& name, const std::string& cls = "Command") {
  return R"({"CommandName":")" + name + R"(","Parameters":{"AssetId":7,"TimeStamp":"2021-10-05T14:03:07.25+02:00"},)"
         R"("RequestId":"req-1","ClassName":")" + cls + R"("})";
}

TEST(WeltoCommandTest, DecodesWhatTheCompanySends) {
  auto r = DecodeWeltoCommand(order("PowerOff"));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->CommandName, "PowerOff");
  EXPECT_EQ(r.value->RequestID, "req-1");
  EXPECT_EQ(r.value->ClassName, "Command");
  EXPECT_EQ(r.value->Parameters.AssetID, 7);
  EXPECT_EQ(r.value->Parameters.TimestampOffset, 2h);
  // Written back in the same form, member order and offset kept.
  EXPECT_EQ(vrelkit::ToJson(*r.value).value, order("PowerOff"));

  // Unknown keys are ignored, null members keep their zero value, the last of a repeated key counts.
  r = DecodeWeltoCommand(R"({"Extra":[1,{}],"CommandName":null,"Parameters":null,"ClassName":"X","ClassName":"Command"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->CommandName, "");
  EXPECT_EQ(r.value->ClassName, "Command");
  r = DecodeWeltoCommand(R"({"Parameters":{"AssetId":-9223372036854775808,"TimeStamp":null}})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value->Parameters.AssetID, INT64_MIN);
  // The JSON null is no command and no error.
  r = DecodeWeltoCommand(" null ");
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.value);
}

TEST(WeltoCommandTest, BadInput) {
  struct Case {
    std::string body;
    std::string err;
  } cases[] = {
      {"", "order: not JSON"},
      {"<html>Bad Gateway</html>", "order: not JSON"},
      {R"({"CommandName":"PowerOff")", "order: not JSON"},
      {R"({"CommandName":"PowerOff"} {})", "order: not JSON"},
      {"{\"CommandName\":\"Power\xff\"}", "order: not JSON"},
      {"[]", "order: a array, not an object"},
      {"\"PowerOff\"", "order: a string, not an object"},
      {"5", "order: a number, not an object"},
      {R"({"CommandName":5})", "order: \"CommandName\" is a number, not a string"},
      {R"({"ClassName":true})", "order: \"ClassName\" is a bool, not a string"},
      {R"({"RequestId":{}})", "order: \"RequestId\" is a object, not a string"},
      {R"({"Parameters":"x"})", "order: \"Parameters\" is a string, not a object"},
      {R"({"Parameters":{"AssetId":"7"}})", "order: \"AssetId\" is a string, not a number"},
      {R"({"Parameters":{"AssetId":1.5}})", "order: \"AssetId\" 1.5 is not a whole number"},
      {R"({"Parameters":{"AssetId":1e3}})", "order: \"AssetId\" 1000.0 is not a whole number"},
      {R"({"Parameters":{"AssetId":9223372036854775808}})", "order: \"AssetId\" 9223372036854775808 is beyond 64 bits"},
      {R"({"Parameters":{"AssetId":1e400}})", "order: not JSON"},
      {R"({"Parameters":{"TimeStamp":"2021-10-05 14:03:07"}})",
       "order: \"TimeStamp\": parsing time \"2021-10-05 14:03:07\": not of the form YYYY-MM-DDThh:mm:ss"},
      {R"({"Parameters":{"TimeStamp":1633435387}})", "order: \"TimeStamp\" is a number, not a string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeWeltoCommand(c.body);
    EXPECT_EQ(r.err.Text(), c.err) << c.body;
    EXPECT_FALSE(r.value) << c.body;
  }
}

class WeltoOrdersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(welto_.Start(), ""); }

  // An engine over the real client and the stand-in, sharing its settings with the client.
  std::shared_ptr<DudeVazar> EngineOnStandin() {
    WeltoClientOptions o;
    o.url = welto_.Url();
    o.caFile = welto_.CaFile().string();
    o.timeout = 1s;
    Options options;
    options.settings = std::make_shared<config>();
    options.welto = NewWeltoHTTPClient(options.settings, o);
    options.weltoDeletePause = 1ms;
    auto engine = MakeEngine(kDeadDatabase, std::move(options));
    engine->SetCredentials("hh-1", kKey);
    return engine;
  }
  std::shared_ptr<DudeVazar> EngineOnRecorder() {
    Options options;
    options.welto = recorder_;
    options.weltoDeletePause = 1ms;
    auto engine = MakeEngine(kDeadDatabase, std::move(options));
    engine->SetCredentials("hh-1", kKey);
    return engine;
  }
  static bool FlexState(const DudeVazar& engine) {
    return engine.Session().Running();
  }
  // Index of the first captured line at `level` with exactly `text`; -1 when none.
  static int LineOf(LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
    const auto lines = log->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].level == level && lines[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

  // The queue's locks run on a clock that moves only when a test moves it.
  quelvar::testing::FakeClock clock_;
  standin::WeltoStandin welto_{{}, 0, {.lock = 60s, .maxDeliveries = 3, .clock = &clock_}};
  std::shared_ptr<RecordingWelto> recorder_ = std::make_shared<RecordingWelto>();
};

// The road of a power-off order: state change, then the answer, then the deletion by the ETag
// without quotes; the next poll finds the queue empty and logs nothing at info level.
TEST_F(WeltoOrdersTest, PowerOffIsActedOnThenAnsweredThenDeleted) {
  auto engine = EngineOnStandin();
  const std::string etag = welto_.EnqueueOrder(order("PowerOff"));
  LogCapture log;
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_TRUE(FlexState(*engine));
  EXPECT_TRUE(welto_.Queue().empty());

  const auto requests = welto_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].requestLine, "GET /devices/hh-1/messages/deviceBound?api-version=2020-03-13 HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "POST /devices/hh-1/messages/events?api-version=2020-03-13 HTTP/1.1");
  EXPECT_EQ(requests[1].body,
            R"({"DeviceId":"hh-1","RequestId":"req-1","State":1,"ErrorMessage":"","ClassName":"CommandResponse"})");
  EXPECT_EQ(requests[2].requestLine,
            "DELETE /devices/hh-1/messages/deviceBound/" + etag + "?api-version=2020-03-13 HTTP/1.1");

  const int queued = LineOf(log, spdlog::level::info, "Welto queue is not empty");
  const int body = LineOf(log, spdlog::level::debug, "incomming json: " + order("PowerOff"));
  const int state = LineOf(log, spdlog::level::info, "Flex State changed (false -> true)");
  const int answered = LineOf(log, spdlog::level::debug, "Response sent and responded with 204");
  EXPECT_GE(queued, 0);
  EXPECT_GT(body, queued);
  EXPECT_GT(state, body);
  EXPECT_GT(answered, state);

  const auto before = log->Lines().size();
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_EQ(welto_.Requests().size(), 4u);
  for (size_t i = before; i < log->Lines().size(); ++i) EXPECT_LT(log->Lines()[i].level, spdlog::level::info);
}

// Orders that cannot be acted on (one that does not decode, one that is not a "Command") ahead of a
// power-on: each poll takes the next order that is not locked, so the power-on is acted on at the third
// poll. The other two come back after each lock and are treated the same way every time, never answered
// nor deleted, until the queue sets them aside after their last delivery.
TEST_F(WeltoOrdersTest, OrdersNotActedOnComeBackUntilSetAsideAndHoldNothingUp) {
  auto engine = EngineOnStandin();
  const std::string off = welto_.EnqueueOrder(order("PowerOff"));
  ASSERT_FALSE(engine->RunWeltoOrders());
  ASSERT_TRUE(FlexState(*engine));
  const std::string unreadableBody =
      R"({"CommandName":"PowerOn","Parameters":{"AssetId":7,"TimeStamp":"tomorrow"},"RequestId":"req-2","ClassName":"Command"})";
  const std::string unreadable = welto_.EnqueueOrder(unreadableBody);
  const std::string notice = welto_.EnqueueOrder(order("PowerOff", "Notice"));
  const std::string on = welto_.EnqueueOrder(order("PowerOn"));
  const std::string kUnreadable =
      R"(order: "TimeStamp": parsing time "tomorrow": not of the form YYYY-MM-DDThh:mm:ss)";

  LogCapture log;
  EXPECT_EQ(engine->RunWeltoOrders().Text(), kUnreadable);
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_TRUE(FlexState(*engine));
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_FALSE(FlexState(*engine));
  EXPECT_FALSE(engine->RunWeltoOrders());
  for (int delivery = 2; delivery <= 3; ++delivery) {
    clock_.Advance(60s);
    EXPECT_EQ(engine->RunWeltoOrders().Text(), kUnreadable) << delivery;
    EXPECT_FALSE(engine->RunWeltoOrders()) << delivery;
    EXPECT_FALSE(engine->RunWeltoOrders()) << delivery;
    EXPECT_FALSE(FlexState(*engine)) << delivery;
  }
  clock_.Advance(60s);
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_TRUE(welto_.Queue().empty());
  const auto aside = welto_.DeadLetters();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0].etag, unreadable);
  EXPECT_EQ(aside[1].etag, notice);
  EXPECT_EQ(aside[1].deliveries, 3);

  // What the company saw: fetches, and an answer and a deletion for the two commands only.
  const auto name = [&](const std::string& etag) {
    return etag == off ? "off" : etag == unreadable ? "unreadable" : etag == notice ? "notice" : etag == on ? "on" : etag;
  };
  std::vector<std::string> seen;
  for (const auto& r : welto_.Requests()) {
    if (r.endpoint == WeltoEndpoint::kDeviceBound) seen.push_back(r.status == 200 ? "GET " + name(r.etag) : "GET 204");
    if (r.endpoint == WeltoEndpoint::kEvents) seen.push_back("POST " + nlohmann::json::parse(r.body).value("RequestId", ""));
    if (r.endpoint == WeltoEndpoint::kDelete) seen.push_back("DELETE " + name(r.etag));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET off", "POST req-1", "DELETE off",
                                            "GET unreadable", "GET notice", "GET on", "POST req-1", "DELETE on", "GET 204",
                                            "GET unreadable", "GET notice", "GET 204",
                                            "GET unreadable", "GET notice", "GET 204",
                                            "GET 204"}));
  // And what the service logged, each time the same: the queue line and the body for both, and the
  // decoding error for the one that does not decode.
  EXPECT_EQ(log->Count(spdlog::level::info, "Welto queue is not empty"), 7);
  EXPECT_EQ(log->Count(spdlog::level::debug, "incomming json: " + unreadableBody), 3);
  EXPECT_EQ(log->Count(spdlog::level::debug, "incomming json: " + order("PowerOff", "Notice")), 3);
  EXPECT_EQ(log->Count(spdlog::level::err, kUnreadable), 3);
}

// A failed answer does not stop the deletion; failed deletions are retried after the pause until one
// succeeds, and none of it makes the poll fail. The answer the company failed is kept and sent again
// once it answers (here after the deletion), and one it then refuses is dropped with an error line.
TEST_F(WeltoOrdersTest, FailedAnswerAndDeleteRetries) {
  auto engine = EngineOnStandin();
  welto_.EnqueueOrder(order("PowerOn"));
  welto_.Fail(WeltoEndpoint::kEvents, 500, 1);
  welto_.Fail(WeltoEndpoint::kDelete, 404, 3);
  LogCapture log;
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_EQ(log->Count(spdlog::level::err, "Error when sending response: 500 Internal Server Error"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err,
                       "Delete message returned error error occured when sending delete queue message: 404 Not Found"),
            3);
  auto requests = welto_.Requests();
  ASSERT_EQ(requests.size(), 7u);  // GET, POST, 4 x DELETE, the answer again
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(requests[i].method, "DELETE");
  EXPECT_EQ(requests[6].endpoint, WeltoEndpoint::kEvents);
  EXPECT_EQ(requests[6].status, 204);
  EXPECT_EQ(requests[6].body, requests[1].body);
  EXPECT_EQ(log->Count(spdlog::level::info, "The answer to order req-1 is sent late"), 1);
  EXPECT_TRUE(welto_.Queue().empty());

  // Failed twice (the answer, and its try after the deletion), then refused when the empty queue's
  // answer lets it follow: dropped, never sent again.
  welto_.EnqueueOrder(order("PowerOff"));
  welto_.Fail(WeltoEndpoint::kEvents, 503, 2);
  EXPECT_FALSE(engine->RunWeltoOrders());
  welto_.Fail(WeltoEndpoint::kEvents, 400, 1);
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_EQ(log->Count(spdlog::level::err, "The company refused the answer to order req-1 with 400 Bad Request, dropped"), 1);
  requests = welto_.Requests();
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_EQ(welto_.Requests().size(), requests.size() + 1);  // the fetch alone
}

// An answer the company did not take is sent again only while its order is the latest: before the
// answer of a later order (once; then it is dropped), and never beside the fresh answer of the same
// order handed out again because its deletion failed. One refused at once is not kept.
TEST_F(WeltoOrdersTest, AnAnswerKeptFollowsOnceAndInTheOrderOfTheOrders) {
  auto engine = EngineOnStandin();
  LogCapture log;
  const auto poll = [&](const std::string& name, const std::string& requestId) {
    if (!name.empty()) welto_.EnqueueCommand(name, requestId);
    EXPECT_FALSE(engine->RunWeltoOrders()) << requestId;
  };
  // Taken late, before the answer of the next order.
  welto_.Fail(WeltoEndpoint::kEvents, 503, 2);
  poll("PowerOff", "off-1");
  poll("PowerOn", "on-1");
  // Failed a third time before the answer of the next order: dropped.
  welto_.Fail(WeltoEndpoint::kEvents, 503, 3);
  poll("PowerOff", "off-2");
  poll("PowerOn", "on-2");
  poll("", "");
  // Its deletion failed sixty times, so the company hands it out again after its lock: answered once.
  welto_.Fail(WeltoEndpoint::kEvents, 503, 2);
  welto_.Fail(WeltoEndpoint::kDelete, 500, 60);
  poll("PowerOff", "off-3");
  clock_.Advance(60s);
  poll("", "");
  poll("", "");
  // Refused at once: not kept.
  welto_.Fail(WeltoEndpoint::kEvents, 400, 1);
  poll("PowerOn", "on-3");
  poll("", "");

  std::vector<std::string> seen;
  for (const auto& r : welto_.Requests()) {
    if (r.endpoint == WeltoEndpoint::kDeviceBound) seen.push_back(fmt::format("GET {}", r.status));
    if (r.endpoint == WeltoEndpoint::kEvents) {
      seen.push_back(fmt::format("POST {} {}", nlohmann::json::parse(r.body).value("RequestId", ""), r.status));
    }
    if (r.endpoint == WeltoEndpoint::kDelete && r.status == 204) seen.push_back("DELETE");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET 200", "POST off-1 503", "DELETE", "POST off-1 503",                  //
                      "GET 200", "POST off-1 204", "POST on-1 204", "DELETE",                   //
                      "GET 200", "POST off-2 503", "DELETE", "POST off-2 503",                  //
                      "GET 200", "POST off-2 503", "POST on-2 204", "DELETE", "GET 204",        //
                      "GET 200", "POST off-3 503", "POST off-3 503",                            //
                      "GET 200", "POST off-3 204", "DELETE", "GET 204",                         //
                      "GET 200", "POST on-3 400", "DELETE", "GET 204"}));
  EXPECT_EQ(log->Count(spdlog::level::info, "The answer to order off-1 is sent late"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "The answer to order off-2 is dropped: the company has handed out order "
                                           "on-2 since"),
            1);
}

// Sixty failed deletions are the end of it: the order stays queued and the poll gives no error. An
// order without an ETag goes the same way (its deletion names no message).
TEST_F(WeltoOrdersTest, SixtyDeletionsAtMost) {
  auto engine = EngineOnRecorder();
  recorder_->QueueReply(200, "", order("PowerOff"));
  recorder_->FailDeletes(1000, vrelkit::Error("error occured when sending delete queue message: 404 Not Found"));
  LogCapture log;
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_TRUE(FlexState(*engine));
  const auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 62u);
  EXPECT_EQ(calls[0], "fetch");
  EXPECT_EQ(calls[1].substr(0, 9), "response ");
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i], "delete ");
  EXPECT_EQ(log->Count(spdlog::level::err,
                       "Delete message returned error error occured when sending delete queue message: 404 Not Found"),
            60);
}

// A stop ends the deletions at once, pause included: the company offers an undeleted order again, and
// a stop or a reconfiguration must not wait for an hour of retries.
TEST_F(WeltoOrdersTest, AStopEndsTheDeletions) {
  Options options;
  options.welto = recorder_;
  options.weltoDeletePause = 1h;
  auto engine = MakeEngine(kDeadDatabase, std::move(options));
  engine->SetCredentials("hh-1", kKey);
  recorder_->QueueReply(200, "\"e-1\"", order("PowerOff"));
  recorder_->FailDeletes(1000, vrelkit::Error("error occured when sending delete queue message: 404 Not Found"));
  std::stop_source stop;
  recorder_->OnDelete([&] { stop.request_stop(); });
  LogCapture log;
  EXPECT_FALSE(engine->RunWeltoOrders(stop.get_token()));
  const auto calls = recorder_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "delete e-1");
}

// A power-on is answered and deleted while its restore still runs (here paused for an hour between
// devices): the company's lock on the order does not run out behind the restore.
TEST_F(WeltoOrdersTest, APowerOnIsDeletedBeforeItsRestoreEnds) {
  Options options;
  options.welto = recorder_;
  options.weltoDeletePause = 1ms;
  options.restoreStep = 1h;
  auto engine = MakeEngine(kDeadDatabase, std::move(options));
  engine->SetCredentials("hh-1", kKey);
  ASSERT_FALSE(engine->SetRequiredFlexibleDevices(testing::DevicesFromFile("site.json")));
  engine->WithDeviceData([](DeviceData& d) {
    for (auto& f : *d.Flexdevices) f->Enabled = f->DeviceID == 5 || f->DeviceID == 7;  // thermostats: back on
  });
  LogCapture log;
  recorder_->QueueReply(200, "\"e-1\"", order("PowerOff"));
  EXPECT_FALSE(engine->RunWeltoOrders());
  recorder_->QueueReply(200, "\"e-2\"", order("PowerOn"));
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_EQ(recorder_->Calls().back(), "delete e-2");
  EXPECT_EQ(engine->Session().Current(), FlexSession::State::kEnding);
}

// Every answer of the queue that is not an order to act on: what the poll returns, what it logs, and
// that nothing is answered or deleted.
TEST_F(WeltoOrdersTest, RepliesThatAreNotActedOn) {
  auto engine = EngineOnRecorder();
  struct Case {
    long status;
    std::string body;
    std::string err;        // returned; "" for none
    std::string errorLine;  // logged at error level; "" for none
    bool queueLine;         // "Welto queue is not empty"
  } cases[] = {
      {204, "", "", "", false},
      {401, "", "welto error: 401", "", false},
      {404, "", "welto error: 404", "", false},
      {500, "{}", "welto error: 500", "", false},
      {202, order("PowerOff"), "welto error: 202", "", false},
      {200, "<html>Bad Gateway</html>", "order: not JSON", "order: not JSON", true},
      {200, R"({"Parameters":{"TimeStamp":"yesterday"}})",
       "order: \"TimeStamp\": parsing time \"yesterday\": not of the form YYYY-MM-DDThh:mm:ss", "order: \"TimeStamp\": parsing time \"yesterday\": not of the form YYYY-MM-DDThh:mm:ss", true},
      {200, R"({"Parameters":{"AssetId":2.5}})", "order: \"AssetId\" 2.5 is not a whole number",
       "order: \"AssetId\" 2.5 is not a whole number", true},
      {200, "null", "", "", true},
      {200, order("PowerOff", "Notice"), "", "", true},
      {200, order("PowerOff", "command"), "", "", true},
  };
  for (const auto& c : cases) {
    recorder_->QueueReply(c.status, "\"e-1\"", c.body);
    LogCapture log;
    EXPECT_EQ(engine->RunWeltoOrders().Text(), c.err) << c.status << " " << c.body;
    EXPECT_EQ(log->Count(spdlog::level::info, "Welto queue is not empty"), c.queueLine ? 1 : 0) << c.body;
    if (!c.errorLine.empty()) {
      EXPECT_EQ(log->Count(spdlog::level::err, c.errorLine), 1) << c.body;
    }
    EXPECT_EQ(log.Count("error "), c.errorLine.empty() ? 0 : 1) << c.body;
  }
  EXPECT_FALSE(FlexState(*engine));
  EXPECT_EQ(recorder_->Calls(), std::vector<std::string>(std::size(cases), "fetch"));

  // No reply at all, and a body that broke off: logged and returned.
  vrelkit::Result<WeltoOrderReply> failed;
  failed.err = vrelkit::Error("Couldn't connect to server");
  recorder_->QueueReply(failed);
  failed.value.status = 200;
  failed.err = vrelkit::Error("reply body larger than 1048576 bytes");
  recorder_->QueueReply(failed);
  LogCapture log;
  EXPECT_EQ(engine->RunWeltoOrders().Text(), "Couldn't connect to server");
  EXPECT_EQ(engine->RunWeltoOrders().Text(), "reply body larger than 1048576 bytes");
  EXPECT_EQ(log->Count(spdlog::level::err, "Couldn't connect to server"), 1);
  EXPECT_EQ(log->Count(spdlog::level::err, "reply body larger than 1048576 bytes"), 1);
  EXPECT_EQ(log->Count(spdlog::level::info, "Welto queue is not empty"), 1);
}

// An order of another name is still answered and deleted, and changes nothing.
TEST_F(WeltoOrdersTest, UnknownCommandIsAnsweredAndDeleted) {
  auto engine = EngineOnRecorder();
  recorder_->QueueReply(200, "\"a\"\"b\"", order("Reboot"));
  EXPECT_FALSE(engine->RunWeltoOrders());
  EXPECT_FALSE(FlexState(*engine));
  EXPECT_EQ(recorder_->Calls(),
            (std::vector<std::string>{"fetch",
                                      R"(response {"DeviceId":"hh-1","RequestId":"req-1","State":1,"ErrorMessage":"",)"
                                      R"("ClassName":"CommandResponse"})",
                                      "delete ab"}));
}

// The shared key is in no log line and no returned error on any path, even at trace level and when
// the company's own texts echo it.
TEST_F(WeltoOrdersTest, KeyNeverLogged) {
  auto engine = EngineOnStandin();
  LogCapture log;
  std::vector<std::string> errors;
  const auto poll = [&] { errors.push_back(engine->RunWeltoOrders().Text()); };

  welto_.EnqueueOrder(order("PowerOff"));
  welto_.Fail(WeltoEndpoint::kDelete, 401, 2);
  poll();  // acted on, two failed deletions
  welto_.Fail(WeltoEndpoint::kDeviceBound, 401, 1);
  poll();  // welto error: 401
  welto_.EnqueueOrder(R"({"CommandName":")" + std::string(kKey) + R"(","Parameters":{"TimeStamp":")" + kKey + R"("}})");
  poll();  // echoes the key in the body and in the time text
  welto_.Stall(WeltoEndpoint::kDeviceBound);
  poll();  // times out
  welto_.Stall(WeltoEndpoint::kDeviceBound, false);

  EXPECT_GE(log->Count(spdlog::level::err, "Delete message returned error error occured when sending delete queue message: 401 Unauthorized"), 2);
  EXPECT_EQ(errors[1], "welto error: 401");
  EXPECT_EQ(log.Count("error Operation timed out after "), 1);
  EXPECT_GE(log.Count("debug incomming json: {\"CommandName\":\"***\""), 1);
  for (const auto& l : log->Lines()) EXPECT_EQ(l.text.find("DISTINCTIVE"), std::string::npos) << l.text;
  for (const auto& e : errors) EXPECT_EQ(e.find("DISTINCTIVE"), std::string::npos) << e;
  // The stand-in did get the key, unchanged, on every request.
  for (const auto& r : welto_.Requests()) EXPECT_EQ(r.Header("Authorization"), kKey);
}

}  // namespace
}  // namespace quelvar::dudevazar
