// quelvar: the flexibility app of the hub. Runs until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include <vrelkit/discovery/service_discovery_responder.hpp>
#include <vrelkit/mqtt_transport.hpp>

#include "dudevazar/welto_http.hpp"
#include "model/configs.hpp"
#include "model/discovery_resource.hpp"
#include "model/lifecycle.hpp"
#include "router/state_loop.hpp"
#include "router/vrel_router.hpp"
#include "logging/log.hpp"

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
  logging::SetupLog("", "info", "");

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

  logging::SetupLog(cfg.LogFile, cfg.LogLevel, cfg.LogFormat);
  spdlog::info("--------------Starting quelvar----------------");
  spdlog::info("Work directory : {}", workDir);

  lifecycle.SetAppState("NOT_CONFIGURED");
  lifecycle.SetConnectionState("DISCONNECTED");
  lifecycle.SetAuthState("NOT_AUTHENTICATED");
  lifecycle.SetConfigState("NOT_CONFIGURED");

  // The transport keeps reconnecting by itself, so a broker that is down at start is not fatal.
  auto mqt = vrelkit::NewMqttTransport(cfg.MqttServerURI, cfg.MqttClientIdPrefix, cfg.MqttUsername,
                                       cfg.MqttPassword, true, 1, 1);
  if (auto err = mqt->Start()) {
    spdlog::error("Can't connect to broker. Error:{}", err.Text());
  } else {
    spdlog::info("Connected");
  }

  vrelkit::discovery::ServiceDiscoveryResponder discovery(mqt);
  discovery.RegisterResource(model::GetDiscoveryResource());
  discovery.Start();

  // The router owns the hub-core client and the engine. Its start answers app commands at once and
  // returns only when the hub core has given a device list with a main meter (retried every 5 minutes,
  // "STARTUP_ERROR" meanwhile).
  // The company client reads the credentials from the engine's settings record at each request.
  router::RouterOptions routerOptions;
  // The session journal sits beside the configuration, in the folder the service owns.
  routerOptions.engine.journalPath = (std::filesystem::path(configs->Path()).parent_path() / "session.json").string();
  // So do the reports the company could not take yet.
  routerOptions.engine.outbox.path = (std::filesystem::path(configs->Path()).parent_path() / "outbox.jsonl").string();
  if (auto step = dudevazar::RestoreStepSetting(); step.err) spdlog::warn("{}", step.err.Text());
  routerOptions.engine.settings = std::make_shared<dudevazar::config>();
  routerOptions.welto = dudevazar::NewWeltoHTTPClient(routerOptions.engine.settings);
  auto appRouter = router::NewVrelRouter(mqt, lifecycle, configs, std::move(routerOptions));
  appRouter->Start();

  while (!appRouter->Engine().CheckTallyvardAvailability()) std::this_thread::sleep_for(std::chrono::seconds(30));

  if (configs->IsConfigured()) {
    lifecycle.SetAppState("RUNNING");
    lifecycle.SetConfigState("CONFIGURED");
    lifecycle.SetAuthState("AUTHENTICATED");
  }

  // The main state loop: the device subscriptions and the report workers follow the application state.
  for (;;) router::RunStateLoopOnce(lifecycle, *appRouter);
}
