#include <vrelkit/files.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/process.hpp"

namespace vrelkit {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(FilesTest, FileExistsIsTrueOnlyForSomethingThatIsNoDirectory) {
  quelvar::testing::TempDir dir;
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

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// What is at `p`, without following a link: the kind and, for a file or a link, its bytes or target.
std::string stateOf(const fs::path& p) {
  auto st = fs::symlink_status(p);
  switch (st.type()) {
    case fs::file_type::not_found: return "nothing";
    case fs::file_type::symlink: return "link to " + fs::read_symlink(p).string();
    case fs::file_type::regular: return "file " + quelvar::testing::ReadFile(p);
    case fs::file_type::directory: return "directory";
    case fs::file_type::fifo: return "fifo";
    default: return "other";
  }
}

// Special files at hand: a folder, a FIFO, a link to /dev/zero, a dangling link, a file just over a
// limit of 1 MB and one just at it.
struct SpecialFiles {
  quelvar::testing::TempDir dir;
  fs::path folder = dir.Path() / "folder";
  fs::path fifo = dir.Path() / "fifo";
  fs::path zero = dir.Path() / "zero";
  fs::path dangling = dir.Path() / "dangling";
  fs::path outside = dir.Path() / "outside" / "target";  // where the dangling link points; no folder
  fs::path big = dir.WriteFile("big", std::string(kMaxReadBytes + 1, 'b'));
  fs::path fits = dir.WriteFile("fits", std::string(kMaxReadBytes, 'f'));
  SpecialFiles() {
    fs::create_directory(folder);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    fs::create_symlink(outside, dangling);
  }
};

TEST(FilesTest, ReadFileTakesOnlyARegularFileUpToTheLimit) {
  SpecialFiles f;
  auto linked = f.dir.Path() / "linked";
  fs::create_symlink(f.fits, linked);
  struct Case {
    fs::path path;
    std::string want;  // error text; empty: read
  } cases[] = {
      {f.fits, ""},
      {linked, ""},  // a link to a regular file is read
      {f.big, f.big.string() + " is larger than 1048576 bytes"},
      {f.zero, f.zero.string() + " is not a regular file"},  // not read for ever
      {f.fifo, f.fifo.string() + " is not a regular file"},  // not blocked in open()
      {f.folder, f.folder.string() + " is not a regular file"},
      {f.dangling, "stat " + f.dangling.string() + ": no such file or directory"},
      {f.dir.Path() / "none", "stat " + (f.dir.Path() / "none").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path.string());
    EXPECT_EQ(r.err.Text(), c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(r.value, std::string(kMaxReadBytes, 'f')) << c.path;
    }
  }
  auto small = f.dir.WriteFile("small", "12345");
  EXPECT_EQ(ReadFile(small.string(), 5).value, "12345");
  EXPECT_EQ(ReadFile(small.string(), 4).err.Text(), small.string() + " is larger than 4 bytes");
}

TEST(FilesTest, CopyFileCopiesEveryByteIntoANewPrivateFile) {
  quelvar::testing::TempDir dir;
  std::string bytes("a\0b\xff\n", 5);
  bytes += std::string(200000, 'z');  // more than one read
  auto src = dir.WriteFile("src", bytes);
  fs::permissions(src, fs::perms(0644));
  auto dst = dir.Path() / "data" / "config.json";
  fs::create_directory(dst.parent_path());
  ASSERT_FALSE(CopyFile(src.string(), dst.string()));
  EXPECT_EQ(quelvar::testing::ReadFile(dst), bytes);
  EXPECT_EQ(modeOf(dst), 0600u);
  EXPECT_EQ(namesIn(dst.parent_path()), std::set<std::string>{"config.json"});  // no temporary file left
}

// A refused copy changes nothing: the destination keeps what it was (its bytes, or the link and its
// target), nothing appears beside it, and nothing is written through a link.
TEST(FilesTest, CopyFileRefusesWhatItCannotCopyAndChangesNothing) {
  SpecialFiles f;
  auto src = f.dir.WriteFile("src", "x");
  auto dst = f.dir.Path() / "dst";
  auto existing = f.dir.WriteFile("existing", "old content");
  auto outsideFile = f.dir.WriteFile("outside-file", "outside");
  auto linked = f.dir.Path() / "linked";
  fs::create_symlink(outsideFile, linked);
  auto created = [](const fs::path& p) { return "create " + p.string() + ": file exists"; };
  struct Case {
    fs::path src, dst;
    std::string want;
  } cases[] = {
      {f.folder, dst, f.folder.string() + " is not a regular file"},
      {"/dev/null", dst, "/dev/null is not a regular file"},
      {f.zero, dst, f.zero.string() + " is not a regular file"},
      {f.fifo, dst, f.fifo.string() + " is not a regular file"},
      {f.big, dst, f.big.string() + " is larger than 1048576 bytes"},
      {f.dir.Path() / "none", dst, "stat " + (f.dir.Path() / "none").string() + ": no such file or directory"},
      {src, f.dir.Path() / "no-folder" / "dst",
       "create temporary file for " + (f.dir.Path() / "no-folder" / "dst").string() + ": no such file or directory"},
      {src, existing, created(existing)},
      {src, f.dangling, created(f.dangling)},  // the link's target is not created
      {src, linked, created(linked)},          // nor written when it exists
      {src, f.folder, created(f.folder)},
  };
  for (const auto& c : cases) {
    std::set<std::string> names = namesIn(f.dir.Path());
    std::string before = stateOf(c.dst);
    std::string outsideBefore = stateOf(outsideFile);
    EXPECT_EQ(CopyFile(c.src.string(), c.dst.string()).Text(), c.want) << c.src << " -> " << c.dst;
    EXPECT_EQ(stateOf(c.dst), before) << c.dst;
    EXPECT_EQ(stateOf(outsideFile), outsideBefore);
    EXPECT_EQ(namesIn(f.dir.Path()), names) << c.dst;
    EXPECT_FALSE(fs::exists(f.outside.parent_path()));
  }
}

TEST(FilesTest, WriteFileAtomicReplacesContentAndMode) {
  quelvar::testing::TempDir dir;
  auto path = dir.WriteFile("config.json", "a much longer old content");
  fs::permissions(path, fs::perms(0644));
  ASSERT_FALSE(WriteFileAtomic(path.string(), "new", 0600));
  EXPECT_EQ(quelvar::testing::ReadFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.Path()), std::set<std::string>{"config.json"});

  // A link at the name is replaced by the file itself; its target is not written.
  auto target = dir.WriteFile("target", "target content");
  auto link = dir.Path() / "link";
  fs::create_symlink(target, link);
  ASSERT_FALSE(WriteFileAtomic(link.string(), "new", 0600));
  EXPECT_EQ(stateOf(link), "file new");
  EXPECT_EQ(stateOf(target), "file target content");
}

// A write that fails half-way (here: the file-size limit, which binds root too) must leave the old
// file as it was and no temporary file behind.
TEST(FilesTest, WriteFileAtomicThatFailsLeavesTheOldFileIntact) {
  quelvar::testing::TempDir dir;
  auto path = dir.WriteFile("config.json", "old content");
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = WriteFileAtomic(path.string(), std::string(4096, 'n'), 0600);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  EXPECT_TRUE(err);
  EXPECT_EQ(quelvar::testing::ReadFile(path), "old content");
  EXPECT_EQ(namesIn(dir.Path()), std::set<std::string>{"config.json"});

  // A directory in the way fails at the rename; nothing is left behind either.
  fs::create_directory(dir.Path() / "taken");
  fs::path inner = dir.WriteFile("taken/keep", "k");
  EXPECT_TRUE(WriteFileAtomic((dir.Path() / "taken").string(), "x", 0600));
  EXPECT_EQ(quelvar::testing::ReadFile(inner), "k");
  EXPECT_EQ(namesIn(dir.Path()), (std::set<std::string>{"config.json", "taken"}));
  // And a missing folder at the first step.
  EXPECT_TRUE(WriteFileAtomic((dir.Path() / "none" / "f").string(), "x", 0600));
}

}  // namespace
}  // namespace vrelkit
