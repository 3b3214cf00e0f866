// The report requester against the real database and broker: which meters are asked for a report at a
// given time and given readings, in which order, with which bytes, and what is logged.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dudevazar/report_requester.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/mosquitto.hpp"
#include "repository/measurement.hpp"
#include "tsdb/client.hpp"
#include "vrelkit/bus_test_helpers.hpp"
#include "vrelkit/uuid.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;
using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::UtcTime;
using vrelkit::testing::RawPeer;

// The ad:18 part matches DeviceID 18, which the tests give the main meter and its readings. This
// is the event topic; cmd() turns it into the topic a request is expected on.
const std::string kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0";
// It lies under pt:j1/mt:cmd/, so the peer's one subscription delivers it along with the requests,
// and it equals no device's command topic, so pass() can't take a request for the end.
const std::string kMarker = "pt:j1/mt:cmd/rt:app/rn:marker/ad:1";

// Counts the queries it passes on to the real repository.
class CountingMeasurement final : public repository::Measurement {
 public:
  explicit CountingMeasurement(std::shared_ptr<Measurement> real) : real_(std::move(real)) {}
  // The count goes up before the real call, so a query that fails is counted as well.
  vrelkit::Result<repository::TimePoint> LastPowerAfter(int64_t id, repository::TimePoint after) override {
    ++queries;
    return real_->LastPowerAfter(id, after);
  }
  vrelkit::Result<repository::TimePoint> LastEnergyAfter(int64_t id, repository::TimePoint after) override {
    ++queries;
    return real_->LastEnergyAfter(id, after);
  }
  vrelkit::Result<repository::TimePoint> LastSensorPowerAfter(int64_t id, repository::TimePoint after) override {
    ++queries;
    return real_->LastSensorPowerAfter(id, after);
  }
  // It counts one pass only, since pass() builds a new wrapper each time; a test reads it after
  // the pass to show that the database was not asked.
  std::atomic<int> queries{0};

 private:
  std::shared_ptr<Measurement> real_;
};

// The two IDs differ on purpose: readings and the default topic go by powerID, while the error
// lines name deviceID. For example device(121, 21, "meter_elec") gets a topic ending in
// sv:meter_elec/ad:21_0. A topic passed in replaces the built one, which is how the malformed and
// wildcard cases are made.
std::shared_ptr<FlexDevice> device(int64_t deviceID, int64_t powerID, std::string service, bool flexible = true,
                                   std::string topic = "") {
  auto d = std::make_shared<FlexDevice>();
  d->DeviceID = deviceID;
  d->PowerDeviceID = powerID;
  d->SensorService = service;
  d->Flexible = flexible;
  d->SensorPowerAddress =
      topic.empty() ? fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:{}/ad:{}_0", service, powerID) : topic;
  return d;
}

// A reading `age` before the pass, in one of the series.
constexpr const char* kPower = "electricity_meter_power";
constexpr const char* kEnergy = "electricity_meter_energy";
// Readings of a sensor_power device count only in this series; a fresh point for the same ID in
// kPower does not stop a request.
constexpr const char* kSensorPower = "sensor_power.evt.sensor.report";
struct Reading {
  const char* series;
  // The dev_id tag of the point, which for a flexible device is its PowerDeviceID and not its
  // DeviceID.
  int64_t id;
  std::chrono::seconds age;
};

// The broker and the database are shared by the suite, while each test has its own transport and
// peer. A test calls pass(), which fills the database, runs one check and collects from the peer
// what the requester published through transport_.
class ReportRequesterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<quelvar::testing::MosquittoBroker>();
    influx_ = std::make_unique<quelvar::testing::InfluxServer>();
  }
  // The pointers are static, so without the resets both servers would live until the program's
  // static objects are destroyed.
  static void TearDownTestSuite() {
    broker_.reset();
    influx_.reset();
  }

  void SetUp() override {
    // The client ID is unique for each test, because an MQTT broker closes an existing connection
    // when another client connects with the same ID.
    transport_ = vrelkit::NewMqttTransport(broker_->Uri(), "requester-" + vrelkit::NewUUID(), "", "", true, 1, 1);
    ASSERT_FALSE(transport_->Start());
    peer_ = std::make_unique<RawPeer>(broker_->Uri());
    // The subscription comes before any pass, since a broker does not hand a later subscriber the
    // messages it has already passed on, unless they are retained.
    peer_->Subscribe("pt:j1/mt:cmd/#");
  }

  // One pass at `now` over the readings; the requests it published, as "topic value", in order.
  std::vector<std::string> pass(std::chrono::system_clock::time_point now, const std::vector<Reading>& readings,
                                const HanMeter* meter, const FlexDeviceList& devices) {
    // Readings left by an earlier pass could make a meter look fresh, so each pass starts from an
    // empty historian.
    influx_->ResetHistorian();
    for (const auto& r : readings) {
      // Ages are taken from the fake time, in whole seconds: at 14:50:00 an age of 299 s gives a
      // point at 14:45:01, just inside the five minutes.
      const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - r.age).time_since_epoch()).count();
      influx_->WritePoints("historian", "gen_raw", fmt::format("{},dir=import,dev_id={} value=1 {}", r.series, r.id, t));
    }
    // The requester judges age by this clock, so it must show the same time the readings were
    // stamped against.
    clock_.Set(now);
    measurement_ = std::make_shared<CountingMeasurement>(
        repository::NewMeasurement(tsdb::NewClient(influx_->QueryUrl())));
    // Readings are looked for in the last 75 minutes, are stale from an age of 5 minutes, and
    // energy is checked from minute 55 of the hour.
    reportRequester requester(transport_, measurement_, 75min, 5min, 55, clock_);
    requester.CheckDevices(meter, devices);
    // The broker keeps the order of one client's publications: what comes before the marker is the pass's.
    auto marker = vrelkit::NewAddressFromString(kMarker);
    // The marker has to go through the same transport as the requests; from another client it
    // could overtake them and end the pass too early.
    EXPECT_FALSE(transport_->Publish(marker.value, vrelkit::NewStringMessage("evt.marker", "marker", "end")));
    std::vector<std::string> requests;
    // Kept in step with the returned strings, so received_.at(i) is the raw message behind
    // requests[i] of the latest pass.
    received_.clear();
    // The 20 s apply to each message, not to the whole pass. Reading up to the marker also leaves
    // none of this pass's requests in the peer for the next one.
    while (auto m = peer_->Next(20s)) {
      if (m->topic == kMarker) return requests;
      received_.push_back(*m);
      // A payload without "val" gives the topic and a bare space, which equals no string made by
      // cmd() with a unit.
      requests.push_back(m->topic + " " + nlohmann::json::parse(m->payload).value("val", ""));
    }
    ADD_FAILURE() << "the marker did not come";
    return requests;
  }

  static inline std::unique_ptr<quelvar::testing::MosquittoBroker> broker_;
  static inline std::unique_ptr<quelvar::testing::InfluxServer> influx_;
  FakeClock clock_;
  std::shared_ptr<vrelkit::MqttTransport> transport_;
  std::unique_ptr<RawPeer> peer_;
  std::shared_ptr<CountingMeasurement> measurement_;
  std::vector<vrelkit::testing::RawMessage> received_;
};

// Builds the expected request in the form pass() returns: kMeterTopic with "W" becomes
// "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0 W". The topic must contain "mt:evt",
// otherwise replace() throws std::out_of_range.
std::string cmd(const std::string& eventTopic, const std::string& unit) {
  std::string t = eventTopic;
  t.replace(t.find("mt:evt"), 6, "mt:cmd");
  return t + " " + unit;
}

TEST_F(ReportRequesterTest, AsksTheMetersWhoseReadingsAreStale) {
  HanMeter meter;
  meter.DeviceID = 18;
  meter.Address = kMeterTopic;
  const auto metered = device(121, 21, "meter_elec");
  const auto sensor = device(122, 22, "sensor_power");
  const auto at1450 = UtcTime(2024, 5, 1, 14, 50);
  // The last second before the energy window opens, so a missing energy reading must not lead to a
  // request yet.
  const auto at1454 = UtcTime(2024, 5, 1, 14, 54, 59);
  const auto at1455 = UtcTime(2024, 5, 1, 14, 55);
  const auto at1456 = UtcTime(2024, 5, 1, 14, 56);
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    // A series left out here means no reading, which counts as stale, just like one 80 minutes old
    // that falls outside the 75 minutes.
    std::vector<Reading> readings;
    FlexDeviceList devices;
    // The order is compared too: devices come in list order with power before energy, then the
    // main meter with energy before power.
    std::vector<std::string> want;
  } cases[] = {
      {"power 3 min old is fresh", at1450, {{kPower, 18, 3min}}, {}, {}},
      {"power 6 min old", at1450, {{kPower, 18, 6min}}, {}, {cmd(kMeterTopic, "W")}},
      {"no power in the last 75 min", at1450, {{kPower, 18, 80min}}, {}, {cmd(kMeterTopic, "W")}},
      {"power just under 5 min old", at1450, {{kPower, 18, 299s}}, {}, {}},
      {"power exactly 5 min old", at1450, {{kPower, 18, 300s}}, {}, {cmd(kMeterTopic, "W")}},
      {"before minute 55 energy is not looked at", at1454, {{kPower, 18, 1min}, {kPower, 21, 1min}}, {metered}, {}},
      {"energy 3 min old at 14:55", at1455, {{kPower, 18, 1min}, {kEnergy, 18, 3min}}, {}, {}},
      {"energy 15 min old at 14:55", at1455, {{kPower, 18, 1min}, {kEnergy, 18, 15min}}, {}, {cmd(kMeterTopic, "kWh")}},
      {"all stale: devices first, then the meter's energy and power",
       at1456,
       {},
       {metered, sensor},
       {cmd(metered->SensorPowerAddress, "W"), cmd(metered->SensorPowerAddress, "kWh"),
        cmd(sensor->SensorPowerAddress, "W"), cmd(kMeterTopic, "kWh"), cmd(kMeterTopic, "W")}},
      {"sensor_power: only its power", at1456, {{kPower, 18, 1min}, {kEnergy, 18, 1min}}, {sensor},
       {cmd(sensor->SensorPowerAddress, "W")}},
      // A power sensor's readings are in its own series; one in the meters' series says nothing of it.
      {"sensor_power: fresh in its series", at1456, {{kPower, 18, 1min}, {kEnergy, 18, 1min}, {kSensorPower, 22, 1min}},
       {sensor}, {}},
      {"sensor_power: stale in its series", at1450, {{kPower, 18, 1min}, {kPower, 22, 1min}, {kSensorPower, 22, 6min}},
       {sensor}, {cmd(sensor->SensorPowerAddress, "W")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pass(c.now, c.readings, &meter, c.devices), c.want) << c.name;
  }
}

// A meter is asked with the meter's command, a power sensor with its own.
TEST_F(ReportRequesterTest, TheRequestsBytes) {
  HanMeter meter;
  meter.DeviceID = 18;
  meter.Address = kMeterTopic;
  const auto sensor = device(122, 22, "sensor_power");
  struct Case {
    const HanMeter* meter;
    FlexDeviceList devices;
    std::string topic, type, serv, val;
  } cases[] = {
      {&meter, {}, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:18_0", "cmd.meter.get_report", "meter_elec", "kWh"},
      {nullptr, {sensor}, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:22_0", "cmd.sensor.get_report",
       "sensor_power", "W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each case is set up to give exactly one request. At 14:56 the meter has fresh power but no
    // energy, so only kWh is asked; the sensor has no reading and is asked for W alone, as
    // sensor_power is never asked for energy.
    ASSERT_EQ(pass(UtcTime(2024, 5, 1, 14, 56), {{kPower, 18, 1min}}, c.meter, c.devices).size(), 1u);
    const auto& m = received_.at(0);
    EXPECT_EQ(m.topic, c.topic);
    const auto e = nlohmann::json::parse(m.payload);
    // The whole text is compared, key order and spacing included. The ctime and uid differ for
    // each message, so they are copied from the payload itself and their values are not checked.
    EXPECT_EQ(m.payload, fmt::format(R"({{"type":"{}","serv":"{}","val_t":"string","val":"{}",)"
                                     R"("tags":null,"props":null,"ver":"1","corid":"","ctime":"{}","uid":"{}"}})",
                                     c.type, c.serv, c.val, e.value("ctime", ""), e.value("uid", "")));
  }
}

TEST_F(ReportRequesterTest, SkipsWhatCannotOrNeedNotBeAsked) {
  LogCapture log;
  // Not flexible: two lines and no query.
  EXPECT_TRUE(pass(UtcTime(2024, 5, 1, 14, 56), {}, nullptr, {device(123, 23, "meter_elec", false)}).empty());
  // A flexible meter_elec device without readings would be asked for both W and kWh at 14:56, so
  // the flag alone stops the requests, and it does so before the database is queried.
  EXPECT_EQ(measurement_->queries, 0);
  EXPECT_EQ(log->Count(spdlog::level::debug, "[state requester] checking readings for deviceID: 23"), 2);
  EXPECT_EQ(log->Count(spdlog::level::debug, "[state requester] skipping for deviceID: 23"), 2);

  // No main meter: nothing at all.
  const int before = log.Count("[state requester]");
  EXPECT_TRUE(pass(UtcTime(2024, 5, 1, 14, 56), {}, nullptr, {}).empty());
  EXPECT_EQ(measurement_->queries, 0);
  // The capture still holds the lines of the pass above, so the count is compared with the one
  // taken before and not with zero.
  EXPECT_EQ(log.Count("[state requester]"), before);

  // A topic that does not parse: logged with the device's ID; the next device is still asked.
  const auto bad = device(124, 24, "sensor_power", true, "pt:j1/mt:evt/nocolon");
  // It stands after the bad device in the list, so its request shows that the pass went on after
  // the error.
  const auto good = device(125, 25, "sensor_power");
  EXPECT_EQ(pass(UtcTime(2024, 5, 1, 14, 50), {}, nullptr, {bad, good}),
            (std::vector<std::string>{cmd(good->SensorPowerAddress, "W")}));
  EXPECT_EQ(log->Count(spdlog::level::err, "error checking device ID 124 power readings: Incorrectly formatted address"), 1);
  // This line names the power device ID, 24, where the error names 124. It is logged although
  // nothing was published, so it does not prove that a request went out.
  EXPECT_EQ(log->Count(spdlog::level::debug, "[state requester] requesting measurements for deviceID: 24"), 1);

  // A wildcard in a device's topic: refused before it reaches the broker, which would drop the
  // connection and with it the requests that follow.
  const auto wild = device(126, 26, "sensor_power", true, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_power/ad:#");
  EXPECT_EQ(pass(UtcTime(2024, 5, 1, 14, 50), {}, nullptr, {wild, good}),
            (std::vector<std::string>{cmd(good->SensorPowerAddress, "W")}));
  // The topic in the message has mt:cmd and ends in /# instead of /ad:#, so it is the one built
  // for publishing and not the device's own string.
  EXPECT_EQ(log->Count(spdlog::level::err,
                       "error checking device ID 126 power readings: wildcards are not allowed in a publish topic: "
                       "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:sensor_power/#"),
            1);

  // Fresh: the line that says so.
  HanMeter meter;
  meter.DeviceID = 18;
  meter.Address = kMeterTopic;
  // At 14:50 energy is not due, so one fresh power reading is enough; at 14:56 the missing energy
  // reading would bring a kWh request.
  EXPECT_TRUE(pass(UtcTime(2024, 5, 1, 14, 50), {{kPower, 18, 1min}}, &meter, {}).empty());
  EXPECT_EQ(log->Count(spdlog::level::debug,
                       "[state requester] sensor deviceID: 18 nothing to do, fresh results in database"),
            1);
}

TEST(ReportRequesterTimeTest, FreshAndEnergyWindow) {
  FakeClock clock(UtcTime(2024, 5, 1, 14, 54, 59));
  // The transport and the repository can be null because the methods called here need only the
  // clock and the limits. Later changes to the clock must reach the requester, as the checks below
  // move it after construction.
  reportRequester r(nullptr, nullptr, 75min, 5min, 55, clock);
  EXPECT_FALSE(r.shouldEnergyBeChecked());
  clock.Advance(1s);
  EXPECT_TRUE(r.shouldEnergyBeChecked());  // 14:55:00
  clock.Set(UtcTime(2024, 5, 1, 14, 59, 59));
  EXPECT_TRUE(r.shouldEnergyBeChecked());
  clock.Advance(1s);
  EXPECT_FALSE(r.shouldEnergyBeChecked());  // 15:00:00
  // 15:00 less 75 minutes.
  EXPECT_EQ(r.afterThreshold(), UtcTime(2024, 5, 1, 13, 45));
  EXPECT_TRUE(r.fresh(clock.Now() - 5min + 1ns));
  // The limit itself is stale: one nanosecond less than 5 minutes is fresh, exactly 5 minutes is
  // not.
  EXPECT_FALSE(r.fresh(clock.Now() - 5min));
  // The value for no reading must count as stale, or a meter that never reported would never be
  // asked.
  EXPECT_FALSE(r.fresh(repository::kNoReading));
  EXPECT_TRUE(noopCheck());
}

}  // namespace
}  // namespace quelvar::dudevazar
