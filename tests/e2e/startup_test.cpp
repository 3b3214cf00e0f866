// The built binary: its command line, its start-up lines, and how bad configuration stops it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <csignal>

#include "fixtures/process.hpp"

namespace quelvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunProgram;
using testing::TempDir;

const std::string kBinary = QUELVAR_BINARY;
const std::string kUsage = "Usage of " + kBinary + ":\n  -c string\n    \tWork dir\n";
const std::string kStartLine = "--------------Starting quelvar----------------";

std::string defaultsFile() { return testing::ReadFile(fs::path(QUELVAR_SOURCE_DIR) / "defaults" / "config.json"); }

// A work directory with defaults/config.json and an empty data folder.
struct Work {
  TempDir dir{"quelvar-e2e"};
  Work() {
    dir.WriteFile("defaults/config.json", defaultsFile());
    fs::create_directories(dir.Path() / "data");
  }
  fs::path Config() const { return dir.Path() / "data" / "config.json"; }
};

TEST(CommandLineTest, BadOptionsPrintTheUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-c", "/tmp", "-v"}, 2, "flag provided but not defined: -v\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
      {{"---c", "x"}, 2, "bad flag syntax: ---c\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv, 30s);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(StartupTest, RunsWithTheWorkDirectoryUntilKilled) {
  Work w;
  w.dir.WriteFile("data/config.json", defaultsFile());
  for (const std::string opt : {"-c", "-c=", "--c"}) {
    std::vector<std::string> argv{kBinary, opt, w.dir.Path().string()};
    if (opt == "-c=") argv = {kBinary, "-c=" + w.dir.Path().string()};
    ChildProcess app(argv, w.dir.Path() / ("app" + std::to_string(argv.size()) + opt));
    ASSERT_TRUE(app.WaitForOutput("Work directory : ")) << app.Stderr();
    EXPECT_EQ(app.Stdout(), "Work dir  " + w.dir.Path().string() + "\n");
    std::string err = app.Stderr();
    EXPECT_NE(err.find("\x1b[36mINFO\x1b[0m["), std::string::npos) << err;
    EXPECT_NE(err.find(kStartLine), std::string::npos) << err;
    EXPECT_NE(err.find("Work directory : " + w.dir.Path().string()), std::string::npos) << err;
    EXPECT_TRUE(app.Running());

    // A peer resetting a connection mid-write must not kill the process: SIGPIPE is ignored.
    std::string status = testing::ReadFile("/proc/" + std::to_string(app.Pid()) + "/status");
    auto pos = status.find("SigIgn:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long long ignored = std::stoull(status.substr(pos + 7), nullptr, 16);
    EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1))) << status.substr(pos, 30);
  }
}

TEST(StartupTest, WithoutOptionsItUsesTheCurrentFolderAndPrintsNothing) {
  Work w;
  w.dir.WriteFile("data/config.json", R"({"log_format":"json","log_level":"info"})");
  ChildProcess app({kBinary}, w.dir.Path() / "app", {.env = {}, .workingDir = w.dir.Path()});
  ASSERT_TRUE(app.WaitForOutput("Work directory : ")) << app.Stderr();
  EXPECT_EQ(app.Stdout(), "");
  // The loaded settings take effect: JSON lines from here on.
  EXPECT_NE(app.Stderr().find(R"("level":"info","msg":"--------------Starting quelvar----------------")"),
            std::string::npos)
      << app.Stderr();
  EXPECT_NE(app.Stderr().find(R"("msg":"Work directory : ./")"), std::string::npos) << app.Stderr();
}

TEST(StartupTest, AMissingConfigIsCopiedFromTheDefaultsPrivately) {
  Work w;
  ChildProcess app({kBinary, "-c", w.dir.Path().string()}, w.dir.Path() / "app");
  ASSERT_TRUE(app.WaitForOutput(kStartLine)) << app.Stderr();
  EXPECT_NE(app.Stderr().find("Config file doesn't exist.Loading default config"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(w.Config()), defaultsFile());
  struct stat st {};
  ASSERT_EQ(::stat(w.Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(w.Config().parent_path()), fs::directory_iterator{}), 1);
}

TEST(StartupTest, TheLogGoesToTheConfiguredFile) {
  Work w;
  auto log = w.dir.Path() / "logs" / "quelvar.log";
  w.dir.WriteFile("data/config.json", R"({"log_file":")" + log.string() + R"(","log_level":"verbose"})");
  ChildProcess app({kBinary, "-c", w.dir.Path().string()}, w.dir.Path() / "app");
  // The lifecycle's debug lines show that an unknown level means debug.
  for (int i = 0; i < 200 && testing::ReadFile(log).find("<sysEvt> New system state = NOT_CONFIGURED") == std::string::npos;
       ++i) {
    ASSERT_TRUE(app.Running()) << app.Stderr();
    std::this_thread::sleep_for(100ms);
  }
  std::string content = testing::ReadFile(log);
  EXPECT_NE(content.find(kStartLine), std::string::npos) << content;
  EXPECT_NE(content.find("\x1b[37mDEBU\x1b[0m["), std::string::npos) << content;
  EXPECT_EQ(app.Stderr().find(kStartLine), std::string::npos);
}

// A broker address the MQTT library refuses is a failed start, as for a broker that is down: the
// address shows as written (a stray blank included) and start-up goes on to the router, which finds no
// hub core to ask for devices.
TEST(StartupTest, ABrokerAddressTheLibraryRefusesIsAFailedStart) {
  for (const std::string uri : {" tcp://127.0.0.1:1883", "http://127.0.0.1:1883", "unix:///run/mosquitto.sock",
                                "foo://broker"}) {
    Work w;
    w.dir.WriteFile("data/config.json", R"({"mqtt_server_uri":")" + uri + R"(","influx_db_url":"http://127.0.0.1:)" +
                                            std::to_string(testing::FreePort()) + R"(/query"})");
    ChildProcess app({kBinary, "-c", w.dir.Path().string()}, w.dir.Path() / "app");
    ASSERT_TRUE(app.WaitForOutput("New system state = STARTUP_ERROR")) << uri << ": " << app.Stderr();
    EXPECT_NE(app.Stderr().find("Can't connect to broker. Error:broker address \"" + uri +
                                "\" refused: Invalid protocol scheme"),
              std::string::npos)
        << app.Stderr();
    EXPECT_TRUE(app.Running()) << uri;
  }
}

// What is at `p`, without following a link: the kind and, for a file or a link, its bytes or target.
std::string stateOf(const fs::path& p) {
  switch (fs::symlink_status(p).type()) {
    case fs::file_type::not_found: return "nothing";
    case fs::file_type::symlink: return "link to " + fs::read_symlink(p).string();
    case fs::file_type::regular: return "file " + testing::ReadFile(p);
    case fs::file_type::directory: return "directory";
    case fs::file_type::fifo: return "fifo";
    default: return "other";
  }
}

// Bad configuration stops the start at once with the exact texts and a non-zero status, and changes
// nothing: the configuration file (or link, FIFO, folder) stays as it was, byte for byte, nothing is
// written through a link, and no temporary file is left in data/.
TEST(StartupTest, BadConfigurationStopsTheStart) {
  const std::string big = "{" + std::string(1024 * 1024 - 1, ' ') + "}";  // 1 MB and a byte
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const fs::path& config)> make;
    std::string fatal;
    std::string errorPart;  // of the error line (load) or of standard output (copy)
  } cases[] = {
      {"not json", [](auto& dir, auto&) { dir.WriteFile("data/config.json", "{\"meter_id\":"); },
       "Can't load config file.", "unexpected end of input"},
      {"wrong kind", [](auto& dir, auto&) { dir.WriteFile("data/config.json", R"({"n_days":"5","meter_id":"m"})"); },
       "Can't load config file.", "config key \"n_days\": a string where an integer is expected"},
      {"out of range", [](auto& dir, auto&) { dir.WriteFile("data/config.json", R"({"n_days":1e19})"); },
       "Can't load config file.", "config key \"n_days\": number 1e+19 out of range"},
      {"link to /dev/zero", [](auto&, auto& config) { fs::create_symlink("/dev/zero", config); },
       "Can't load config file.", "/data/config.json is not a regular file"},
      {"fifo", [](auto&, auto& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, "Can't load config file.",
       "/data/config.json is not a regular file"},
      {"larger than 1 MB", [&](auto& dir, auto&) { dir.WriteFile("data/config.json", big); }, "Can't load config file.",
       "/data/config.json is larger than 1048576 bytes"},
      {"dangling link", [](auto& dir, auto& config) { fs::create_symlink(dir.Path() / "outside" / "config.json", config); },
       "Can't copy config file.", "/data/config.json: file exists"},
      {"a folder", [](auto&, auto& config) { fs::create_directories(config); }, "Can't copy config file.",
       "/data/config.json: file exists"},
      {"no defaults", [](auto& dir, auto&) { fs::remove(dir.Path() / "defaults" / "config.json"); },
       "Can't copy config file.", "no such file or directory"},
      {"defaults a link to /dev/zero",
       [](auto& dir, auto&) {
         fs::remove(dir.Path() / "defaults" / "config.json");
         fs::create_symlink("/dev/zero", dir.Path() / "defaults" / "config.json");
       },
       "Can't copy config file.", "/defaults/config.json is not a regular file"},
      {"no data folder", [](auto& dir, auto&) { fs::remove(dir.Path() / "data"); }, "Can't copy config file.",
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    Work w;
    c.make(w.dir, w.Config());
    std::string before = stateOf(w.Config());
    auto names = [&] {
      std::set<std::string> n;
      if (fs::is_directory(w.Config().parent_path())) {
        for (const auto& e : fs::directory_iterator(w.Config().parent_path())) n.insert(e.path().filename());
      }
      return n;
    };
    auto namesBefore = names();
    auto r = RunProgram({kBinary, "-c", w.dir.Path().string()}, 30s);
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_NE(r.err.find("\x1b[31mFATA\x1b[0m["), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("] " + c.fatal + " "), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find(kStartLine), std::string::npos) << c.name;
    if (c.fatal == "Can't load config file.") {
      EXPECT_NE(r.err.find("\x1b[31mERRO\x1b[0m["), std::string::npos) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << c.name << ": " << r.err;
    } else {
      // The copy's error is written to standard output, without a line end, before the line.
      EXPECT_NE(r.out.find(c.errorPart), std::string::npos) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("Work dir  "), std::string::npos);
      EXPECT_NE(r.out.back(), '\n') << c.name;
    }
    EXPECT_EQ(stateOf(w.Config()), before) << c.name;
    EXPECT_EQ(names(), namesBefore) << c.name;
    EXPECT_FALSE(fs::exists(w.dir.Path() / "outside")) << c.name;
  }
}

// A log file that cannot be opened: one error line on standard error naming the path and the reason,
// and the service goes on logging there.
TEST(StartupTest, ALogFileThatCannotBeOpenedFallsBackToStandardError) {
  Work w;
  auto folder = w.dir.Path() / "logs";
  fs::create_directory(folder);
  w.dir.WriteFile("data/config.json", R"({"log_file":")" + folder.string() + R"(","log_level":"info"})");
  ChildProcess app({kBinary, "-c", w.dir.Path().string()}, w.dir.Path() / "app");
  ASSERT_TRUE(app.WaitForOutput("Work directory : ")) << app.Stderr();
  std::string err = app.Stderr();
  auto fallback = err.find("\x1b[31mERRO\x1b[0m[");
  ASSERT_NE(fallback, std::string::npos) << err;
  EXPECT_NE(err.find("] Can't use log file, logging to standard error. Error:" + folder.string() +
                     " is not a regular file"),
            std::string::npos)
      << err;
  EXPECT_GT(err.find(kStartLine), fallback) << err;
  EXPECT_EQ(err.find("LOG ERROR"), std::string::npos) << err;
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace quelvar
