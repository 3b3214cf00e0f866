// An evening without the company, end to end through the engine: the real database, the company
// stand-in over HTTPS and the test clock. The company is unreachable, then answers 503, then stalls,
// from 10:00 to 13:00 while the hourly reports are due, and the service restarts at 12:00; once the
// company answers again every one of those reports arrives once, in order, with the bytes it had.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dudevazar/dudevazar.hpp"
#include "dudevazar/welto_http.hpp"
#include "engine_fixture.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"
#include "timeutil/zones.hpp"
#include "welto_standin.hpp"

namespace quelvar::dudevazar {
namespace {

using quelvar::testing::Eventually;
using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using standin::WeltoEndpoint;
using time_point = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

time_point OsloTime(int d, int h, int mi = 0, int s = 0) {
  return timeutil::Oslo().FromLocal(date::local_days(date::year(2021) / 9 / d) + std::chrono::hours(h) +
                                    std::chrono::minutes(mi) + std::chrono::seconds(s));
}

// An hourly report as the company should see it.
std::string Energy(int sensor, std::string_view value, int day, int hour) {
  return fmt::format(R"({{"Unit":"kWh","Type":"HourlyPower","SensorId":{},"DeviceId":"hh-1","Value":{},)"
                     R"("TimeStamp":"2021-09-{:02}T{:02}:00:00+02:00","ClassName":"SensorValue"}})",
                     sensor, value, day, hour);
}

// The five reports of the hourly run at `hour`:00: the past hour's energy, then tomorrow's forecasts.
std::vector<std::string> HourlySet(int hour) {
  return {Energy(860, "2.0000", 1, hour - 1), Energy(800, "0.5", 1, hour - 1), Energy(992, "2.0000", 2, hour + 1),
          Energy(206, "0.5", 2, hour + 1), Energy(991, "0.5", 2, hour + 1)};
}

class OutageTest : public quelvar::testing::InfluxTest {
 protected:
  void SetUp() override {
    Influx().ResetHistorian();
    ASSERT_EQ(company.Start(), "");
    settings->SetCredentials("hh-1", "sig");
    // Counters that grow by 2 kWh (main meter) and 0.5 kWh (the load) an hour, read 1 s before each.
    std::string lines;
    for (int i = 0; i <= 48; ++i) {
      const auto t = std::chrono::floor<std::chrono::seconds>(OsloTime(1, 0) - 24h + std::chrono::hours(i) - 1s);
      lines += fmt::format("electricity_meter_energy,dir=import,dev_id=7 value={} {}\n", 1000 + 2 * i,
                           t.time_since_epoch().count());
      lines += fmt::format("electricity_meter_energy,dir=import,dev_id=1001 value={} {}\n", 100 + 0.5 * i,
                           t.time_since_epoch().count());
    }
    Influx().WritePoints("historian", "gen_raw", lines);
  }

  // The engine as the service makes it, with its outbox in the test's folder; the workers do nothing
  // of their own (the test runs the hourly set and the poll), but their start starts the outbox.
  std::shared_ptr<DudeVazar> Start() {
    Options options;
    options.clock = &clock;
    options.localZone = &timeutil::Oslo();
    options.settings = settings;
    WeltoClientOptions client;
    client.url = company.Url();
    client.caFile = company.CaFile().string();
    client.timeout = 1s;  // for the stalled company
    options.welto = NewWeltoHTTPClient(settings, client);
    options.outbox.path = (dir.Path() / "outbox.jsonl").string();
    options.outbox.pace = {};  // the test clock stands still while the outbox sends
    options.workerTasks.hourly = [](const DeviceSnapshot&, std::chrono::system_clock::time_point) {};
    options.workerTasks.orders = [] { return vrelkit::Error(); };
    options.workerTasks.momentary = [](const DeviceSnapshot&) {};
    options.workerTasks.deviceCheck = [](const DeviceSnapshot&) {};
    auto engine = testing::MakeEngine(Influx().QueryUrl(), options);
    engine->SetNDays(1);
    auto meter = std::make_shared<HanMeter>();
    meter->DeviceID = 7;
    meter->PowerUnit = "kW";
    meter->EnergyUnit = "kWh";
    auto load = std::make_shared<FlexDevice>();
    load->SensorService = "meter_elec";
    load->DeviceID = 1;
    load->PowerDeviceID = 1001;
    load->Alias = "Water heater";
    load->Flexible = true;
    load->Enabled = true;
    engine->WithDeviceData([&](DeviceData& d) {
      d.MainHanMeter = meter;
      d.Flexdevices = FlexDeviceList{load};
    });
    engine->StartReportWorker();
    return engine;
  }

  // The bodies of the event requests the company answered with `status`, in order.
  std::vector<std::string> Events(int status) const {
    std::vector<std::string> out;
    for (const auto& r : company.Requests()) {
      if (r.endpoint == WeltoEndpoint::kEvents && r.status == status) out.push_back(r.body);
    }
    return out;
  }

  LogCapture log;
  quelvar::testing::TempDir dir{"quelvar-outage"};
  FakeClock clock{OsloTime(1, 10, 0, 5)};
  standin::WeltoStandin company;
  std::shared_ptr<config> settings = std::make_shared<config>();
};

TEST_F(OutageTest, EveryReportOfTheOutageArrivesOnceInOrderWithItsOwnBytes) {
  auto engine = Start();
  company.SetDown(true);  // 10:00: the hub's internet is gone
  engine->MakeHourlyReports();
  clock.Advance(1h);  // 11:00: the company answers 503
  company.SetDown(false);
  company.Fail(WeltoEndpoint::kEvents, 503);
  engine->MakeHourlyReports();
  // What the company was offered at 11:00 is what would have been sent on time.
  EXPECT_EQ(Events(503), HourlySet(11));
  EXPECT_EQ(log->Count(spdlog::level::err, "Error while reporting hourly energy consumption of HAN to Welto."), 2);

  clock.Advance(59min + 55s);  // 12:00:00: the service restarts
  engine->StopReportWorker();
  engine.reset();
  engine = Start();
  EXPECT_EQ(log->Count(spdlog::level::info, "10 reports kept for sending later from the last run"), 1);
  clock.Advance(5s);  // 12:00:05: the company takes the reports and never answers
  company.Fail(WeltoEndpoint::kEvents, 0, 0);
  company.Stall(WeltoEndpoint::kEvents);
  engine->MakeHourlyReports();
  company.Stall(WeltoEndpoint::kEvents, false);  // answers the client that gave up long ago

  clock.Advance(1h);  // 13:00:05: the company is back; the new reports go first, the kept follow
  const size_t before = company.Requests().size();
  engine->MakeHourlyReports();
  ASSERT_TRUE(log->WaitFor(spdlog::level::info, "The outbox is empty again: 15 kept reports sent"));
  std::vector<std::string> taken;
  const auto requests = company.Requests();
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].endpoint == WeltoEndpoint::kEvents && requests[i].status == 204) taken.push_back(requests[i].body);
  }
  const std::vector<std::string> now = HourlySet(13);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), now.front());
  // The kept ones in the order of their own time stamps: the past hours, then tomorrow's hours.
  const auto h10 = HourlySet(10), h11 = HourlySet(11), h12 = HourlySet(12);
  const std::vector<std::string> kept = {h10[0], h10[1], h11[0], h11[1], h12[0], h12[1], h10[2], h10[3],
                                         h10[4], h11[2], h11[3], h11[4], h12[2], h12[3], h12[4]};
  std::vector<std::string> late;
  for (const auto& body : taken) {
    if (std::find(now.begin(), now.end(), body) == now.end()) late.push_back(body);
  }
  EXPECT_EQ(late, kept);
  EXPECT_EQ(taken.size(), now.size() + kept.size());  // each exactly once
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "outbox.jsonl"));
  EXPECT_EQ(log->Count(spdlog::level::info,
                       "The outbox is empty again: 15 kept reports sent"),
            1);
}

// An order poll that the company answers is a success too: it starts sending what is kept.
TEST_F(OutageTest, AnAnsweredOrderPollSendsWhatIsKept) {
  auto engine = Start();
  company.Fail(WeltoEndpoint::kEvents, 503);
  engine->MakeHourlyReports();
  company.Fail(WeltoEndpoint::kEvents, 0, 0);
  EXPECT_FALSE(engine->RunWeltoOrders());
  ASSERT_TRUE(log->WaitFor(spdlog::level::info, "The outbox is empty again: 5 kept reports sent"));
  EXPECT_EQ(Events(204), Events(503));
}

}  // namespace
}  // namespace quelvar::dudevazar
