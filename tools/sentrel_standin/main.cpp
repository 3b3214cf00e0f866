// sentrel-standin: the hub-core stand-in as a program, for a simulated hub.
//
//   sentrel-standin --broker tcp://127.0.0.1:1883 --site tests/data/site.json
//
// Answers site requests until SIGINT or SIGTERM. Each line on standard input that is a JSON object
// {"cmd":"add","component":"device","param":{...},"id":null} is published as a change notification.
#include <csignal>
#include <optional>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "sentrel_standin.hpp"
#include "program.hpp"

namespace {
int usage() {
  std::cerr << "usage: sentrel-standin --broker URI --site FILE [--client-id ID]\n";
  return 2;
}

// Publishes each JSON line of standard input as a notification.
void readNotifications(standin::SentrelStandin& core) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto n = nlohmann::json::parse(line, nullptr, false);
    if (!n.is_object() || !n.value("cmd", nlohmann::json()).is_string() ||
        !n.value("component", nlohmann::json()).is_string()) {
      std::cerr << "sentrel-standin: ignored line (want {\"cmd\",\"component\",\"param\",\"id\"})\n";
      continue;
    }
    core.PublishNotify(n["cmd"], n["component"], n.value("param", nlohmann::json()), n.value("id", nlohmann::json()));
    std::cout << "sentrel-standin: notified " << n["cmd"].get<std::string>() << " "
              << n["component"].get<std::string>() << std::endl;
  }
}
}  // namespace

int main(int argc, char** argv) {
  const std::optional<standin::ProgramArgs> args = standin::ParseProgramArgs(argc, argv, "sentrel-standin");
  if (!args) return usage();
  const std::string& broker = args->broker;
  const std::string& siteFile = args->siteFile;
  sigset_t stopSignals = standin::BlockStopSignals();
  try {
    standin::SentrelStandin core(broker, standin::LoadSite(siteFile), args->clientId);
    if (std::string err = core.Start(); !err.empty()) {
      std::cerr << "sentrel-standin: cannot connect to " << broker << ": " << err << "\n";
      return 1;
    }
    std::cout << "sentrel-standin: serving " << siteFile << " on " << broker << std::endl;
    std::thread(readNotifications, std::ref(core)).detach();
    int sig = 0;
    sigwait(&stopSignals, &sig);
    core.Stop();
    std::cout << "sentrel-standin: stopped" << std::endl;
    std::_Exit(0);  // the stdin reader may still block in getline
  } catch (const std::exception& e) {
    std::cerr << "sentrel-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
