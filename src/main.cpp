// quelvar: the flexibility app of the hub. Runs until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "model/configs.hpp"
#include "model/lifecycle.hpp"
#include "utils/log.hpp"

namespace {

void usage(const char* prog) {
  std::fprintf(stderr, "Usage of %s:\n  -c string\n    \tWork dir\n", prog);
}

[[noreturn]] void badUsage(const char* prog, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  usage(prog);
  std::exit(2);
}

// The one option: -c DIR, -c=DIR (one or two dashes). -h/-help print the usage and end the process.
// Parsing stops at the first argument that is not an option, or after "--".
std::string parseWorkDir(int argc, char** argv) {
  std::string workDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') badUsage(argv[0], "bad flag syntax: " + std::string(a));
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      std::exit(0);
    }
    if (name != "c") badUsage(argv[0], "flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= argc) badUsage(argv[0], "flag needs an argument: -c");
      value = argv[++i];
    }
    workDir = value;
  }
  return workDir;
}

[[noreturn]] void fatal(const char* msg) {
  spdlog::critical(msg);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelvar;
  // A peer that resets a connection in the middle of a write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Lines before the configuration is read go to standard error as text.
  utils::SetupLog("", "info", "");

  std::string workDir = parseWorkDir(argc, argv);
  if (workDir.empty()) {
    workDir = "./";
  } else {
    std::printf("Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  model::Lifecycle lifecycle;

  auto configs = model::NewConfigs(workDir);
  if (auto err = configs->LoadFromFile()) {
    spdlog::error(err.Text());
    fatal("Can't load config file.");
  }
  const model::ConfigValues cfg = configs->Get();

  utils::SetupLog(cfg.LogFile, cfg.LogLevel, cfg.LogFormat);
  spdlog::info("--------------Starting quelvar----------------");
  spdlog::info("Work directory : {}", workDir);

  lifecycle.SetAppState("NOT_CONFIGURED");
  lifecycle.SetConnectionState("DISCONNECTED");
  lifecycle.SetAuthState("NOT_AUTHENTICATED");
  lifecycle.SetConfigState("NOT_CONFIGURED");

  // Still to come, in this order, as their components land: connect the MQTT transport, start the
  // discovery responder, build and start the router, wait for the time-series database, and mark the
  // app running when the configuration is complete. The loop below then starts the device
  // subscriptions and report workers on "RUNNING" and stops them on "NOT_CONFIGURED".
  for (;;) {
    lifecycle.WaitForState("main", "RUNNING");
    lifecycle.WaitForState("main", "NOT_CONFIGURED");
  }
}
