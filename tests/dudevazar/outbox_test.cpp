// The outbox against the company stand-in over HTTPS: which answers keep a report, the file it keeps
// them in (what it writes reads back, anything else is set aside), sending later oldest first at the
// pace and with the pauses it promises, and its bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vrelkit/json_writer.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/outbox.hpp"
#include "dudevazar/outbox_file.hpp"
#include "dudevazar/welto_http.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/killed_writer.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/process.hpp"
#include "timeutil/zones.hpp"
#include "welto_standin.hpp"

namespace quelvar::dudevazar {
namespace {

namespace fs = std::filesystem;
using quelvar::testing::Eventually;
using quelvar::testing::FakeClock;
using quelvar::testing::LogCapture;
using quelvar::testing::TempDir;
using quelvar::testing::UtcTime;
using standin::WeltoEndpoint;
using time_point = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// A report of `kind` stamped `at`.
WeltoSensorMessage Message(const SensorKind& kind, double value, time_point at) {
  WeltoSensorMessage m;
  m.Unit = kind.Unit;
  m.Type = kind.Type;
  m.SensorID = kind.SensorId;
  m.DeviceID = "hh-1";
  m.Value = value;
  m.Timestamp = at;
  m.TimestampZone = timeutil::Oslo();
  return m;
}

std::string Bytes(const WeltoSensorMessage& m) { return vrelkit::ToJson(m).value; }

void WriteAt(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

OutboxEntry Entry(time_point stamp, std::string body, int64_t sensor = 860) {
  return {stamp, stamp + 1h, sensor, std::move(body)};
}

// --- the file -------------------------------------------------------------------------------------

TEST(OutboxFileTest, WritesTheDocumentedFormAndReadsItBack) {
  const std::vector<OutboxEntry> entries = {
      Entry(UtcTime(2021, 9, 1, 11), Bytes(Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 11)))),
      Entry(UtcTime(2021, 9, 1, 12, 0, 0, 123456789ns), R"({"DeviceId":"Panel \"æ\" <1>\u0000"})", 31)};
  const std::string text = EncodeOutbox(entries);
  EXPECT_EQ(text.substr(0, text.find('\n', kOutboxHeader.size()) + 1),
            std::string(kOutboxHeader) +
                R"({"stamp_ns":1630494000000000000,"kept_ns":1630497600000000000,"sensor":860,"body":"{\"Unit\":\"kWh\",)"
                R"(\"Type\":\"HourlyPower\",\"SensorId\":860,\"DeviceId\":\"hh-1\",\"Value\":2.0000,)"
                R"(\"TimeStamp\":\"2021-09-01T13:00:00+02:00\",\"ClassName\":\"SensorValue\"}"})"
                "\n");
  auto decoded = DecodeOutbox(text);
  ASSERT_FALSE(decoded.err) << decoded.err.Text();
  EXPECT_EQ(decoded.value, entries);
  EXPECT_TRUE(EncodeOutboxLine(Entry(UtcTime(2021, 9, 1), "{\"a\":\"\xff\"}")).err);  // not UTF-8
}

TEST(OutboxFileTest, WhatIsNotAnOutboxIsRefusedWithAReason) {
  const std::string h(kOutboxHeader);
  auto line = [](std::string_view stamp, std::string_view kept, std::string_view sensor, std::string_view body) {
    return fmt::format(R"({{"stamp_ns":{},"kept_ns":{},"sensor":{},"body":{}}})"
                       "\n",
                       stamp, kept, sensor, body);
  };
  const std::string good = line("1", "2", "860", R"("{}")");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "outbox: the text does not end with a line break"},
      {h + good.substr(0, good.size() - 1), "outbox: the text does not end with a line break"},
      {"{\"outbox_version\":2}\n", "outbox: the first line is not {\"outbox_version\":1}"},
      {"{\"version\":2,\"state\":\"running\"}\n", "outbox: the first line is not {\"outbox_version\":1}"},
      {good, "outbox: the first line is not {\"outbox_version\":1}"},
      {h + "\n", "outbox: line 2: not valid JSON"},
      {h + good + "[]\n", "outbox: line 3: not an object"},
      {h + "{\"stamp_ns\":1,\"kept_ns\":2,\"sensor\":860}\n", "outbox: line 2: no \"body\""},
      {h + R"({"stamp_ns":1,"kept_ns":2,"sensor":860,"body":"{}","extra":1})" "\n",
       "outbox: line 2: unknown key \"extra\""},
      {h + line("\"1\"", "2", "860", R"("{}")"), "outbox: line 2: \"stamp_ns\" is not an integer"},
      {h + line("1.5", "2", "860", R"("{}")"), "outbox: line 2: \"stamp_ns\" is not an integer"},
      {h + line("0", "2", "860", R"("{}")"), "outbox: line 2: \"stamp_ns\" is not a time after 1970"},
      {h + line("1", "-2", "860", R"("{}")"), "outbox: line 2: \"kept_ns\" is not a time after 1970"},
      {h + line("1", "18446744073709551615", "860", R"("{}")"),
       "outbox: line 2: \"kept_ns\" is not a time after 1970"},
      {h + line("1", "2", "8.6e2", R"("{}")"), "outbox: line 2: \"sensor\" is not an integer"},
      {h + line("1", "2", "860", "{}"), "outbox: line 2: \"body\" is not a string"},
      {h + line("1", "2", "860", R"("not json")"), "outbox: line 2: \"body\" is not a JSON object"},
      {h + line("1", "2", "860", R"("[1]")"), "outbox: line 2: \"body\" is not a JSON object"},
      {h + line("1", "2", "860", R"("")"), "outbox: line 2: \"body\" is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = DecodeOutbox(c.text);
    EXPECT_EQ(r.err.Text(), c.error) << c.text;
    EXPECT_TRUE(r.value.empty()) << c.text;
  }
  EXPECT_FALSE(DecodeOutbox(h).err);  // an outbox with nothing in it
}

// A process killed (SIGKILL) at any moment of an outbox write leaves the old file, the new one, or
// none, never a torn one: 1000 times, a child rewrites the file in a loop and is killed after a random
// short while. Temporary files a kill leaves behind are removed, not judged.
TEST(OutboxFileTest, KilledWritersNeverLeaveATornOutbox) {
  TempDir dir{"quelvar-outbox"};
  const std::string path = (dir.Path() / "outbox.jsonl").string();
  std::vector<OutboxEntry> older, newer;
  for (int i = 0; i < 3; ++i) older.push_back(Entry(UtcTime(2021, 9, 1, i), Bytes(Message(kHanEnergy, i, UtcTime(2021, 9, 1, i)))));
  for (int i = 0; i < 40; ++i) newer.push_back(Entry(UtcTime(2021, 9, 2, i % 24), Bytes(Message(kDevicesEnergy, i, UtcTime(2021, 9, 2, i % 24)))));
  const std::string olderText = EncodeOutbox(older), newerText = EncodeOutbox(newer);
  ASSERT_GT(newerText.size(), 4096u);  // larger than one page
  int seen[3] = {0, 0, 0};  // absent, older, newer
  quelvar::testing::KillWriterAtRandom(
      1000, [&](int k) { (void)WriteOutboxFile(path, k % 2 == 0 ? newerText : olderText); },
      [&](int round) {
        OutboxOnDisk disk = ReadOutboxFile(path, 1 << 20);
        if (!disk.present) {
          ++seen[0];
        } else {
          ASSERT_FALSE(disk.err) << "round " << round << ": " << disk.err.Text();
          ASSERT_TRUE(disk.entries == older || disk.entries == newer) << "round " << round;
          ++seen[disk.entries == older ? 1 : 2];
        }
        if (round % 3 == 0) fs::remove(path);  // some rounds start without a file
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
          if (entry.path().filename().string().starts_with(".outbox.jsonl.tmp-")) fs::remove(entry.path());
        }
      });
  EXPECT_GT(seen[1] + seen[2], 0);  // not a check of timing: only that both contents were reached
}

// --- the outbox -----------------------------------------------------------------------------------

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(company.Start(), "");
    settings->SetCredentials("hh-1", "sig");
    WeltoClientOptions o;
    o.url = company.Url();
    o.caFile = company.CaFile().string();
    o.timeout = 500ms;  // for the stalled company
    o.connectTimeout = 500ms;
    client = NewWeltoHTTPClient(settings, o);
  }

  OutboxOptions Options(const std::string& name = "outbox.jsonl") const {
    OutboxOptions o;
    o.path = (dir.Path() / name).string();
    return o;
  }
  std::string Path(const std::string& name = "outbox.jsonl") const { return (dir.Path() / name).string(); }
  std::unique_ptr<Outbox> Make(OutboxOptions o) { return std::make_unique<Outbox>(client, clock, std::move(o)); }

  // The bodies the company took (204), in order.
  std::vector<std::string> Taken() const {
    std::vector<std::string> out;
    for (const auto& r : company.Requests()) {
      if (r.endpoint == WeltoEndpoint::kEvents && r.status == 204) out.push_back(r.body);
    }
    return out;
  }
  size_t EventRequests() const { return company.Events().size(); }
  void CompanyFine() {
    company.SetDown(false);
    company.Stall(WeltoEndpoint::kEvents, false);
    company.Fail(WeltoEndpoint::kEvents, 0, 0);
  }

  LogCapture log;
  TempDir dir{"quelvar-outbox"};
  FakeClock clock{UtcTime(2021, 9, 1, 12, 0, 5)};
  standin::WeltoStandin company;
  std::shared_ptr<config> settings = std::make_shared<config>();
  std::shared_ptr<weltoClient> client;
};

// No answer, a time-out, 408, 429 and 5xx keep a report the company settles on; another 4xx or a
// message taken does not, and the minute power is never kept.
TEST_F(OutboxTest, WhatIsKeptDependsOnTheAnswerAndTheKind) {
  struct Case {
    std::string name;
    std::function<void(standin::WeltoStandin&)> company;
    const SensorKind* kind;
    std::string error;  // as the report logs it
    bool kept;
  };
  auto status = [](int s) { return [s](standin::WeltoStandin& c) { c.Fail(WeltoEndpoint::kEvents, s, 1); }; };
  const Case cases[] = {
      {"down", [](standin::WeltoStandin& c) { c.SetDown(true); }, &kHanEnergy, "", true},
      {"408", status(408), &kHanBaseline, "408 Status", true},
      {"429", status(429), &kDevicesBaseline, "429 Too Many Requests", true},
      {"500", status(500), &kTomorrowsFlexibility, "500 Internal Server Error", true},
      {"503", status(503), &kSwitchState, "503 Service Unavailable", true},
      {"503 minute power", status(503), &kHanPower, "503 Service Unavailable", false},
      {"503 devices' minute power", status(503), &kDevicesPower, "503 Service Unavailable", false},
      {"400", status(400), &kHanEnergy, "400 Bad Request", false},
      {"401", status(401), &kHanEnergy, "401 Unauthorized", false},
      {"404", status(404), &kHanEnergy, "404 Not Found", false},
      {"413", status(413), &kHanEnergy, "413 Payload Too Large", false},
      {"taken", [](standin::WeltoStandin&) {}, &kHanEnergy, "", false},
      // Last: the stalled request is answered once the stall ends, and would take a later case's status.
      {"stalled", [](standin::WeltoStandin& c) { c.Stall(WeltoEndpoint::kEvents); }, &kDevicesEnergy, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanyFine();
    c.company(company);
    auto outbox = Make(Options(c.name));
    const auto msg = Message(*c.kind, 1.5, UtcTime(2021, 9, 1, 11));
    const vrelkit::Error err = outbox->Send(*c.kind, msg);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(static_cast<bool>(err), c.name != "taken");
    const auto kept = outbox->Entries();
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(Path(c.name)), c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(kept[0].Body, Bytes(msg));
    EXPECT_EQ(kept[0].Stamp, msg.Timestamp);
    EXPECT_EQ(kept[0].SensorID, c.kind->SensorId);
    EXPECT_EQ(kept[0].Kept, clock.Now());
    struct stat st {};
    ASSERT_EQ(::stat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    OutboxOnDisk disk = ReadOutboxFile(Path(c.name), 1 << 20);
    EXPECT_EQ(disk.entries, kept);
  }
  CompanyFine();
}

// Of the switch state only the latest unsent one is kept, and one the company takes removes a kept
// older one, which sent after it would tell the company a state that is over.
TEST_F(OutboxTest, OnlyTheLatestSwitchStateIsKept) {
  auto outbox = Make(Options());
  company.Fail(WeltoEndpoint::kEvents, 503);
  const auto on = Message(kSwitchState, 1, UtcTime(2021, 9, 1, 12, 0, 1));
  const auto off = Message(kSwitchState, 0, UtcTime(2021, 9, 1, 12, 0, 2));
  const auto hour = Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 11));
  EXPECT_TRUE(outbox->Send(kSwitchState, on));
  EXPECT_TRUE(outbox->Send(kHanEnergy, hour));
  EXPECT_TRUE(outbox->Send(kSwitchState, off));
  auto kept = outbox->Entries();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Body, Bytes(hour));
  EXPECT_EQ(kept[1].Body, Bytes(off));

  CompanyFine();
  EXPECT_FALSE(outbox->Send(kSwitchState, Message(kSwitchState, 1, UtcTime(2021, 9, 1, 12, 0, 3))));
  kept = outbox->Entries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Body, Bytes(hour));
  EXPECT_EQ(DecodeOutbox(quelvar::testing::ReadFile(Path())).value, kept);
}

// After a success, kept reports go oldest first by their own time stamps, one per 100 ms; a report
// the company refuses is dropped with its status and the others still go.
TEST_F(OutboxTest, SendsLaterOldestFirstAtItsPaceAndDropsOnlyARefusedReport) {
  auto outbox = Make(Options());
  outbox->Start();
  company.Fail(WeltoEndpoint::kEvents, 503);
  const auto h13 = Message(kHanEnergy, 3, UtcTime(2021, 9, 1, 11));
  const auto h11 = Message(kHanEnergy, 1, UtcTime(2021, 9, 1, 9));
  const auto h12 = Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 10));
  for (const auto& m : {h13, h11, h12}) EXPECT_TRUE(outbox->Send(kHanEnergy, m));
  std::vector<std::string> order;
  for (const auto& e : outbox->Entries()) order.push_back(e.Body);
  EXPECT_EQ(order, (std::vector<std::string>{Bytes(h11), Bytes(h12), Bytes(h13)}));
  EXPECT_EQ(log->Count(spdlog::level::info,
                       "HAN hourly energy not sent (503 Service Unavailable): reports kept for sending later"),
            1);  // once, when the outbox starts holding

  CompanyFine();
  const size_t before = EventRequests();
  outbox->CompanyAnswered();
  ASSERT_TRUE(Eventually([&] { return Taken().size() == 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the pace holds the next one
  EXPECT_EQ(EventRequests(), before + 1);
  company.Fail(WeltoEndpoint::kEvents, 400, 1);
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return EventRequests() == before + 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);
  ASSERT_TRUE(log->WaitFor(spdlog::level::info, "The outbox is empty again: 2 kept reports sent"));
  EXPECT_EQ(Taken(), (std::vector<std::string>{Bytes(h11), Bytes(h13)}));
  EXPECT_EQ(log->Count(spdlog::level::err, "The company refused a kept report with 400 Bad Request, dropped: " + Bytes(h12)), 1);
  EXPECT_TRUE(outbox->Entries().empty());
  EXPECT_FALSE(fs::exists(Path()));
}

// While kept reports keep failing, each round waits for a success and a pause of 30 s doubling up to
// 30 min; a stop ends the wait at once and a start takes it up again.
TEST_F(OutboxTest, PausesDoubleWhileTheCompanyKeepsFailing) {
  auto outbox = Make(Options());
  outbox->Start();
  company.Fail(WeltoEndpoint::kEvents, 503);
  const auto hour = Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 11));
  EXPECT_TRUE(outbox->Send(kHanEnergy, hour));
  outbox->CompanyAnswered();
  ASSERT_TRUE(log->WaitFor(spdlog::level::info,
                          "Sending the kept reports stopped (503 Service Unavailable): 1 left, the next try after a "
                          "success and 30 s"));
  size_t requests = EventRequests();
  for (int pause : {30, 60, 120, 240, 480, 960, 1800}) {
    SCOPED_TRACE(pause);
    outbox->CompanyAnswered();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(pause) - 1s);
    ASSERT_TRUE(clock.WaitForSleepers(1));  // still waiting
    EXPECT_EQ(EventRequests(), requests);
    if (pause == 240) {
      outbox->Stop();
      outbox->Start();
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return EventRequests() == requests + 1; }));
    requests = EventRequests();
    const int next = std::min(pause * 2, 1800);
    ASSERT_TRUE(log->WaitFor(spdlog::level::info,
                            fmt::format("Sending the kept reports stopped (503 Service Unavailable): 1 left, the next "
                                        "try after a success and {} s",
                                        next),
                            pause == 1800 ? 2 : 1));
  }
  CompanyFine();
  outbox->CompanyAnswered();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(30min);
  ASSERT_TRUE(log->WaitFor(spdlog::level::info, "The outbox is empty again: 1 kept reports sent"));
  EXPECT_EQ(Taken(), std::vector<std::string>{Bytes(hour)});
}

// Past a bound the oldest go first, with a warning that counts them; the bounds hold for a file from
// the last run too.
TEST_F(OutboxTest, BoundsDropTheOldestWithAWarning) {
  company.Fail(WeltoEndpoint::kEvents, 503);
  auto stamps = [](Outbox& o) {
    std::vector<int> hours;
    for (const auto& e : o.Entries()) {
      hours.push_back(static_cast<int>(std::chrono::floor<std::chrono::hours>(e.Stamp - UtcTime(2021, 9, 1)).count()));
    }
    return hours;
  };
  {
    OutboxOptions o = Options("count");
    o.maxMessages = 3;
    auto outbox = Make(o);
    for (int h : {4, 1, 5, 2, 3}) EXPECT_TRUE(outbox->Send(kHanEnergy, Message(kHanEnergy, h, UtcTime(2021, 9, 1, h))));
    EXPECT_EQ(stamps(*outbox), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(log->Count(spdlog::level::warn,
                         "The outbox is over its bounds (3 reports, 1048576 bytes, 7 days): dropped the 1 oldest reports"),
              2);
  }
  {
    OutboxOptions o = Options("bytes");
    const auto line = EncodeOutboxLine({UtcTime(2021, 9, 1, 1), clock.Now(), 860,
                                        Bytes(Message(kHanEnergy, 1, UtcTime(2021, 9, 1, 1)))});
    o.maxBytes = kOutboxHeader.size() + 2 * line.value.size();
    auto outbox = Make(o);
    for (int h : {1, 2, 3}) EXPECT_TRUE(outbox->Send(kHanEnergy, Message(kHanEnergy, h, UtcTime(2021, 9, 1, h))));
    EXPECT_EQ(stamps(*outbox), (std::vector<int>{2, 3}));
    EXPECT_EQ(fs::file_size(Path("bytes")), o.maxBytes);
  }
  {
    auto outbox = Make(Options("age"));
    EXPECT_TRUE(outbox->Send(kHanEnergy, Message(kHanEnergy, 1, UtcTime(2021, 9, 1, 1))));
    clock.Advance(24h * 7);
    EXPECT_TRUE(outbox->Send(kHanEnergy, Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 2))));
    EXPECT_EQ(stamps(*outbox), (std::vector<int>{1, 2}));  // seven days is not past the bound
    clock.Advance(1s);
    EXPECT_TRUE(outbox->Send(kHanEnergy, Message(kHanEnergy, 3, UtcTime(2021, 9, 1, 3))));
    EXPECT_EQ(stamps(*outbox), (std::vector<int>{2, 3}));
    EXPECT_EQ(log->Count(spdlog::level::warn, "The outbox is over its bounds (2000 reports, 1048576 bytes, 7 days): "
                                              "dropped the 1 oldest reports"),
              1);
  }
  {
    // The last run left 2001 reports: the next keeps the newest 2000.
    std::vector<OutboxEntry> many;
    for (int i = 0; i < 2001; ++i) {
      const time_point t = UtcTime(2021, 8, 31) + std::chrono::minutes(i);
      many.push_back({t, clock.Now(), 860, Bytes(Message(kHanEnergy, i, t))});
    }
    ASSERT_FALSE(WriteOutboxFile(Path("many"), EncodeOutbox(many)));
    auto outbox = Make(Options("many"));
    const auto kept = outbox->Entries();
    ASSERT_EQ(kept.size(), 2000u);
    EXPECT_EQ(kept.front(), many[1]);
    EXPECT_EQ(ReadOutboxFile(Path("many"), 1 << 20).entries, kept);
    EXPECT_EQ(log->Count(spdlog::level::info, "2000 reports kept for sending later from the last run"), 1);
    EXPECT_EQ(log->Count(spdlog::level::warn, "The outbox is over its bounds (2000 reports, 1048576 bytes, 7 days): "
                                              "dropped the 1 oldest reports"),
              2);
  }
  CompanyFine();
}

// What the last run kept is sent by the next; a file that is not an outbox is set aside with an error
// line and never holds up a new report; a file that cannot be written leaves the reports in memory.
TEST_F(OutboxTest, TheNextRunSendsWhatTheLastKeptAndABadFileIsSetAside) {
  const auto hour = Message(kHanEnergy, 2, UtcTime(2021, 9, 1, 11));
  {
    company.Fail(WeltoEndpoint::kEvents, 503);
    auto outbox = Make(Options());
    EXPECT_TRUE(outbox->Send(kHanEnergy, hour));
  }
  {
    CompanyFine();
    auto outbox = Make(Options());
    EXPECT_EQ(log->Count(spdlog::level::info, "1 reports kept for sending later from the last run"), 1);
    outbox->Start();
    outbox->CompanyAnswered();
    ASSERT_TRUE(log->WaitFor(spdlog::level::info, "The outbox is empty again: 1 kept reports sent"));
    EXPECT_EQ(Taken(), std::vector<std::string>{Bytes(hour)});
  }

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // the reason given
  };
  const Case cases[] = {
      {"garbage", [](const fs::path& p) { WriteAt(p, "\x01\x02 not an outbox"); },
       "outbox: the text does not end with a line break"},
      {"foreign", [](const fs::path& p) { WriteAt(p, "{\"version\":2,\"state\":\"running\"}\n"); },
       "outbox: the first line is not {\"outbox_version\":1}"},
      {"too large", [](const fs::path& p) { WriteAt(p, std::string(kOutboxHeader) + std::string(1 << 20, ' ')); },
       ""},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"a link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ""},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own{"quelvar-outbox-bad"};
    const fs::path path = own.Path() / "outbox.jsonl";
    c.make(path);
    OutboxOptions o;
    o.path = path.string();
    auto outbox = Make(o);
    const std::string line = fmt::format("The outbox file cannot be used, set aside as {}.set-aside: ", path.string());
    EXPECT_EQ(log->CountContaining("error " + line + c.error), 1);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path.string() + ".set-aside")));
    EXPECT_TRUE(outbox->Entries().empty());
    // A new report goes, and one that fails is kept in a new file.
    CompanyFine();
    const size_t taken = Taken().size();
    EXPECT_FALSE(outbox->Send(kHanEnergy, hour));
    EXPECT_EQ(Taken().size(), taken + 1);
    company.Fail(WeltoEndpoint::kEvents, 503);
    EXPECT_TRUE(outbox->Send(kHanEnergy, hour));
    EXPECT_EQ(ReadOutboxFile(path.string(), 1 << 20).entries, outbox->Entries());
    EXPECT_EQ(outbox->Entries().size(), 1u);
  }

  // A folder that is not there cannot be written: one error line, and the reports stay in memory.
  CompanyFine();
  company.Fail(WeltoEndpoint::kEvents, 503);
  OutboxOptions o;
  o.path = (dir.Path() / "missing" / "outbox.jsonl").string();
  auto outbox = Make(o);
  outbox->Start();
  EXPECT_TRUE(outbox->Send(kHanEnergy, hour));
  EXPECT_TRUE(outbox->Send(kDevicesEnergy, Message(kDevicesEnergy, 1, UtcTime(2021, 9, 1, 11))));
  EXPECT_EQ(log->CountContaining("error Couldn't write the outbox, its reports are kept in memory only: "), 1);
  EXPECT_EQ(outbox->Entries().size(), 2u);
  CompanyFine();
  const size_t taken = Taken().size();
  outbox->CompanyAnswered();
  ASSERT_TRUE(Eventually([&] { return Taken().size() == taken + 1; }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return outbox->Entries().empty(); }));
}

}  // namespace
}  // namespace quelvar::dudevazar
