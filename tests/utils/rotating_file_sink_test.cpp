/*
 * Checks how the log sink names its backups, when it rotates and which old files it deletes. A
 * logger with a bare message pattern drives the sink, so the size of a line is known to the byte,
 * and an injected clock makes the backup names predictable. The logger must be gone before the
 * files are read back, since it owns the sink.
 */
#include "utils/rotating_file_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "fixtures/process.hpp"

namespace quelvar::utils {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// 2021-03-04 10:20:30.456 UTC. The milliseconds are not zero because the backup name carries them.
const system_clock::time_point kT0 =
    system_clock::time_point(sys_days(2021y / 3 / 4).time_since_epoch() + 10h + 20min + 30s + 456ms);

TEST(RotatingFileSinkTest, BackupNamesInsertTheUtcTimeBeforeTheExtension) {
  // Only the last extension moves behind the stamp, so a.b.log becomes a.b-<stamp>.log, and
  // without an extension the stamp ends the name. Taking off 456 ms shows the padding to .000, and
  // adding 14 hours carries the date over to the next day.
  struct Case {
    std::string path;
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {"/var/log/app.log", kT0, "/var/log/app-2021-03-04T10-20-30.456.log"},
      {"app.log", kT0, "app-2021-03-04T10-20-30.456.log"},
      {"logs/app", kT0, "logs/app-2021-03-04T10-20-30.456"},
      {"/x/a.b.log", kT0 - 456ms, "/x/a.b-2021-03-04T10-20-30.000.log"},
      {"/x/app.log", kT0 + 14h, "/x/app-2021-03-05T00-20-30.456.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFileSink::BackupName(c.path, c.t), c.want);
}

// A logger over the sink that writes each message as it is, plus the line end.
std::shared_ptr<spdlog::logger> loggerOver(std::shared_ptr<RotatingFileSink> sink) {
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  return std::make_shared<spdlog::logger>("rot", std::move(sink));
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(RotatingFileSinkTest, RotatesBeforeTheLimitAndKeepsTheTwoNewestBackups) {
  testing::TempDir dir;
  auto path = dir.Path() / "app.log";
  // Something that only looks like a backup stays.
  dir.WriteFile("app-notastamp.log", "x");
  // The clock moves on one second with each reading. Ten lines at three per file need three
  // rotations, stamped :30, :31 and :32, so the expected names also require exactly one reading
  // per rotation and none at construction.
  int tick = 0;
  auto now = [&] { return kT0 + seconds(tick++); };
  auto log = loggerOver(std::make_shared<RotatingFileSink>(path.string(), 100, 2, now));
  // 30-byte lines: three fit in 100 bytes, the fourth starts a new file.
  for (int i = 0; i < 10; ++i) log->info("line {:02} {}", i, std::string(21, 'x'));
  // Releases the last reference to the logger and with it the sink, before the files are examined.
  log.reset();

  EXPECT_EQ(filesIn(dir.Path()), (std::set<std::string>{"app.log", "app-notastamp.log",
                                                         "app-2021-03-04T10-20-31.456.log",
                                                         "app-2021-03-04T10-20-32.456.log"}));
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  std::string current = testing::ReadFile(path);
  EXPECT_EQ(lines(current), 1);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(current.rfind("line 09", 0), 0u);
  std::string newest = testing::ReadFile(dir.Path() / "app-2021-03-04T10-20-32.456.log");
  EXPECT_EQ(newest.rfind("line 06", 0), 0u) << newest;
  EXPECT_EQ(lines(newest), 3);
  for (const auto& name : filesIn(dir.Path())) {
    EXPECT_LE(fs::file_size(dir.Path() / name), 100u) << name;
  }
}

TEST(RotatingFileSinkTest, AppendsToAnExistingFileAndRotatesItWhenFull) {
  testing::TempDir dir;
  auto small = dir.WriteFile("small.log", "earlier\n");
  // This file holds 96 bytes and "later" with its line end adds 6, which makes 102 and forces a
  // rotation first. The small file only grows from 8 to 14 bytes.
  auto full = dir.WriteFile("full.log", std::string(95, 'o') + "\n");
  auto now = [] { return kT0; };
  // The logger is a temporary, so it and its sink are destroyed at the end of the statement,
  // before the file is read.
  loggerOver(std::make_shared<RotatingFileSink>(small.string(), 100, 2, now))->info("later");
  loggerOver(std::make_shared<RotatingFileSink>(full.string(), 100, 2, now))->info("later");
  EXPECT_EQ(testing::ReadFile(small), "earlier\nlater\n");
  EXPECT_EQ(testing::ReadFile(full), "later\n");
  EXPECT_EQ(testing::ReadFile(dir.Path() / "full-2021-03-04T10-20-30.456.log"), std::string(95, 'o') + "\n");
}

}  // namespace
}  // namespace quelvar::utils
