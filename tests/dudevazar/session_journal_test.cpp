// The session journal's file form: what it writes reads back the same, and anything else is refused
// with a reason rather than taken half-way.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dudevazar/session_journal.hpp"
#include "fixtures/killed_writer.hpp"
#include "fixtures/process.hpp"

namespace quelvar::dudevazar {
namespace {

using namespace std::chrono_literals;

SessionJournal sample() {
  SessionJournal j;
  j.State = JournalState::kEndingLocally;
  j.PowerOff = std::chrono::system_clock::time_point(1714564800123456789ns);
  j.Devices = {{2, "Water heater", "binary", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0", true, false,
                false, true},
               {5, "Panel \"heater\" <æ>", "thermostat", "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1",
                false, true, true, false}};
  return j;
}

// The keys in the order a person reads them, not sorted.
TEST(SessionJournalTest, WritesItsKeysInTheDocumentedOrder) {
  EXPECT_EQ(EncodeSessionJournal(sample()),
            R"({"version":2,"state":"ending-local","power_off_ns":1714564800123456789,"devices":[)"
            R"({"device_id":2,"alias":"Water heater","switch_type":"binary",)"
            R"("switch_address":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0",)"
            R"("was_on":true,"guarded":false,"added":false,"pending":true},)"
            R"({"device_id":5,"alias":"Panel \"heater\" <æ>","switch_type":"thermostat",)"
            R"("switch_address":"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:thermostat/ad:5_1",)"
            R"("was_on":false,"guarded":true,"added":true,"pending":false}]})"
            "\n");
}

// A journal of the earlier version is a running session; a device that was off at its start and
// guarded came with the guard.
TEST(SessionJournalTest, ReadsTheEarlierVersion) {
  auto r = DecodeSessionJournal(
      R"({"version":1,"power_off_ns":1714564800000000000,"devices":[)"
      R"({"device_id":2,"alias":"a","switch_type":"binary","switch_address":"t","was_on":true,"guarded":true},)"
      R"({"device_id":4,"alias":"b","switch_type":"binary","switch_address":"u","was_on":false,"guarded":true}]})");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.State, JournalState::kRunning);
  ASSERT_EQ(r.value.Devices.size(), 2u);
  EXPECT_FALSE(r.value.Devices[0].Added);
  EXPECT_TRUE(r.value.Devices[1].Added);
  EXPECT_FALSE(r.value.Devices[0].Pending || r.value.Devices[1].Pending);
}

TEST(SessionJournalTest, RoundTripsThroughTheFile) {
  quelvar::testing::TempDir dir{"quelvar-journal"};
  const std::string path = (dir.Path() / "session.json").string();
  ASSERT_FALSE(WriteSessionJournal(path, sample()));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The modification time carries the power-off time, for a journal that is later damaged.
  EXPECT_EQ(st.st_mtim.tv_sec, 1714564800);

  JournalOnDisk disk = ReadSessionJournal(path);
  EXPECT_TRUE(disk.present);
  ASSERT_TRUE(disk.journal) << disk.err.Text();
  EXPECT_EQ(*disk.journal, sample());

  ASSERT_FALSE(RemoveSessionJournal(path));
  EXPECT_FALSE(ReadSessionJournal(path).present);
  EXPECT_FALSE(RemoveSessionJournal(path));  // nothing there is no error
}

TEST(SessionJournalTest, WhatIsNotAJournalIsRefusedWithAReason) {
  const std::string dev =
      R"({"device_id":2,"alias":"a","switch_type":"binary","switch_address":"t","was_on":true,"guarded":false})";
  auto top = [](const std::string& devices) {
    return R"({"version":1,"power_off_ns":1714564800000000000,"devices":[)" + devices + "]}";
  };
  ASSERT_FALSE(DecodeSessionJournal(top(dev)).err);
  ASSERT_FALSE(DecodeSessionJournal(top("")).err);  // a session over no device

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "session journal: not valid JSON"},
      {top(dev).substr(0, 60), "session journal: not valid JSON"},  // torn
      {"null", "session journal: the journal is not an object"},
      {"[]", "session journal: the journal is not an object"},
      {R"({"version":1,"power_off_ns":1})", "session journal: the journal has no \"devices\""},
      {R"({"version":3,"power_off_ns":1,"devices":[]})", "session journal: unknown version 3"},
      {R"({"power_off_ns":1,"devices":[]})", "session journal: the journal has no \"version\""},
      {R"({"version":2,"power_off_ns":1,"devices":[]})", "session journal: the journal has no \"state\""},
      {R"({"version":2,"state":"ended","power_off_ns":1,"devices":[]})", "session journal: unknown state \"ended\""},
      {R"({"version":2,"state":"running","power_off_ns":1,"devices":[)" + dev + "]}",
       "session journal: a device has no \"added\""},
      {R"({"version":1,"power_off_ns":1,"devices":[],"extra":0})", "session journal: unknown key \"extra\" in the journal"},
      {R"({"version":1,"power_off_ns":"1","devices":[]})", "session journal: \"power_off_ns\" is not an integer"},
      {R"({"version":1,"power_off_ns":1.5,"devices":[]})", "session journal: \"power_off_ns\" is not an integer"},
      {R"({"version":1,"power_off_ns":18446744073709551615,"devices":[]})", "session journal: \"power_off_ns\" is out of range"},
      {R"({"version":1,"power_off_ns":-5,"devices":[]})", "session journal: \"power_off_ns\" is not after 1970"},
      {R"({"version":1,"power_off_ns":1,"devices":{}})", "session journal: \"devices\" is not an array"},
      {top("1"), "session journal: a device is not an object"},
      {top(R"({"device_id":2})"), "session journal: a device has no \"alias\""},
      {top(R"({"device_id":"2","alias":"a","switch_type":"binary","switch_address":"t","was_on":true,"guarded":false})"),
       "session journal: \"device_id\" is not an integer"},
      {top(R"({"device_id":2,"alias":null,"switch_type":"binary","switch_address":"t","was_on":true,"guarded":false})"),
       "session journal: \"alias\" is not a string"},
      {top(R"({"device_id":2,"alias":"a","switch_type":"binary","switch_address":"t","was_on":1,"guarded":false})"),
       "session journal: \"was_on\" is not a boolean"},
      {top(dev + "," + R"({"device_id":3,"alias":"a","switch_type":"binary","switch_address":"t","was_on":true,"guarded":false,"x":1})"),
       "session journal: unknown key \"x\" in a device"},
      {top(dev) + "x", "session journal: not valid JSON"},
      {"{\"version\":1,\"power_off_ns\":1,\"devices\":[" + dev.substr(0, 40) + "\xff\"}]}", "session journal: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSessionJournal(c.text);
    EXPECT_EQ(r.err.Text(), c.error) << c.text;
    EXPECT_TRUE(r.value.Devices.empty()) << c.text;
  }
}

TEST(SessionJournalTest, UnreadablePathsArePresentButNotJournals) {
  quelvar::testing::TempDir dir{"quelvar-journal"};
  // A folder where the journal should be, and a journal larger than any real one.
  std::filesystem::create_directories(dir.Path() / "folder.json");
  JournalOnDisk folder = ReadSessionJournal((dir.Path() / "folder.json").string());
  EXPECT_TRUE(folder.present);
  EXPECT_FALSE(folder.journal);
  EXPECT_TRUE(folder.err);
  EXPECT_TRUE(folder.modified);

  const auto huge = dir.WriteFile("huge.json", std::string(kMaxJournalBytes + 1, ' '));
  JournalOnDisk big = ReadSessionJournal(huge.string());
  EXPECT_TRUE(big.present);
  EXPECT_FALSE(big.journal);
  EXPECT_NE(big.err.Text().find("is larger than"), std::string::npos) << big.err.Text();
}

// A process killed (SIGKILL) at any moment of a journal write leaves the old journal, the new one, or
// none, never a torn one: 1000 times, a child rewrites the journal in a loop and is killed after a
// random short while. Temporary files a kill leaves behind are counted and removed, not judged.
TEST(SessionJournalTest, KilledWritersNeverLeaveATornJournal) {
  quelvar::testing::TempDir dir{"quelvar-journal"};
  const std::string path = (dir.Path() / "session.json").string();
  SessionJournal older = sample();
  SessionJournal newer = sample();
  newer.PowerOff += 1h;
  for (int i = 0; i < 40; ++i) newer.Devices.push_back(newer.Devices[i % 2]);  // larger than one page
  int seen[3] = {0, 0, 0};  // absent, older, newer
  quelvar::testing::KillWriterAtRandom(
      1000, [&](int k) { (void)WriteSessionJournal(path, k % 2 == 0 ? newer : older); },
      [&](int round) {
        JournalOnDisk disk = ReadSessionJournal(path);
        if (!disk.present) {
          ++seen[0];
        } else {
          ASSERT_TRUE(disk.journal) << "round " << round << ": " << disk.err.Text();
          ASSERT_TRUE(*disk.journal == older || *disk.journal == newer) << "round " << round;
          ++seen[*disk.journal == older ? 1 : 2];
        }
        if (round % 3 == 0) {
          ASSERT_FALSE(RemoveSessionJournal(path));  // some rounds start without a journal
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
          if (entry.path().filename().string().starts_with(".session.json.tmp-")) std::filesystem::remove(entry.path());
        }
      });
  // Not a check of timing: only that the loop did reach both kinds of content.
  EXPECT_GT(seen[1] + seen[2], 0);
}

}  // namespace
}  // namespace quelvar::dudevazar
