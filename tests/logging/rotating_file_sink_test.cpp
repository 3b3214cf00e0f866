#include "logging/rotating_file_sink.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "fixtures/process.hpp"

namespace quelvar::logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

const system_clock::time_point kT0 =
    system_clock::time_point(sys_days(2021y / 3 / 4).time_since_epoch() + 10h + 20min + 30s + 456ms);

TEST(RotatingFileSinkTest, BackupNamesInsertTheUtcTimeBeforeTheExtension) {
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
  int tick = 0;
  auto now = [&] { return kT0 + seconds(tick++); };
  auto log = loggerOver(std::make_shared<RotatingFileSink>(path.string(), 100, 2, now));
  // 30-byte lines: three fit in 100 bytes, the fourth starts a new file.
  for (int i = 0; i < 10; ++i) log->info("line {:02} {}", i, std::string(21, 'x'));
  log.reset();

  EXPECT_EQ(filesIn(dir.Path()), (std::set<std::string>{"app.log", "app-notastamp.log",
                                                         "app-2021-03-04T10-20-31.456.log",
                                                         "app-2021-03-04T10-20-32.456.log"}));
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  std::string current = testing::ReadFile(path);
  EXPECT_EQ(lines(current), 1);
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
  auto full = dir.WriteFile("full.log", std::string(95, 'o') + "\n");
  auto now = [] { return kT0; };
  loggerOver(std::make_shared<RotatingFileSink>(small.string(), 100, 2, now))->info("later");
  loggerOver(std::make_shared<RotatingFileSink>(full.string(), 100, 2, now))->info("later");
  EXPECT_EQ(testing::ReadFile(small), "earlier\nlater\n");
  EXPECT_EQ(testing::ReadFile(full), "later\n");
  EXPECT_EQ(testing::ReadFile(dir.Path() / "full-2021-03-04T10-20-30.456.log"), std::string(95, 'o') + "\n");
}

// The fallback stream of a sink under test: a pipe, which no file-size limit binds, read back
// without waiting.
struct Fallback {
  int fds[2] = {-1, -1};
  int fd = -1;
  std::string seen;
  Fallback() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fd = fds[1];
  }
  ~Fallback() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string Read() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
    return seen;
  }
};

std::string fallbackLine(const std::string& error) {
  return std::string(RotatingFileSink::kFallbackLine) + error + "\n";
}

// A log file that cannot be opened gives one error line naming the path and the reason on the
// fallback, at Open(); every later line follows it there, and the thing at the path is left alone.
TEST(RotatingFileSinkTest, AFileThatCannotBeOpenedFallsBackWithOneErrorLine) {
  testing::TempDir dir;
  auto folder = dir.Path() / "folder";
  fs::create_directory(folder);
  auto plain = dir.WriteFile("plain", "keep");
  auto fifo = dir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto null = dir.Path() / "null";
  fs::create_symlink("/dev/null", null);
  auto locked = dir.Path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms(0500));
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {folder, folder.string() + " is not a regular file"},
      {fifo, fifo.string() + " is not a regular file"},  // not blocked in open() for want of a reader
      {null, null.string() + " is not a regular file"},  // a device would be renamed at rotation
      {plain / "app.log", "stat " + (plain / "app.log").string() + ": not a directory"},
      {locked / "app.log", "open " + (locked / "app.log").string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    if (c.path.parent_path() == locked && ::geteuid() == 0) continue;  // root writes anyway
    Fallback out;
    auto sink = std::make_shared<RotatingFileSink>(c.path.string(), 100, 2, [] { return kT0; }, out.fd);
    auto log = loggerOver(sink);
    sink->Open();
    EXPECT_TRUE(sink->FellBack()) << c.path;
    EXPECT_EQ(out.Read(), fallbackLine(c.error)) << c.path;
    log->info("goes on");
    log->info("and on");
    EXPECT_EQ(out.Read(), fallbackLine(c.error) + "goes on\nand on\n") << c.path;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(fs::read_symlink(null), "/dev/null");
  EXPECT_EQ(testing::ReadFile(plain), "keep");
}

// A file that fails later, at a rotation or at a write, falls back the same way; the line being
// written is not lost.
TEST(RotatingFileSinkTest, AFileThatFailsLaterFallsBackWithTheLineInHand) {
  testing::TempDir dir;
  auto path = dir.Path() / "app.log";
  {
    // The rotation cannot rename the full file: a folder holds the backup's name.
    Fallback out;
    fs::create_directory(RotatingFileSink::BackupName(path.string(), kT0));
    auto sink = std::make_shared<RotatingFileSink>(path.string(), 20, 2, [] { return kT0; }, out.fd);
    auto log = loggerOver(sink);
    log->info("first line");
    log->info("second line");  // would pass 20 bytes
    EXPECT_EQ(out.Read(), fallbackLine("rename " + path.string() + ": is a directory") + "second line\n");
    EXPECT_EQ(testing::ReadFile(path), "first line\n");
  }
  {
    // The write fails: the file-size limit, which binds root too.
    Fallback out;
    auto other = dir.Path() / "other.log";
    auto sink = std::make_shared<RotatingFileSink>(other.string(), 1000, 2, [] { return kT0; }, out.fd);
    auto log = loggerOver(sink);
    sink->Open();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    log->info("a line too long for the limit");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, SIG_DFL);
    log->info("next");
    EXPECT_TRUE(sink->FellBack());
    EXPECT_EQ(out.Read(), fallbackLine("write " + other.string() + ": file too large") +
                              "a line too long for the limit\nnext\n");
  }
}

}  // namespace
}  // namespace quelvar::logging
