// The company client against the HTTPS stand-in: the exact requests, the status rules of the three
// sends, bounded waits on a silent server, the host setting, and the key kept out of every log line.
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dudevazar/config.hpp"
#include "dudevazar/welto.hpp"
#include "dudevazar/welto_http.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "welto_standin.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::LogCapture;
using quelvar::testing::UtcTime;
using standin::WeltoEndpoint;
using namespace std::chrono_literals;

constexpr const char* kKey = "SharedAccessSignature sr=hh%2F1&sig=Zq9-DISTINCTIVE-KEY-7Xw&se=1700000000";

class WeltoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(welto_.Start(), "");
    settings_->SetCredentials("hh-1", kKey);
  }

  WeltoClientOptions Options() const {
    WeltoClientOptions o;
    o.url = welto_.Url();
    o.caFile = welto_.CaFile().string();
    return o;
  }
  std::shared_ptr<weltoClient> Client(WeltoClientOptions o) { return NewWeltoHTTPClient(settings_, std::move(o)); }
  std::shared_ptr<weltoClient> Client() { return Client(Options()); }

  static WeltoSensorMessage Sample() {
    WeltoSensorMessage m;
    m.Unit = "kW";
    m.Type = "Power";
    m.SensorID = 90;
    m.DeviceID = "hh-1";
    m.Value = 5;
    m.Timestamp = UtcTime(2021, 9, 1, 12, 5);
    m.TimestampZone = timeutil::Oslo();
    return m;
  }

  standin::WeltoStandin welto_;
  std::shared_ptr<config> settings_ = std::make_shared<config>();
};

// Each operation's request line, headers and body, all over one reused connection.
TEST_F(WeltoClientTest, ExactRequestsOverOneConnection) {
  const std::string etag = welto_.EnqueueOrder(R"({"ClassName":"Command"})");
  auto client = Client();
  ASSERT_FALSE(client->SendSensorMessage(Sample()));
  WeltoResponse response;
  response.DeviceID = "hh-1";
  response.RequestID = "req-7";
  ASSERT_FALSE(client->SendResponseMessage(response).err);
  auto order = client->FetchOrder();
  ASSERT_FALSE(order.err) << order.err.Text();
  EXPECT_EQ(order.value.status, 200);
  EXPECT_EQ(order.value.etag, "\"" + etag + "\"");
  EXPECT_EQ(order.value.body, R"({"ClassName":"Command"})");
  ASSERT_FALSE(client->SendDeleteMessage(etag));
  order = client->FetchOrder();
  EXPECT_EQ(order.value.status, 204);

  const auto requests = welto_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> lines = {
      "POST /devices/hh-1/messages/events?api-version=2020-03-13 HTTP/1.1",
      "POST /devices/hh-1/messages/events?api-version=2020-03-13 HTTP/1.1",
      "GET /devices/hh-1/messages/deviceBound?api-version=2020-03-13 HTTP/1.1",
      "DELETE /devices/hh-1/messages/deviceBound/" + etag + "?api-version=2020-03-13 HTTP/1.1",
      "GET /devices/hh-1/messages/deviceBound?api-version=2020-03-13 HTTP/1.1",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(requests[i].requestLine, lines[i]);
    EXPECT_EQ(requests[i].Header("Authorization"), kKey) << lines[i];
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json") << lines[i];
    EXPECT_EQ(requests[i].Header("Expect"), std::nullopt) << lines[i];
  }
  EXPECT_EQ(requests[0].body,
            R"({"Unit":"kW","Type":"Power","SensorId":90,"DeviceId":"hh-1","Value":5.0000,)"
            R"("TimeStamp":"2021-09-01T14:05:00+02:00","ClassName":"SensorValue"})");
  EXPECT_EQ(requests[1].body,
            R"({"DeviceId":"hh-1","RequestId":"req-7","State":1,"ErrorMessage":"","ClassName":"CommandResponse"})");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[3].body, "");
  EXPECT_EQ(welto_.Connections(), 1u);
  EXPECT_TRUE(welto_.Queue().empty());
}

// Credentials are read at each request; an ID or ETag is one path element whatever it holds, and an
// empty key is still sent, empty.
TEST_F(WeltoClientTest, CredentialsPerRequestAndPathElementsEncoded) {
  auto client = Client();
  settings_->SetCredentials("hh/../1?x=1 2", "");
  ASSERT_FALSE(client->SendSensorMessage(Sample()));
  EXPECT_TRUE(client->SendDeleteMessage("a\"/b"));
  const auto requests = welto_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine,
            "POST /devices/hh%2F..%2F1%3Fx%3D1%202/messages/events?api-version=2020-03-13 HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(requests[1].requestLine,
            "DELETE /devices/hh%2F..%2F1%3Fx%3D1%202/messages/deviceBound/a%22%2Fb?api-version=2020-03-13 HTTP/1.1");
}

// 304 counts as success for a report and as an error for an answer; a delete takes only 200 and 204.
TEST_F(WeltoClientTest, StatusRulesOfTheThreeSends) {
  auto client = Client();
  struct Case {
    int status;
    std::string sensor, response, remove;  // the error texts; "" for success
  } cases[] = {
      {200, "", "", ""},
      {204, "", "", ""},
      {304, "", "304 Not Modified", "error occured when sending delete queue message: 304 Not Modified"},
      {399, "", "399 Status", "error occured when sending delete queue message: 399 Status"},
      {400, "400 Bad Request", "400 Bad Request", "error occured when sending delete queue message: 400 Bad Request"},
      {401, "401 Unauthorized", "401 Unauthorized", "error occured when sending delete queue message: 401 Unauthorized"},
      {404, "404 Not Found", "404 Not Found", "error occured when sending delete queue message: 404 Not Found"},
      {500, "500 Internal Server Error", "500 Internal Server Error",
       "error occured when sending delete queue message: 500 Internal Server Error"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    welto_.Fail(WeltoEndpoint::kEvents, c.status);
    welto_.Fail(WeltoEndpoint::kDelete, c.status);
    EXPECT_EQ(client->SendSensorMessage(Sample()).Text(), c.sensor) << c.status;
    const WeltoPostResult answer = client->SendResponseMessage(WeltoResponse{});
    EXPECT_EQ(answer.err.Text(), c.response) << c.status;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(client->SendDeleteMessage("e-1").Text(), c.remove) << c.status;
    EXPECT_EQ(log->Count(spdlog::level::debug, fmt::format("Response sent and responded with {}", c.status)), 1);
  }
  // The company's answers are errors of the call, logged by whoever handles them: nothing here.
  EXPECT_EQ(log.Count("error "), 0);
}

// A server that accepts and never answers holds no call beyond the client's time-out; each failure
// is logged and returned. A value that cannot be encoded is never sent.
TEST_F(WeltoClientTest, SilentServerAndUnencodableValue) {
  auto options = Options();
  options.timeout = 500ms;
  auto client = Client(options);
  for (auto e : {WeltoEndpoint::kEvents, WeltoEndpoint::kDeviceBound, WeltoEndpoint::kDelete}) welto_.Stall(e);
  LogCapture log;
  EXPECT_TRUE(client->SendSensorMessage(Sample()));
  EXPECT_TRUE(client->SendResponseMessage(WeltoResponse{}).err);
  EXPECT_TRUE(client->SendDeleteMessage("e-1"));
  auto order = client->FetchOrder();
  EXPECT_TRUE(order.err);
  EXPECT_EQ(order.value.status, 0);
  EXPECT_EQ(log.Count("error Operation timed out after "), 3) << "sensor, response and delete log; the poll logs its own";

  auto nan = Sample();
  nan.Value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(client->SendSensorMessage(nan).Text(), "json: unsupported value: NaN");
  EXPECT_EQ(welto_.Events().size(), 2u);  // the stalled report and answer only
}

// TLS: without the stand-in's CA the peer is refused; with it, the host name and 127.0.0.1 both verify.
TEST_F(WeltoClientTest, PeersAreVerified) {
  auto options = Options();
  options.caFile.clear();
  EXPECT_TRUE(Client(options)->SendSensorMessage(Sample()));
  options = Options();
  options.url = fmt::format("https://127.0.0.1:{}/", welto_.Port());
  EXPECT_FALSE(Client(options)->SendSensorMessage(Sample()));
  EXPECT_EQ(welto_.Events().size(), 1u);
}

TEST(WeltoUrlTest, OnlyHttpsHostAndPort) {
  struct Case {
    const char* in;
    const char* want;  // "" when refused
  } cases[] = {
      {"https://welto.azure-devices.net", "https://welto.azure-devices.net"},
      {"HTTPS://localhost:8443/", "https://localhost:8443"},
      {"https://127.0.0.1:1", "https://127.0.0.1:1"},
      {"https://[::1]:65535", "https://[::1]:65535"},
      {"http://localhost", ""},
      {"https://", ""},
      {"https://host:0", ""},
      {"https://host:65536", ""},
      {"https://host:", ""},
      {"https://host/path", ""},
      {"https://host?x", ""},
      {"https://user:pw@host", ""},
      {"https://host:80:81", ""},
      {"https://[::1", ""},
      {"https://ho st", ""},
      {"localhost:8443", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWeltoUrl(c.in);
    EXPECT_EQ(r.value, c.want) << c.in;
    if (*c.want == '\0') {
      EXPECT_EQ(r.err.Text(), "QUELVAR_WELTO_URL is not of the form https://host[:port]") << c.in;
    }
  }
}

// A bad host setting is logged once and fails every request as unbuildable: nothing goes anywhere, never
// to the default host.
TEST_F(WeltoClientTest, BadHostSettingSendsNothing) {
  auto options = Options();
  options.url = fmt::format("https://user:{}@localhost:{}", kKey, welto_.Port());
  LogCapture log;
  auto client = Client(options);
  EXPECT_EQ(log->Count(spdlog::level::err, "QUELVAR_WELTO_URL is not of the form https://host[:port]"), 1);
  EXPECT_TRUE(client->SendSensorMessage(Sample()));
  EXPECT_TRUE(client->SendDeleteMessage("e-1"));
  EXPECT_EQ(log->Count(spdlog::level::debug, "creating client produced error"), 1);
  EXPECT_TRUE(client->FetchOrder().err);
  EXPECT_EQ(welto_.Connections(), 0u);
  for (const auto& l : log->Lines()) EXPECT_EQ(l.text.find("DISTINCTIVE"), std::string::npos) << l.text;
}

// A key that would break the header is refused before anything is sent; the refusal does not show it.
TEST_F(WeltoClientTest, KeyThatCannotBeAHeaderIsNotSent) {
  settings_->SetCredentials("hh-1", std::string("DISTINCTIVE\r\nX-Injected: 1"));
  LogCapture log;
  auto client = Client();
  auto err = client->SendSensorMessage(Sample());
  EXPECT_EQ(err.Text(), "the signature holds a character that an HTTP header cannot carry");
  EXPECT_TRUE(client->SendResponseMessage(WeltoResponse{}).err);
  EXPECT_TRUE(client->SendDeleteMessage("e"));
  EXPECT_TRUE(client->FetchOrder().err);
  EXPECT_EQ(welto_.Connections(), 0u);
  EXPECT_EQ(log->Count(spdlog::level::err, err.Text()), 3);
}

}  // namespace
}  // namespace quelvar::dudevazar
