// What the stand-in programs share: their command line, their stop signals and how they connect.
//
//   auto args = standin::ParseProgramArgs(argc, argv, "device-standin");
//   if (!args) return usage();
//   sigset_t stop = standin::BlockStopSignals();   // before any thread starts
//   ... start the stand-in ...
//   int sig = 0;
//   sigwait(&stop, &sig);
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <mqtt/async_client.h>
#include <mqtt/connect_options.h>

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

// A clean session that the library keeps reconnecting quickly: a stand-in outlives broker restarts.
inline mqtt::connect_options ConnectOptions() {
  return mqtt::connect_options_builder()
      .clean_session(true)
      .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(5))
      .connect_timeout(std::chrono::seconds(10))
      .finalize();
}

// A clean session loses its subscriptions on every reconnect (a broker restart): `client` takes
// `topics` (QoS 1) again each time it connects. Call before connecting.
inline void ResubscribeOnConnect(mqtt::async_client& client, std::vector<std::string> topics) {
  client.set_connected_handler([&client, topics = std::move(topics)](const std::string&) {
    try {
      for (const auto& t : topics) client.subscribe(t, 1);
    } catch (const std::exception&) {
      // Lost again already: the next reconnect subscribes.
    }
  });
}

}  // namespace standin
