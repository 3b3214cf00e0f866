/*
 * Exercises the file helpers on real files and the JSON type composer on literal text. The file
 * tests work in a temporary directory of their own and read results back through the file system:
 * content, permission bits and the names left in the directory. An error result tests true when
 * the call failed, so an expected success reads as ASSERT_FALSE. One test lowers a process-wide
 * limit and must restore it before anything else writes.
 */
#include "utils/files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/process.hpp"
#include "utils/compose_type.hpp"

namespace quelvar::utils {
namespace {

namespace fs = std::filesystem;

// Masks the mode down to the permission bits, so the file type does not enter the comparison. A
// failed stat is recorded as a test failure with the path.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(FilesTest, FileExistsIsTrueOnlyForSomethingThatIsNoDirectory) {
  testing::TempDir dir;
  auto file = dir.WriteFile("f", "x");
  fs::create_directory(dir.Path() / "d");
  struct Case {
    fs::path path;
    bool want;
  } cases[] = {
      {file, true},
      {dir.Path() / "d", false},
      {dir.Path() / "missing", false},
      {file / "below-a-file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path.string()), c.want) << c.path;
}

TEST(FilesTest, CopyFileCopiesEveryByteAndLeavesTheCopyPrivate) {
  testing::TempDir dir;
  // The length 5 is passed because a plain C string would end at the embedded NUL after the first
  // byte.
  std::string bytes("a\0b\xff\n", 5);
  bytes += std::string(200000, 'z');  // more than one read
  auto src = dir.WriteFile("src", bytes);
  auto dst = dir.WriteFile("dst", "old content that is longer than nothing");
  // Starting from 0644 shows that an existing destination is tightened to 0600; the fresh file
  // below covers a destination that the copy creates.
  fs::permissions(dst, fs::perms(0644));
  ASSERT_FALSE(CopyFile(src.string(), dst.string()));
  EXPECT_EQ(testing::ReadFile(dst), bytes);
  EXPECT_EQ(modeOf(dst), 0600u);

  auto fresh = dir.Path() / "fresh";
  ASSERT_FALSE(CopyFile(src.string(), fresh.string()));
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST(FilesTest, CopyFileRefusesWhatItCannotCopyAndCreatesNothing) {
  testing::TempDir dir;
  fs::create_directory(dir.Path() / "d");
  auto src = dir.WriteFile("src", "x");
  auto dst = dir.Path() / "dst";
  // The first three rows fail on the source, the last on opening a destination whose folder does
  // not exist. The full text is compared, so the wording and the path in it are part of the
  // contract.
  struct Case {
    std::string src, dst, want;
  } cases[] = {
      {(dir.Path() / "d").string(), dst.string(), (dir.Path() / "d").string() + " is not a regular file"},
      {"/dev/null", dst.string(), "/dev/null is not a regular file"},
      {(dir.Path() / "none").string(), dst.string(),
       "stat " + (dir.Path() / "none").string() + ": no such file or directory"},
      {src.string(), (dir.Path() / "no-folder" / "dst").string(),
       "open " + (dir.Path() / "no-folder" / "dst").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyFile(c.src, c.dst).Text(), c.want);
    EXPECT_FALSE(fs::exists(dst));
  }
}

// Directory iteration has no defined order, so the names go into a set that can be compared whole.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(FilesTest, WriteFileAtomicReplacesContentAndMode) {
  testing::TempDir dir;
  // The old content is longer than the new, so an overwrite in place without truncation would
  // leave a tail behind.
  auto path = dir.WriteFile("config.json", "a much longer old content");
  fs::permissions(path, fs::perms(0644));
  ASSERT_FALSE(WriteFileAtomic(path.string(), "new", 0600));
  EXPECT_EQ(testing::ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.Path()), std::set<std::string>{"config.json"});
}

// A write that fails half-way (here: the file-size limit, which binds root too) must leave the old
// file as it was and no temporary file behind.
TEST(FilesTest, WriteFileAtomicThatFailsLeavesTheOldFileIntact) {
  testing::TempDir dir;
  auto path = dir.WriteFile("config.json", "old content");
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
  // error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit drops, which lets the process raise it again without privileges. The 4096
  // bytes below cannot fit in 16.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = WriteFileAtomic(path.string(), std::string(4096, 'n'), 0600);
  // The limit holds for the whole process, so it is restored before the expectations, whose output
  // may itself go to a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_TRUE(err);
  EXPECT_EQ(testing::ReadFile(path), "old content");
  EXPECT_EQ(namesIn(dir.Path()), std::set<std::string>{"config.json"});

  // A directory in the way fails at the rename; nothing is left behind either.
  fs::create_directory(dir.Path() / "taken");
  fs::path inner = dir.WriteFile("taken/keep", "k");
  EXPECT_TRUE(WriteFileAtomic((dir.Path() / "taken").string(), "x", 0600));
  EXPECT_EQ(testing::ReadFile(inner), "k");
  EXPECT_EQ(namesIn(dir.Path()), (std::set<std::string>{"config.json", "taken"}));
  // And a missing folder at the first step.
  EXPECT_TRUE(WriteFileAtomic((dir.Path() / "none" / "f").string(), "x", 0600));
}

// A dot appears only when both parts are present. A subtype alone gives an empty text, a null
// subtype counts as absent, and numbers are rendered as text, so "meter" and 2 give "meter.2".
TEST(ComposeTypeTest, JoinsTypeAndSubtype) {
  struct Case {
    const char* typeMap;
    const char* want;
  } cases[] = {
      {R"({"type":"sensor_power"})", "sensor_power"},
      {R"({"type":"meter","subtype":"main_elec"})", "meter.main_elec"},
      {R"({"subtype":"main_elec"})", ""},
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"type":"meter","subtype":null})", "meter"},
      {R"({"type":7})", "7"},
      {R"({"type":"meter","subtype":2})", "meter.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ComposeType(nlohmann::json::parse(c.typeMap)), c.want) << c.typeMap;
}

}  // namespace
}  // namespace quelvar::utils
