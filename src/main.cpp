// quelvar: the flexibility app of the hub. Runs until SIGTERM or SIGINT, then stops in order.
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <vrelkit/clock.hpp>
#include <vrelkit/discovery/service_discovery_responder.hpp>
#include <vrelkit/heartbeat.hpp>
#include <vrelkit/mqtt_transport.hpp>
#include <vrelkit/process_stop.hpp>

#include "dudevazar/welto_http.hpp"
#include "model/configs.hpp"
#include "model/discovery_resource.hpp"
#include "model/lifecycle.hpp"
#include "router/state_loop.hpp"
#include "router/vrel_router.hpp"
#include "logging/log.hpp"
#include "service/notifier.hpp"

using namespace quelvar;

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

// "HH:MM" of a moment in the hub's local time.
std::string localClock(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// The running service: what the start made, in the order of the start, and the thread that makes it.
// The main thread only waits for the stop signal and then takes it all down in reverse order.
class Service {
 public:
  explicit Service(std::shared_ptr<model::Configs> configs) : configs_(std::move(configs)) {}

  // The status line for the service manager; never blocks for long.
  std::string Status() const {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kRunning) return phaseText_;
    const model::LifecycleStates st = lifecycle_.States();
    std::string out = st.App + ", " + st.Config;
    if (router_ && router_->Engine().Session().Running()) {
      out += ", session since " + localClock(router_->Engine().Session().LastPowerOff());
    }
    if (mqt_ && !mqt_->IsConnected()) out += ", broker connection lost";
    return out;
  }

  // On a thread of its own: the start, then the state loop until the stop.
  void Run(std::stop_token stop, service::Notifier& notifier) {
    notifier_ = &notifier;
    const model::ConfigValues cfg = configs_->Get();
    lifecycle_.SetAppState("NOT_CONFIGURED");
    lifecycle_.SetConnectionState("DISCONNECTED");
    lifecycle_.SetAuthState("NOT_AUTHENTICATED");
    lifecycle_.SetConfigState("NOT_CONFIGURED");

    // One attempt here; after a failure the transport keeps connecting in the background, so a broker
    // that is down at start holds neither the start nor the readiness.
    auto mqt = vrelkit::NewMqttTransport(cfg.MqttServerURI, cfg.MqttClientIdPrefix, cfg.MqttUsername,
                                         cfg.MqttPassword, true, 1, 1);
    mqt->SetStartFailRetryCount(2);
    if (!setPhase(Phase::kConnecting, "connecting to the broker", [&] { mqt_ = mqt; })) return;
    if (auto err = mqt->Start()) {
      spdlog::error("Can't connect to broker. Error:{}", err.Text());
    } else {
      spdlog::info("Connected");
    }

    auto discovery = std::make_shared<vrelkit::discovery::ServiceDiscoveryResponder>(mqt);
    discovery->RegisterResource(model::GetDiscoveryResource());
    discovery->Start();

    // The router owns the hub-core client and the engine. Its start answers app commands at once and
    // returns only when the hub core has given a device list with a main meter (retried every 5 minutes,
    // "STARTUP_ERROR" meanwhile), or at the stop.
    // The company client reads the credentials from the engine's settings record at each request.
    router::RouterOptions routerOptions;
    // The session journal sits beside the configuration, in the folder the service owns.
    routerOptions.engine.journalPath =
        (std::filesystem::path(configs_->Path()).parent_path() / "session.json").string();
    // So do the reports the company could not take yet.
    routerOptions.engine.outbox.path =
        (std::filesystem::path(configs_->Path()).parent_path() / "outbox.jsonl").string();
    if (auto step = dudevazar::RestoreStepSetting(); step.err) spdlog::warn("{}", step.err.Text());
    routerOptions.engine.settings = std::make_shared<dudevazar::config>();
    routerOptions.welto = dudevazar::NewWeltoHTTPClient(routerOptions.engine.settings);
    std::shared_ptr<router::VrelRouter> appRouter =
        router::NewVrelRouter(mqt, lifecycle_, configs_, std::move(routerOptions));
    if (!setPhase(Phase::kDevices, "waiting for the hub core's devices", [&] {
          discovery_ = discovery;
          router_ = appRouter;
        })) {
      return;
    }
    // Started far enough: the rest of the start may wait for hours on the hub core.
    notifier.Ready();
    appRouter->Start();

    setPhase(Phase::kDatabase, "waiting for the time-series database", [] {});
    while (!appRouter->Engine().CheckTallyvardAvailability()) {
      if (!vrelkit::SleepFor(std::chrono::seconds(30), stop)) return;
    }
    if (stop.stop_requested()) return;

    if (configs_->IsConfigured()) {
      lifecycle_.SetAppState("RUNNING");
      lifecycle_.SetConfigState("CONFIGURED");
      lifecycle_.SetAuthState("AUTHENTICATED");
    }
    setPhase(Phase::kRunning, "", [] {});
    // The main state loop: the device subscriptions and the report workers follow the application state.
    while (router::RunStateLoopOnce(lifecycle_, *appRouter, stop)) {
    }
  }

  // The first step of the stop, on the main thread: every wait of the start ends. False while the
  // transport's first connection attempt is still under way (then nothing else exists yet).
  bool RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (router_) router_->Stop();
    return phase_ != Phase::kConnecting;
  }

  // After the start's thread has ended: the report workers, then the router's threads, the engine and
  // the hub-core client, then service discovery and the transport (a clean disconnect).
  void TakeDown() {
    std::shared_ptr<router::VrelRouter> appRouter;
    std::shared_ptr<vrelkit::discovery::ServiceDiscoveryResponder> discovery;
    std::shared_ptr<vrelkit::MqttTransport> mqt;
    {
      std::lock_guard lock(mu_);
      appRouter = std::move(router_);
      discovery = std::move(discovery_);
      mqt = std::move(mqt_);
    }
    if (appRouter) {
      appRouter->Engine().StopReportWorker();
      appRouter.reset();
    }
    if (discovery) {
      discovery->Stop();
      discovery.reset();
    }
    mqt.reset();
  }

 private:
  enum class Phase { kStarting, kConnecting, kDevices, kDatabase, kRunning };

  // Moves to the next phase and keeps what it made; false (keeping nothing) once the stop has begun.
  template <typename Keep>
  bool setPhase(Phase phase, std::string text, Keep keep) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      keep();
      phase_ = phase;
      phaseText_ = std::move(text);
    }
    notifier_->Refresh();
    return true;
  }

  std::shared_ptr<model::Configs> configs_;
  service::Notifier* notifier_ = nullptr;  // set by Run, before anything else
  model::Lifecycle lifecycle_;
  mutable std::mutex mu_;  // the fields below
  Phase phase_ = Phase::kStarting;
  std::string phaseText_ = "starting";
  bool stopping_ = false;
  std::shared_ptr<vrelkit::MqttTransport> mqt_;
  std::shared_ptr<vrelkit::discovery::ServiceDiscoveryResponder> discovery_;
  std::shared_ptr<router::VrelRouter> router_;
};

// Blocks SIGTERM and SIGINT in the calling thread and every thread started after it: only sigwait
// takes them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int waitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas for all threads: glibc would give most threads one of their own (13 under the
  // service benchmark), each keeping freed memory of its own; no thread here allocates enough to contend
  // for one. MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // A peer that resets a connection in the middle of a write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t stopSignals = blockStopSignals();
  // Lines before the configuration is read go to standard error as text.
  logging::SetupLog("", "info", "");

  std::string workDir = parseWorkDir(argc, argv);
  if (workDir.empty()) {
    workDir = "./";
  } else {
    std::printf("Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  auto configs = model::NewConfigs(workDir);
  if (auto err = configs->LoadFromFile()) {
    spdlog::error(err.Text());
    fatal("Can't load config file.");
  }
  const model::ConfigValues cfg = configs->Get();

  logging::SetupLog(cfg.LogFile, cfg.LogLevel, cfg.LogFormat);
  spdlog::info("--------------Starting quelvar----------------");
  spdlog::info("Work directory : {}", workDir);
  // Tests of the watchdog: the named loop's beats are ignored, as if it hung.
  if (const char* loop = std::getenv("QUELVAR_TEST_STALL_LOOP"); loop != nullptr && *loop != '\0') {
    vrelkit::Heartbeats::Global().Silence(loop);
  }

  Service app(configs);
  service::Notifier notifier([&app] { return app.Status(); });
  std::jthread start([&](std::stop_token stop) {
    try {
      app.Run(stop, notifier);
    } catch (const std::exception& e) {
      spdlog::critical("Service start CRASHED with error : {}", e.what());
      std::exit(1);
    }
  });

  const int sig = waitForSignal(stopSignals);
  spdlog::info("Stopping");
  spdlog::debug("Stop signal {}", sig);
  notifier.Stopping();
  // A second signal ends the process at once: whoever sends it does not want to wait.
  std::thread([stopSignals] {
    (void)waitForSignal(stopSignals);
    spdlog::warn("Second stop signal: exiting at once");
    std::_Exit(1);
  }).detach();
  // Requests and exchanges in flight end now instead of at their time-outs.
  vrelkit::RequestProcessStop();
  if (!app.RequestStop()) {
    // Still in the transport's first connection attempt, which cannot be cut short: nothing else has
    // started, so there is nothing to take down.
    spdlog::info("Stopped");
    std::_Exit(0);
  }
  start.request_stop();
  start.join();
  app.TakeDown();
  spdlog::info("Stopped");
  return 0;
}
