// device-standin: the device-adapter stand-in as a program, for a simulated hub.
//
//   device-standin --broker tcp://127.0.0.1:1883 --site tests/data/site.json
//
// Plays the switches, thermostats and meters of the site until SIGINT or SIGTERM, printing one line per
// command received and per report published:
//
//   device-standin: command to Water heater (2) out_bin_switch: cmd.binary.set false
//   device-standin: report from Water heater (2) out_bin_switch: evt.binary.report false
#include <csignal>
#include <optional>
#include <iostream>
#include <mutex>
#include <string>

#include "device_standin.hpp"
#include "program.hpp"

namespace {
int usage() {
  std::cerr << "usage: device-standin --broker URI --site FILE [--client-id ID]\n";
  return 2;
}

// "cmd.binary.set false": the envelope's type and value, or the start of the payload when it is no envelope.
std::string summary(const std::string& payload) {
  auto e = nlohmann::json::parse(payload, nullptr, false);
  if (!e.is_object() || !e.contains("type") || !e["type"].is_string()) {
    constexpr std::size_t kShown = 120;
    return "(not an envelope) " + payload.substr(0, kShown) + (payload.size() > kShown ? "..." : "");
  }
  std::string s = e["type"].get<std::string>() + " " + e.value("val", nlohmann::json()).dump();
  if (e.contains("props") && e["props"].is_object() && e["props"].contains("unit")) {
    s += " " + e["props"]["unit"].dump();
  }
  return s;
}

std::string device(const standin::DeviceService& s) {
  return (s.alias.empty() ? "device" : s.alias) + " (" + std::to_string(s.deviceId) + ") " + s.name;
}
}  // namespace

int main(int argc, char** argv) {
  const std::optional<standin::ProgramArgs> args = standin::ParseProgramArgs(argc, argv, "device-standin");
  if (!args) return usage();
  const std::string& broker = args->broker;
  const std::string& siteFile = args->siteFile;
  sigset_t stopSignals = standin::BlockStopSignals();
  try {
    // Commands arrive on the library's thread, user reports on others: one line at a time.
    std::mutex out;  // outlives the stand-in and its callbacks
    standin::DeviceStandin devices(broker, standin::LoadSite(siteFile), args->clientId);
    devices.SetListener([&out](standin::Traffic t, const standin::DeviceService& s, const std::string& payload) {
      std::lock_guard lock(out);
      std::cout << "device-standin: "
                << (t == standin::Traffic::kCommand ? "command to " : "report from ") << device(s) << ": "
                << summary(payload) << std::endl;
    });
    if (std::string err = devices.Start(); !err.empty()) {
      std::cerr << "device-standin: cannot connect to " << broker << ": " << err << "\n";
      return 1;
    }
    std::cout << "device-standin: playing " << devices.Services().size() << " services of " << siteFile << " on "
              << broker << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    devices.Stop();
    std::cout << "device-standin: stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "device-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
