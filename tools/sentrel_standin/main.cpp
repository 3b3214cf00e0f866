// sentrel-standin: the hub-core stand-in as a program, for a simulated hub.
//
//   sentrel-standin --broker tcp://127.0.0.1:1883 --site tests/data/site.json
//
// Answers site requests until SIGINT or SIGTERM. Each line on standard input that is a JSON object
// {"cmd":"add","component":"device","param":{...},"id":null} is published as a change notification.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "sentrel_standin.hpp"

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
  std::string broker, siteFile, clientId = "sentrel-standin";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--broker") broker = argv[++i];
    else if (a == "--site") siteFile = argv[++i];
    else if (a == "--client-id") clientId = argv[++i];
    else return usage();
  }
  if (broker.empty() || siteFile.empty()) return usage();

  // Signals are taken by sigwait on this thread only; the library's threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    standin::SentrelStandin core(broker, standin::LoadSite(siteFile), clientId);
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
