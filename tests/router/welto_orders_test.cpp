// A power-off order of the company, end to end: the HTTPS stand-in queues it, one poll takes it, the
// loads are switched off over the real broker, their reports reach the company, and the order is
// answered and deleted.
#include <algorithm>
#include <string>
#include <vector>

#include "dudevazar/welto_http.hpp"
#include "router_fixture.hpp"
#include "welto_standin.hpp"

namespace quelvar::router {
namespace {

using namespace testing;

class WeltoOrdersRouterTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    ASSERT_EQ(company_.Start(), "");
    company_.SetKey("router-key");
    WriteConfig({{"flex_devices", {"flex_2", "flex_3", "flex_4", "flex_5"}},
                 {"activated", true},
                 {"welto_device_id", "hh-router"},
                 {"signature", "router-key"}});
    // The service's own wiring: the company client shares the engine's settings record.
    RouterOptions o = Options();
    o.engine.settings = std::make_shared<dudevazar::config>();
    dudevazar::WeltoClientOptions wo;
    wo.url = company_.Url();
    wo.caFile = company_.CaFile().string();
    o.welto = dudevazar::NewWeltoHTTPClient(o.engine.settings, wo);
    router_ = NewVrelRouter(transport_, lifecycle_, configs_, std::move(o));
    start();
    router().MakeSubscriptions();
  }

  standin::WeltoStandin company_;
};

TEST_F(WeltoOrdersRouterTest, PowerOffOrderSwitchesTheLoadsOffThenIsAnsweredAndDeleted) {
  // Enabled devices that are on: the switches of devices 2 and 4 and the thermostat of device 5.
  ASSERT_TRUE(device(2).CurrentState);
  ASSERT_TRUE(device(4).CurrentState);
  ASSERT_TRUE(device(5).CurrentState);
  ASSERT_FALSE(device(3).CurrentState);
  const std::string etag = company_.EnqueueCommand("PowerOff", "order-1");

  ASSERT_FALSE(router().Engine().RunWeltoOrders());

  ASSERT_TRUE(devices().WaitForCommands(3, 30s));
  EXPECT_EQ(devices().Switch(2), false);
  EXPECT_EQ(devices().Switch(4), false);
  EXPECT_EQ(devices().Mode(5), "off");
  // The devices report off; the switch state goes to the company.
  const auto switchedOff = [&] {
    const auto events = company_.Events();
    return std::any_of(events.begin(), events.end(), [](const std::string& e) {
      return e.find(R"("Type":"SwitchState","SensorId":31,"DeviceId":"hh-router","Value":1.0000)") != std::string::npos;
    });
  };
  for (size_t n = 4; !switchedOff() && company_.WaitForRequests(n, 30s); ++n) {
  }
  EXPECT_TRUE(switchedOff());

  // The poll itself: the fetch, the answer, the deletion, in that order; the queue is empty.
  std::vector<std::string> poll;
  for (const auto& r : company_.Requests()) {
    if (r.body.find("SwitchState") == std::string::npos) poll.push_back(r.requestLine + " " + r.body);
    EXPECT_EQ(r.status, r.method == "GET" ? 200 : 204) << r.requestLine;
  }
  EXPECT_EQ(poll, (std::vector<std::string>{
                      "GET /devices/hh-router/messages/deviceBound?api-version=2020-03-13 HTTP/1.1 ",
                      "POST /devices/hh-router/messages/events?api-version=2020-03-13 HTTP/1.1 "
                      R"({"DeviceId":"hh-router","RequestId":"order-1","State":1,"ErrorMessage":"","ClassName":"CommandResponse"})",
                      "DELETE /devices/hh-router/messages/deviceBound/" + etag + "?api-version=2020-03-13 HTTP/1.1 ",
                  }));
  EXPECT_TRUE(company_.Queue().empty());
  EXPECT_TRUE(router().Engine().Session().Running());
}

}  // namespace
}  // namespace quelvar::router
