// backend-standin: the maker's cloud backend stand-in as a program, for a simulated hub.
//
//   backend-standin --broker tcp://127.0.0.1:1883 [--delay-ms 7000] [--device-id ID] [--key KEY]
//                   [--no-key | --refuse TEXT | --silent] [--client-id ID]
//
// Answers registrations and updates until SIGINT or SIGTERM, printing one line per command received
// and per answer sent (the key it hands out is made up; it is not printed all the same):
//
//   backend-standin: command cmd.dudevazar.register_device
//   backend-standin: answer success=true hubDeviceId="standin-device" key given
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "backend_standin.hpp"
#include "program.hpp"

namespace {
int usage() {
  std::cerr << "usage: backend-standin --broker URI [--delay-ms N] [--device-id ID] [--key KEY]\n"
               "                       [--no-key | --refuse TEXT | --silent] [--client-id ID]\n";
  return 2;
}

std::string summary(const std::string& what, const std::string& payload) {
  auto e = nlohmann::json::parse(payload, nullptr, false);
  if (!e.is_object()) return "(not an envelope)";
  if (what == "command") return e.value("type", "(no type)");
  const auto v = e.value("val", nlohmann::json::object());
  if (!v.is_object()) return "(no answer record)";
  std::string s = "success=" + v.value("success", nlohmann::json()).dump() +
                  " hubDeviceId=" + v.value("hubDeviceId", nlohmann::json()).dump();
  const std::string key = v.value("sasKey", "");
  s += key.empty() ? " no key" : " key given";
  const std::string err = v.value("errorMessage", "");
  if (!err.empty()) s += " errorMessage=" + nlohmann::json(err).dump();
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  std::string broker, clientId = "backend-standin";
  standin::BackendAnswer answer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-key") {
      answer.kind = standin::BackendAnswer::Kind::kNoKey;
      continue;
    }
    if (a == "--silent") {
      answer.kind = standin::BackendAnswer::Kind::kSilent;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--broker") {
      broker = v;
    } else if (a == "--client-id") {
      clientId = v;
    } else if (a == "--device-id") {
      answer.deviceId = v;
    } else if (a == "--key") {
      answer.key = v;
    } else if (a == "--refuse") {
      answer.kind = standin::BackendAnswer::Kind::kRefuse;
      answer.errorText = v;
    } else if (a == "--delay-ms") {
      try {
        answer.delay = std::chrono::milliseconds(std::stoll(v));
      } catch (const std::exception&) {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (broker.empty()) return usage();
  sigset_t stopSignals = standin::BlockStopSignals();
  try {
    std::mutex out;  // outlives the stand-in and its callbacks
    standin::BackendStandin backend(broker, clientId);
    backend.SetAnswer(answer);
    backend.SetListener([&out](const std::string& what, const std::string& payload) {
      std::lock_guard lock(out);
      std::cout << "backend-standin: " << what << " " << summary(what, payload) << std::endl;
    });
    if (std::string err = backend.Start(); !err.empty()) {
      std::cerr << "backend-standin: cannot connect to " << broker << ": " << err << "\n";
      return 1;
    }
    std::cout << "backend-standin: answering on " << broker << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    backend.Stop();
    std::cout << "backend-standin: stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "backend-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
