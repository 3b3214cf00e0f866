// hubsim: every peer of the app on a hub, in one program, for ./dev run and by hand.
//
//   hubsim --broker tcp://127.0.0.1:1883 --site tests/data/site.json --influx http://127.0.0.1:8086
//          --company-port 40123 --ca-file /tmp/ca.pem --configure --order-every 30 --user-after 8
//
// Runs until SIGINT or SIGTERM. Lines typed on the terminal: "off" (or "PowerOff") and "on" (or
// "PowerOn") queue a company order, "bad" an order the app cannot read, "user N on|off" switches load N
// by hand, "read" publishes readings, "company down" makes the company unreachable, "company handshake"
// makes it end every TLS handshake with an alert, and "company up" brings it back.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "hub.hpp"
#include "program.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = R"(usage: hubsim --broker URI --site FILE [options]

Plays every peer of the app on a hub: hub core, device adapters and meters, a statistics
collector, the maker's backend, the notification and timeline services, the app screen, the
flexibility company's HTTPS interface with its order queue, and the provider registry.

  --broker URI          MQTT broker, e.g. tcp://127.0.0.1:1883 (required)
  --site FILE           the site the hub core serves and the devices play (required)
  --influx URL          InfluxDB 1.x, e.g. http://127.0.0.1:8086: readings and switch commands
                        are written into "historian" (gen_raw / gen_default); none: not written
  --history HOURS       readings written before now at start (default 24; 0: none)
  --company-port N      port of the company's HTTPS interface (default: any free one)
  --order-lock S        an order the app fetched and did not delete is handed out again after S
                        seconds (default 60)
  --max-deliveries N    ... and set aside once it was handed out N times (default 10)
  --ca-file PATH        where the company's CA certificate is written (default: a temporary folder)
  --device-id ID        the installation's identifier the backend hands out (default simulated-hub)
  --device-key KEY      its key, also what the company expects as Authorization (default not-a-real-key)
  --meter-every S       seconds between meter readings (default 10; 0: none)
  --order-every S       queue PowerOff, then PowerOn, ... every S seconds (default 0: only typed ones)
  --user-after S        S seconds after the app switched a load off in a session, the user turns it
                        back on (default 0: never)
  --configure           fill in and save the app's settings form, then press Activate, once the app
                        answers
  --help                this text

Typed lines: "off" / "PowerOff", "on" / "PowerOn" (an order), "bad" (an order the app cannot
read), "user N on|off" (a load by hand), "read" (readings now), "company down" / "company
handshake" / "company up" (the company unreachable, or ending every TLS handshake, then back).
)";

struct Args {
  hubsim::Options options;
  bool configure = false;
};

std::optional<long> number(const std::string& s, long max, long min = 0) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<Args> parse(int argc, char** argv, bool& help) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      help = true;
      return std::nullopt;
    }
    if (opt == "--configure") {
      a.configure = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    std::optional<long> n;
    if (opt == "--broker") {
      a.options.brokerUri = v;
    } else if (opt == "--site") {
      a.options.siteFile = v;
    } else if (opt == "--influx") {
      a.options.influxUrl = v;
    } else if (opt == "--ca-file") {
      a.options.caFile = v;
    } else if (opt == "--device-id") {
      a.options.deviceId = v;
    } else if (opt == "--device-key") {
      a.options.deviceKey = v;
    } else if (opt == "--history" && (n = number(v, 24 * 365))) {
      a.options.history = std::chrono::hours(*n);
    } else if (opt == "--company-port" && (n = number(v, 65535))) {
      a.options.companyPort = static_cast<int>(*n);
    } else if (opt == "--order-lock" && (n = number(v, 86400))) {
      a.options.companyQueue.lock = std::chrono::seconds(*n);
    } else if (opt == "--max-deliveries" && (n = number(v, 1000000, 1))) {
      a.options.companyQueue.maxDeliveries = static_cast<int>(*n);
    } else if (opt == "--meter-every" && (n = number(v, 86400))) {
      a.options.meterEvery = std::chrono::seconds(*n);
    } else if (opt == "--order-every" && (n = number(v, 86400))) {
      a.options.orderEvery = std::chrono::seconds(*n);
    } else if (opt == "--user-after" && (n = number(v, 86400))) {
      a.options.userAfter = std::chrono::seconds(*n);
    } else {
      return std::nullopt;
    }
  }
  a.options.companyKey = a.options.deviceKey;
  if (a.options.brokerUri.empty() || a.options.siteFile.empty()) return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  const std::optional<Args> args = parse(argc, argv, help);
  if (!args) {
    (help ? std::cout : std::cerr) << kUsage;
    return help ? 0 : 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals = standin::BlockStopSignals();
  try {
    std::mutex out;  // one line at a time, from every peer's thread; outlives the hub
    hubsim::Hub hub(args->options, [&out](const std::string& line) {
      std::lock_guard lock(out);
      std::cout << line << std::endl;
    });
    if (std::string err = hub.Start(); !err.empty()) {
      std::cerr << "hubsim: " << err << "\n";
      return 1;
    }
    std::thread setup;
    if (args->configure) setup = std::thread([&hub] { hub.GetScreen().SetUp(hubsim::DefaultForm(), 300s); });

    // Typed lines. The thread is left blocked in its read at the end; it holds `input` while it uses
    // the hub, and the main thread takes `input` for good before the hub goes. Never freed for that.
    std::mutex& input = *new std::mutex;
    std::thread typed([&hub, &input, &out] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(input);
        std::istringstream words(line);
        std::string w, onOff;
        long id = 0;
        words >> w;
        if (w == "off" || w == "PowerOff") {
          hub.Order("PowerOff");
        } else if (w == "on" || w == "PowerOn") {
          hub.Order("PowerOn");
        } else if (w == "bad") {
          hub.UnreadableOrder();
        } else if (w == "user" && (words >> id >> onOff) && (onOff == "on" || onOff == "off")) {
          if (!hub.UserSwitches(id, onOff == "on")) {
            std::lock_guard o(out);
            std::cout << "hubsim: device " << id << " has no switch" << std::endl;
          }
        } else if (w == "read") {
          hub.PublishReadings();
        } else if (w == "company" && (words >> onOff) && (onOff == "down" || onOff == "up" || onOff == "handshake")) {
          if (onOff == "handshake") {
            hub.CompanyClosesHandshakes();
          } else {
            hub.CompanyDown(onOff == "down");
          }
        } else if (!w.empty()) {
          std::lock_guard o(out);
          std::cout << "hubsim: type off, on, bad, user N on|off, read or company down|handshake|up" << std::endl;
        }
      }
    });
    typed.detach();

    int sig = 0;
    sigwait(&stopSignals, &sig);
    input.lock();
    hub.GetScreen().Abort();
    if (setup.joinable()) setup.join();
    hub.Stop();
    std::lock_guard lock(out);
    std::cout << "hubsim: stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "hubsim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
