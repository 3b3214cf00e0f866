// What the stand-in programs share: their command line and their stop signals (bus_client.hpp: how they
// connect).
//
//   auto args = standin::ParseProgramArgs(argc, argv, "device-standin");
//   if (!args) return usage();
//   sigset_t stop = standin::BlockStopSignals();   // before any thread starts
//   ... start the stand-in ...
//   int sig = 0;
//   sigwait(&stop, &sig);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace standin {

struct ProgramArgs {
  std::string broker;
  std::string siteFile;
  std::string clientId;
};

// "--broker URI --site FILE [--client-id ID]"; nothing on any other argument or a missing value.
inline std::optional<ProgramArgs> ParseProgramArgs(int argc, char** argv, std::string defaultClientId) {
  ProgramArgs args{{}, {}, std::move(defaultClientId)};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (a == "--broker") {
      args.broker = argv[++i];
    } else if (a == "--site") {
      args.siteFile = argv[++i];
    } else if (a == "--client-id") {
      args.clientId = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (args.broker.empty() || args.siteFile.empty()) return std::nullopt;
  return args;
}

// Blocks SIGINT and SIGTERM on the calling thread, so that the library's threads started later inherit
// the mask and the signals are taken by sigwait on this thread only.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace standin
