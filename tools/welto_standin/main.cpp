// welto-standin: the flexibility company's device interface as a program, for a simulated hub.
//
//   welto-standin [--port N] [--ca-file PATH] [--key KEY] [--order-lock S] [--max-deliveries N]
//
// Serves HTTPS on 127.0.0.1 (port N, default any free one) until SIGINT or SIGTERM, with a CA written to
// PATH (default: a fresh folder under /tmp). Point the app at it with the two lines it prints first:
//
//   QUELVAR_WELTO_URL=https://localhost:40123
//   QUELVAR_CA_FILE=/tmp/welto-standin-Ab12Cd/ca.pem
//
// With --key, requests whose "Authorization" is not exactly KEY get 401. An order handed out and not
// deleted is handed out again after --order-lock seconds (default 60), and set aside once it has been
// handed out --max-deliveries times (default 10). Each line read from standard input queues an order:
// "PowerOff" or "PowerOn" (other lines are refused with a message). One line is printed per request
// answered, without its headers (the key is a credential):
//
//   welto-standin: GET /devices/hh-1/messages/deviceBound?api-version=2020-03-13 -> 200 (ETag 1f0c..., delivery 1)
//   welto-standin: POST /devices/hh-1/messages/events?api-version=2020-03-13 -> 204 {"Unit":"kW",...}
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program.hpp"
#include "welto_standin.hpp"

namespace {

int usage() {
  std::cerr << "usage: welto-standin [--port N] [--ca-file PATH] [--key KEY] [--order-lock S] [--max-deliveries N]\n";
  return 2;
}

struct Args {
  int port = 0;
  std::string caFile;
  std::string key;
  standin::WeltoQueueOptions queue;
};

std::optional<long> number(const std::string& s, long min, long max) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    std::optional<long> n;
    if (opt == "--port" && (n = number(value, 0, 65535))) {
      a.port = static_cast<int>(*n);
    } else if (opt == "--order-lock" && (n = number(value, 0, 86400))) {
      a.queue.lock = std::chrono::seconds(*n);
    } else if (opt == "--max-deliveries" && (n = number(value, 1, 1000000))) {
      a.queue.maxDeliveries = static_cast<int>(*n);
    } else if (opt == "--ca-file") {
      a.caFile = value;
    } else if (opt == "--key") {
      a.key = value;
    } else {
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parse(argc, argv);
  if (!args) return usage();
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals = standin::BlockStopSignals();
  try {
    // Never freed: the input thread may wait on it while the process ends.
    std::mutex& out = *new std::mutex;
    standin::WeltoStandin welto(args->caFile, args->port, args->queue);
    welto.SetKey(args->key);
    std::size_t setAside = 0;  // dead letters printed so far; under `out`
    welto.SetListener([&out, &welto, &setAside](const standin::WeltoRequest& r) {
      // A fetch is when the queue sets aside what was handed out for the last time.
      const auto aside = r.endpoint == standin::WeltoEndpoint::kDeviceBound ? welto.DeadLetters()
                                                                            : std::vector<standin::WeltoOrder>{};
      std::lock_guard lock(out);
      std::cout << "welto-standin: " << (r.method.empty() ? "(bad request) " + r.requestLine.substr(0, 80) : r.method + " " + r.target) << " -> "
                << r.status << (r.delivery > 0 ? " (ETag " + r.etag + ", delivery " + std::to_string(r.delivery) + ")" : "")
                << (r.body.empty() ? "" : " " + r.body.substr(0, 300)) << std::endl;
      for (; setAside < aside.size(); ++setAside) {
        std::cout << "welto-standin: set aside ETag " << aside[setAside].etag << " after "
                  << aside[setAside].deliveries << " deliveries" << std::endl;
      }
    });
    if (std::string err = welto.Start(); !err.empty()) {
      std::cerr << "welto-standin: " << err << "\n";
      return 1;
    }
    std::cout << "QUELVAR_WELTO_URL=" << welto.Url() << "\nQUELVAR_CA_FILE=" << welto.CaFile().string() << std::endl;

    // Orders from standard input; at its end the stand-in keeps serving until a stop signal.
    std::thread input([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(out);
        if (line == "PowerOff" || line == "PowerOn") {
          std::cout << "welto-standin: queued " << line << " with ETag " << welto.EnqueueCommand(line) << std::endl;
        } else if (!line.empty()) {
          std::cout << "welto-standin: not an order (PowerOff or PowerOn): " << line.substr(0, 80) << std::endl;
        }
      }
    });
    input.detach();  // blocked in a read; the process ends without it
    int sig = 0;
    sigwait(&stopSignals, &sig);
    welto.Stop();
    // Held for good: the input thread takes it before it touches the stand-in, which goes next.
    out.lock();
    std::cout << "welto-standin: stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "welto-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
