/*
 * Checks the path of a database query from the URL that is built, over HTTP, to the decoded Result
 * and the log lines it leaves. The ClientTest cases share one real InfluxDB, filled once before
 * the first of them, so their expected values hang on exactly those points and the tests
 * themselves only read. The HttpStub cases play replies and redirects that a real server would not
 * give on demand. Query hands back a Result even on failure, so the tests tell the outcomes apart
 * by Present(), IsEmpty() and the captured log, and each LogCapture has to exist before the call
 * whose lines it counts.
 */
#include "tsdb/client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vrelkit/rfc3339.hpp>

#include "fixtures/http_stub.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"
#include "timeutil/rfc3339.hpp"

namespace quelvar::tsdb {
namespace {

using quelvar::testing::HttpStub;
using quelvar::testing::LogCapture;
using namespace std::chrono_literals;

// Fixed, so that queries with absolute bounds give the same answer on every run; the points for
// the "last week" queries are placed relative to the current time instead.
constexpr long kT0 = 1630000000;  // 2021-08-26T17:46:40Z

// The collector's series as the queries of the service read them, against a real server.
class ClientTest : public quelvar::testing::InfluxTest {
 protected:
  // This static function hides the one of the base, and GoogleTest calls only the one it finds in
  // ClientTest. The base's setup therefore has to be called by hand, before Influx() is used to
  // write points.
  static void SetUpTestSuite() {
    InfluxTest::SetUpTestSuite();
    // Taken once for both ages: the readings of plug 8 and sensor 12 lie two hours and eight days
    // back, either side of the 7d limit in the queries. The older ones are larger (9999 over 2500,
    // 9000 over 1500), so a time filter that did nothing would change the maximum.
    long now = static_cast<long>(std::time(nullptr));
    // Timestamps are in seconds, and a number in braces may be used by several lines: {3} is kT0
    // for both the power and the energy reading. The power readings sit on and around the edges of
    // the minute before kT0, so that an inclusive bound would show: with the reading at kT0 - 60
    // let in, the mean would be (100 + 800) / 2 = 450 instead of 800.
    Influx().WritePoints("historian", "gen_raw", fmt::format(
        // meter 7: momentary power around kT0, one export reading that must never count
        "electricity_meter_power,dir=import,dev_id=7 value=100,unit=\"kW\" {0}\n"
        "electricity_meter_power,dir=import,dev_id=7 value=700,unit=\"kW\" {1}\n"
        "electricity_meter_power,dir=import,dev_id=7 value=800,unit=\"kW\" {2}\n"
        "electricity_meter_power,dir=import,dev_id=7 value=812.5,unit=\"kW\" {3}\n"
        "electricity_meter_power,dir=export,dev_id=7 value=5000,unit=\"kW\" {4}\n"
        // meter 7: energy counter
        "electricity_meter_energy,dir=import,dev_id=7 value=1000,unit=\"kWh\" {5}\n"
        "electricity_meter_energy,dir=import,dev_id=7 value=1002.5,unit=\"kWh\" {3}\n"
        // plug 8 and sensor 12: readings of the last week and an older, larger one
        "electricity_meter_power,dir=import,dev_id=8 value=2500,unit=\"W\" {6}\n"
        "electricity_meter_power,dir=import,dev_id=8 value=9999,unit=\"W\" {7}\n"
        "sensor_power.evt.sensor.report,dir=import,dev_id=12 value=1500,unit=\"W\" {6}\n"
        "sensor_power.evt.sensor.report,dir=import,dev_id=12 value=9000,unit=\"W\" {7}\n",
        kT0 - 60, kT0 - 120, kT0 - 30, kT0, kT0 - 10, kT0 - 3600, now - 7200, now - 8 * 86400));
    // The switch goes from true at kT0 - 100 to false at kT0 exactly. A query for the state before
    // kT0 has to give true, and the same query one second later false.
    Influx().WritePoints("historian", "gen_default",
                         fmt::format("out_bin_switch.cmd.binary.set,dev_id=9 value=true {}\n"
                                     "out_bin_switch.cmd.binary.set,dev_id=9 value=false {}\n",
                                     kT0 - 100, kT0));
  }

  // Each test gets a new client, while the server and its points stay the same for the whole
  // suite.
  void SetUp() override { client_ = NewClient(Influx().QueryUrl()); }
  std::unique_ptr<Client> client_;
};

// Which accessor of Result a case is read with: GetSingleData, GetStringData or GetBoolData.
enum class Kind { Single, Text, Boolean };

// The query texts are written out in full, with quoted and unquoted names, because the exact text
// is what is under test. A case that changes here should change together with the service's query,
// and its expected value has to be worked out again from the points in SetUpTestSuite.
TEST_F(ClientTest, EveryQueryOfTheServiceReadsWhatItShould) {
  struct Case {
    std::string q;
    Kind kind;
    // Text for all three kinds, so that one table can hold them; numbers and booleans are turned
    // into text before they are compared.
    std::string want;
  } cases[] = {
      // units of flexible devices and the HAN meter
      {R"(SELECT last(unit) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '12')",
       Kind::Text, "W"},
      {R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '7')",
       Kind::Text, "kW"},
      {R"(SELECT last(unit) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND "dev_id" = '7')",
       Kind::Text, "kWh"},
      // the largest power of the last week
      {R"(SELECT max(value) FROM "gen_raw"."sensor_power.evt.sensor.report" WHERE "dir" = 'import' AND "dev_id" = '12' AND time > now() - 7d)",
       Kind::Single, "1500"},
      {R"(SELECT max(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '8' AND time > now() - 7d)",
       Kind::Single, "2500"},
      // the switch state before a time (bound exclusive)
      {fmt::format(R"(SELECT last(value) FROM "gen_default"."out_bin_switch.cmd.binary.set" WHERE time < {}s AND "dev_id" = '9')", kT0),
       Kind::Boolean, "true"},
      {fmt::format(R"(SELECT last(value) FROM "gen_default"."out_bin_switch.cmd.binary.set" WHERE time < {}s AND "dev_id" = '9')", kT0 + 1),
       Kind::Boolean, "false"},
      // freshness checks, unquoted names
      {fmt::format("SELECT last(value) FROM gen_raw.electricity_meter_power WHERE dir = 'import' AND time > {}s AND dev_id = '7'", kT0 - 3600),
       Kind::Single, "812.5"},
      {fmt::format("SELECT last(value) FROM gen_raw.electricity_meter_energy WHERE dir = 'import' AND time > {}s AND dev_id = '7'", kT0 - 60),
       Kind::Single, "1002.5"},
      // mean of the last full minute: both bounds exclusive, so only the reading at -30 s counts
      {fmt::format(R"(SELECT mean(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND time > {}s AND time < {}s AND "dev_id" = '7')", kT0 - 60, kT0),
       Kind::Single, "800"},
      {fmt::format(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND time > {}s AND "dev_id" = '7')", kT0 - 4500),
       Kind::Single, "812.5"},
      // energy counter before a time (bound exclusive)
      {fmt::format(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND time < {}s AND "dev_id" = '7')", kT0),
       Kind::Single, "1000"},
      {fmt::format(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_energy" WHERE "dir" = 'import' AND time < {}s AND "dev_id" = '7')", kT0 + 1),
       Kind::Single, "1002.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    Result r = client_->Query(c.q);
    // ASSERT rather than EXPECT: it leaves the whole test, since the accessors below could only
    // repeat the same failure on an empty result.
    ASSERT_FALSE(r.IsEmpty());
    switch (c.kind) {
      case Kind::Single: {
        auto v = r.GetSingleData();
        EXPECT_FALSE(v.err);
        // Formatting with {} gives the shortest text that reads back as the same double, so 2500.0
        // becomes "2500" and 812.5 stays "812.5".
        EXPECT_EQ(fmt::format("{}", v.value), c.want);
        break;
      }
      case Kind::Text:
        EXPECT_EQ(r.GetStringData().value, c.want);
        break;
      case Kind::Boolean: {
        // The error is checked as well as the value: false is also a valid switch state, so the
        // value alone would not show that something was read.
        auto v = r.GetBoolData();
        EXPECT_FALSE(v.err) << v.err.Text();
        EXPECT_EQ(v.value ? "true" : "false", c.want);
        break;
      }
    }
  }
}

// The database is expected to send times as text. If the client asked for epoch numbers instead,
// the first column would be a number and is_string() below would fail.
TEST_F(ClientTest, TimeColumnIsRfc3339Text) {
  Result r = client_->Query(
      R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" WHERE "dir" = 'import' AND "dev_id" = '7')");
  ASSERT_FALSE(r.IsEmpty());
  // First statement, first series, first row, first column. The time comes first and the selected
  // value second, and last() carries the time of the point it picked, here the reading of 812.5 at
  // kT0.
  const Value& time = r.Results[0].Series[0].Values.at(0).at(0);
  ASSERT_TRUE(time.is_string());
  auto parsed = vrelkit::ParseRfc3339(time.get<std::string>());
  ASSERT_FALSE(parsed.err) << parsed.err.Text();
  // Compared as an instant in whole seconds, not as text, so the way the database writes the
  // fraction or the zone does not matter.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(parsed.value.instant), kT0);
}

// The database's own error reply (a query it cannot parse) is empty like a statement that matched
// nothing, and its HTTP status is logged.
TEST_F(ClientTest, NothingMatchedAndStatementErrorsAreEmpty) {
  struct Case {
    const char* q;
    const char* errorLine;  // nullptr: none
  } cases[] = {
      {R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" WHERE "dev_id" = '404')", nullptr},
      {"SELECT last(value) FROM gen_raw.no_such_measurement", nullptr},
      {"SELEKT nonsense", "InfluxDB error reply (HTTP status 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    LogCapture log;
    Result r = client_->Query(c.q);
    // Only error lines are collected, because reading a result also logs at debug level and those
    // lines are not the subject here.
    std::vector<std::string> errors;
    for (const auto& l : log->Lines())
      if (l.level == spdlog::level::err) errors.push_back(l.text);
    EXPECT_EQ(errors, c.errorLine ? std::vector<std::string>{c.errorLine} : std::vector<std::string>{});
    // Present() says that a reply was decoded, IsEmpty() that it holds nothing to read. The
    // refused query is present too, unlike the replies in BrokenRepliesGiveNoResult; all three
    // cases end in the same accessor error.
    EXPECT_TRUE(r.Present());
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(r.GetSingleData().err.Text(), "query result is empty");
  }
}

// Available means here that the measurement list of the database is not empty, which the points of
// the suite see to. The second half asks at an address where no database answers.
TEST_F(ClientTest, TallyvardAvailabilityFollowsTheMeasurements) {
  LogCapture log;
  EXPECT_TRUE(CheckTallyvardAvailability(*client_));
  EXPECT_EQ(log->Count(spdlog::level::debug, "Checking tallyvard availability"), 1);
  EXPECT_EQ(log->Count(spdlog::level::info, "Tallyvard is available"), 1);

  // A port reported as free, so the connection is expected to be refused. The check then gives
  // false with the same warning as for an empty database, and the error line tells the two apart.
  auto down = NewClient(fmt::format("http://127.0.0.1:{}/query", quelvar::testing::FreePort()));
  EXPECT_FALSE(CheckTallyvardAvailability(*down));
  EXPECT_EQ(log->Count(spdlog::level::warn, "Tallyvard NOT found"), 1);
  // Searched by its start, because the rest of the line depends on the failure and the port, which
  // differ from run to run.
  bool refused = false;
  for (const auto& l : log->Lines())
    refused |= l.level == spdlog::level::err && l.text.starts_with("Error creating InfluxDB Client: ");
  EXPECT_TRUE(refused);
}

// Uses a server of its own, since the shared one already holds measurements. The same client asks
// before and after the write, so the second answer shows that the first one is not remembered.
TEST(ClientEmptyDatabase, TallyvardNotFoundUntilAMeasurementExists) {
  quelvar::testing::InfluxServer influx;
  auto client = NewClient(influx.QueryUrl());
  LogCapture log;
  EXPECT_FALSE(CheckTallyvardAvailability(*client));
  EXPECT_EQ(log->Count(spdlog::level::warn, "Tallyvard NOT found"), 1);
  // One point is enough: writing it creates the measurement that the next check finds.
  influx.WritePoints("historian", "gen_raw", "electricity_meter_power,dir=import,dev_id=1 value=1 1630000000");
  EXPECT_TRUE(CheckTallyvardAvailability(*client));
}

// Parameters of the address are decoded, joined by "db" and "q", sorted by key in byte order ("Z"
// before "a") and encoded again. A "db" already in the address stays, ahead of the client's own,
// and a bare "epoch" becomes "epoch=". In the fourth address "a=%zz" (bad escape), "b=1;2"
// (semicolon) and the empty part are dropped, "%41" becomes "A", and the fragment goes.
TEST(QueryUrl, KeepsTheAddressParametersAndEncodesInKeyOrder) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"http://localhost:8086/query", "http://localhost:8086/query?db=historian&q=SHOW+MEASUREMENTS"},
      {"http://127.0.0.1:8086/query?u=reader&p=s%3Dcr+et",
       "http://127.0.0.1:8086/query?db=historian&p=s%3Dcr+et&q=SHOW+MEASUREMENTS&u=reader"},
      {"http://h/query?db=other&epoch", "http://h/query?db=other&db=historian&epoch=&q=SHOW+MEASUREMENTS"},
      {"http://h/query?a=%zz&b=1;2&&c=%41#frag", "http://h/query?c=A&db=historian&q=SHOW+MEASUREMENTS"},
      {"https://h:8443/x/query?Z=1&a=2", "https://h:8443/x/query?Z=1&a=2&db=historian&q=SHOW+MEASUREMENTS"},
  };
  for (const auto& c : cases) {
    auto url = BuildQueryUrl(c.address, "historian", "SHOW MEASUREMENTS");
    EXPECT_FALSE(url.err) << c.address;
    EXPECT_EQ(url.value, c.want);
  }
  // The characters that query texts bring along: a space becomes "+", "é" its two UTF-8 bytes
  // %C3%A9, and "&" and ";" are escaped so that they cannot end the parameter. Only ~ _ . - stay
  // as they are among the punctuation used here.
  auto q = BuildQueryUrl("http://h/query", "historian", R"(SELECT "a" FROM x WHERE t = 'é' AND v > 1&2;~_.-)");
  EXPECT_EQ(q.value,
            "http://h/query?db=historian&q=SELECT+%22a%22+FROM+x+WHERE+t+%3D+%27%C3%A9%27+AND+v+%3E+1%262%3B~_.-");
  // An address needs both a scheme and a host; these lack one or both.
  for (const char* bad : {"", "not a url", "http://", "://x/query"}) EXPECT_TRUE(BuildQueryUrl(bad, "d", "q").err) << bad;
}

// The request is the address with "db" and "q", and no header of the client's own: no
// Accept-Encoding, so the database never compresses its reply.
TEST(ClientAgainstStub, SendsTheAddressParametersAlongAndNoHeaderOfItsOwn) {
  HttpStub stub;
  auto client = NewClient(stub.Url("/query?u=reader&p=secret"));
  // The answer of the stub holds no measurements; the call is made for the request it leaves
  // behind.
  EXPECT_TRUE(client->GetMeasurementList().IsEmpty());
  ASSERT_EQ(stub.Requests().size(), 1u);
  std::string head = stub.Requests()[0];
  // Checked before the text is put in lower case, because method, path and parameters must match
  // in case too.
  EXPECT_TRUE(head.starts_with("GET /query?db=historian&p=secret&q=SHOW+MEASUREMENTS&u=reader HTTP/1.1\r\n")) << head;
  // Header names may come in any case, so the whole head is lowered for the search. The parameter
  // is unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(head.find("accept-encoding"), std::string::npos) << head;
}

// Replies no database sends, redirects that lead nowhere, and a database that never answers: no
// result and one error line; a reply with a status outside 2xx has it in that line.
TEST(ClientAgainstStub, BrokenRepliesGiveNoResult) {
  // Stops right after "Location: ", so each redirect case adds its target and the blank line that
  // ends the head.
  const std::string redirectHead = "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\nLocation: ";
  struct Case {
    const char* what;
    std::string reply;  // empty: never answers; "{self}" stands for the stub's own URL
    // Both ends of the one error line are checked; the middle may hold text of the HTTP library or
    // a port. An empty logEnd matches any line.
    const char* logStart;
    const char* logEnd;
  } cases[] = {
      {"error page", HttpStub::Reply(502, "text/html", "<html><body>Bad Gateway</body></html>"),
       "decoding the database reply: ", " (HTTP status 502)"},
      {"truncated body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n"
       R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[["2021-08-26T17:46:40Z",81)",
       "decoding the database reply: ", "unexpected end of input; expected ']'"},  // 200: no status
      {"never answers", "", "Error creating InfluxDB Client: ", ""},
      {"redirect loop", redirectHead + "{self}\r\n\r\n", "Error creating InfluxDB Client: ", ""},
      {"redirect to a closed port",
       redirectHead + fmt::format("http://127.0.0.1:{}/query\r\n\r\n", quelvar::testing::FreePort()),
       "Error creating InfluxDB Client: ", ""},
      {"redirect to another protocol", redirectHead + "file:///etc/hostname\r\n\r\n", "Error creating InfluxDB Client: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub;
    std::string reply = c.reply;
    // The stub's URL is known only once the stub exists, so the placeholder is filled in here and
    // not in the table. The reply then points back at the stub, and each followed redirect gets
    // the same redirect again.
    if (auto at = reply.find("{self}"); at != std::string::npos) reply.replace(at, 6, stub.Url("/query"));
    if (reply.empty()) stub.SetSilent();
    else stub.SetReply(reply);
    // Short, because the silent case lasts until this timeout runs out. The other cases answer at
    // once or fail by themselves.
    ClientOptions options;
    options.timeout = 500ms;
    auto client = NewClient(stub.Url("/query"), options);
    LogCapture log;
    Result r = client->Query("SELECT last(value) FROM m");
    // Present() is asked and not IsEmpty(), which logs a debug line of its own and would break the
    // count of exactly one line below.
    EXPECT_FALSE(r.Present());
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_TRUE(lines[0].text.starts_with(c.logStart)) << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with(c.logEnd)) << lines[0].text;
    EXPECT_EQ(r.GetSingleData().err.Text(), "query result is empty");
  }
}

// A JSON error reply decodes (to no series) and logs its status; a redirect to the database is
// followed.
TEST(ClientAgainstStub, ErrorRepliesAndRedirects) {
  // Two stubs: "front" only redirects, "database" holds the answer. The value 812.5 can therefore
  // reach the client only if the redirect was followed.
  HttpStub database;
  database.SetReply(HttpStub::Reply(
      200, "application/json",
      R"({"results":[{"statement_id":0,"series":[{"name":"m","columns":["time","last"],"values":[["t",812.5]]}]}]})"));
  HttpStub front;
  front.SetReply(fmt::format("HTTP/1.1 307 Moved\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             database.Url("/query")));
  LogCapture log;
  auto value = NewClient(front.Url("/query"))->Query("SELECT last(value) FROM m").GetSingleData();
  EXPECT_FALSE(value.err);
  EXPECT_EQ(value.value, 812.5);
  EXPECT_EQ(log.Count("error"), 0);

  // The 302 is given no Location, so there is nowhere to go and it is treated like the other
  // statuses outside 2xx.
  for (int status : {401, 500, 302}) {
    SCOPED_TRACE(status);
    database.SetReply(HttpStub::Reply(status, "application/json", R"({"error":"authorization failed"})"));
    // A new capture for each status, so that the counts start from zero every round.
    LogCapture log;
    Result r = NewClient(database.Url("/query"))->Query("SHOW MEASUREMENTS");
    EXPECT_EQ(log->Count(spdlog::level::err, fmt::format("InfluxDB error reply (HTTP status {})", status)), 1);
    // Together with the line above: the status line is the only error, so decoding the body adds
    // none.
    EXPECT_EQ(log.Count("error"), 1);
    EXPECT_TRUE(r.Present());
    EXPECT_TRUE(r.IsEmpty());
  }
}

}  // namespace
}  // namespace quelvar::tsdb
