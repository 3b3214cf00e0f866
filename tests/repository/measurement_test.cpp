// When a meter last reported, read from the real database: the newest reading of the right kind,
// direction and device after the given time; and the time column of decoded answers.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/fake_clock.hpp"
#include "fixtures/influx.hpp"
#include "repository/measurement.hpp"
#include "tsdb/client.hpp"

namespace quelvar::repository {
namespace {

using namespace std::chrono_literals;
using quelvar::testing::UtcTime;

// 2024-05-01 14:00:00 UTC.
constexpr long kT0 = 1714572000;
// The same instant as kT0, as a time point: kT0 goes into the written points as seconds, this one
// into the queries and expected results, so the two have to change together.
const auto kTime0 = UtcTime(2024, 5, 1, 14);

// The points are written once for the whole suite and the tests only read them, so a point added
// here can change the newest reading that another case expects.
class MeasurementTest : public quelvar::testing::InfluxTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base class's one of the same name, which therefore runs only through
    // this call; it has to come before the first use of Influx().
    InfluxTest::SetUpTestSuite();
    // Device 7: power at +10 min and +20 min (and later from another device and for export), energy
    // at +5 min with nanoseconds. Device 8: nothing.
    Influx().WritePoints("historian", "gen_raw",
                         "electricity_meter_power,dir=import,dev_id=7 value=100 " + std::to_string(kT0 + 600) + "\n" +
                             "electricity_meter_power,dir=import,dev_id=7 value=120 " + std::to_string(kT0 + 1200) +
                             "\n" + "electricity_meter_power,dir=export,dev_id=7 value=5 " +
                             std::to_string(kT0 + 1800) + "\n" + "electricity_meter_power,dir=import,dev_id=17 value=5 " +
                             std::to_string(kT0 + 1800));
    // The "ns" argument goes with the nanosecond timestamp, here 1714572300123456789, whereas the
    // power points above are in seconds. The LL factor makes the product 64 bits wide even where
    // long has 32.
    Influx().WritePoints("historian", "gen_raw",
                         "electricity_meter_energy,dir=import,dev_id=7 value=1234.5 " +
                             std::to_string((kT0 + 300) * 1000000000LL + 123456789),
                         "ns");
  }
};

// The export reading and the one of device 17, both at +30 min, are decoys: if direction were
// ignored, or 7 also matched 17, "newest power" would give +30 min instead of +20 min. Likewise
// "energy after it" starts at +6 min, where only power readings follow.
TEST_F(MeasurementTest, NewestReadingOfItsKindAfterTheGivenTime) {
  auto m = NewMeasurement(tsdb::NewClient(Influx().QueryUrl()));
  struct Case {
    const char* name;
    bool energy;
    int64_t id;
    std::chrono::system_clock::time_point after;
    std::chrono::system_clock::time_point want;
  } cases[] = {
      {"newest power", false, 7, kTime0, kTime0 + 20min},
      {"after the newest", false, 7, kTime0 + 20min, kNoReading},
      {"strictly later", false, 7, kTime0 + 19min + 59s, kTime0 + 20min},
      {"no reading of the device", false, 8, kTime0, kNoReading},
      {"energy, nanoseconds kept", true, 7, kTime0, kTime0 + 5min + 123456789ns},
      {"energy after it", true, 7, kTime0 + 6min, kNoReading},
  };
  for (const auto& c : cases) {
    auto [t, err] = c.energy ? m->LastEnergyAfter(c.id, c.after) : m->LastPowerAfter(c.id, c.after);
    // Finding nothing is not an error, so this holds for the kNoReading cases too.
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(t, c.want) << c.name;
  }
}

// A failed query gives the same result as an empty one, so a caller cannot tell the two apart from
// what is returned.
TEST_F(MeasurementTest, AnUnreachableDatabaseIsNoReading) {
  auto m = NewMeasurement(tsdb::NewClient("http://127.0.0.1:1/query"));
  auto [t, err] = m->LastPowerAfter(7, kTime0);
  EXPECT_FALSE(err);
  EXPECT_EQ(t, kNoReading);
}

// A level missing anywhere on the way to the first cell means no reading, without an error. So
// does a numeric time, even 1714572000, which is kT0; only a text that does not parse gives an
// error.
TEST(ResultTimeTest, TimeColumnOfTheFirstRow) {
  struct Case {
    const char* body;
    std::chrono::system_clock::time_point want;
    // The beginning of the expected error text; "" means that no error may come back.
    const char* err;
  } cases[] = {
      {R"({"results":[]})", kNoReading, ""},
      {R"({"results":[{"statement_id":0}]})", kNoReading, ""},
      {R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[]}]}]})",
       kNoReading, ""},
      {R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[[]]}]}]})",
       kNoReading, ""},
      {R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[[1714572000,1]]}]}]})",
       kNoReading, ""},
      {R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[["2024-05-01T14:00:00.5Z",1]]}]}]})",
       kTime0 + 500ms, ""},
      {R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[["yesterday",1]]}]}]})",
       kNoReading, R"(parsing time "yesterday")"},
  };
  for (const auto& c : cases) {
    auto decoded = tsdb::DecodeResult(c.body);
    ASSERT_FALSE(decoded.err) << c.body;
    auto [t, err] = resultTime(decoded.value);
    EXPECT_EQ(t, c.want) << c.body;
    EXPECT_EQ(err.Text().substr(0, std::string(c.err).size()), c.err) << c.body;
    // With an empty c.err the prefix comparison above passes for any message, so this check is
    // what catches an unexpected error.
    EXPECT_EQ(bool(err), *c.err != '\0') << c.body;
  }
  auto [t, err] = resultTime(tsdb::Result());  // no result at all
  EXPECT_EQ(t, kNoReading);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace quelvar::repository
