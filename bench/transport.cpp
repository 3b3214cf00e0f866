// The MQTT transport's receive path against mosquitto_sub, through a real mosquitto broker.
//
// One run: writes a file of representative envelopes (meter, sensor and switch reports, some "object"
// notifications), starts a private broker, and replays the file to (a) `mosquitto_sub -C N` with its
// output thrown away and (b) this program in consumer mode: one MqttTransport whose channel consumer
// drains every delivered message (with the hand-over bounds raised, so that none is dropped). Figures
// are ratios b/a measured in the same run:
//   - wall time from the first publication until the subscriber has all N and exits;
//   - CPU seconds (user + system) of the subscriber process per message;
//   - p50 / p99 delivery latency at a steady rate, from a send time carried in each payload, each the
//     median of several runs;
// and, for (b) alone, its peak RSS and its RSS after the memory run's last message against after 10 000,
// and its private memory before and after one 16 MB payload among ordinary ones: once dropped unread
// (the default payload limit of 4 MB) and once decoded and delivered (the limit raised).
// As a floor under (b), (c) is a bare libmosquitto subscriber (the library mosquitto_sub itself uses) that
// only counts what arrives, on the library's thread: every figure but the long memory run is measured for
// it too, so that c/a shows what the library alone costs.
//
//   bench_transport [--n 200000] [--memory 1000000] [--latency 5000] [--rate 1000] [--latency-runs 5]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mosquitto.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "bus_client.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/mqtt_transport.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* kFilter = "pt:j1/mt:evt/#";
constexpr int kWindow = 1000;  // publications the publisher keeps in flight
const char* kSendTimePlaceholder = "0000000000000000000";  // 19 digits: nanoseconds since the epoch

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The high-water mark of this process's resident set. (wait4's ru_maxrss cannot serve: a child
// started by posix_spawn inherits the parent's high-water mark at exec.)
long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
long hwmKb() { return statusKb("VmHWM:"); }

// Memory only this process holds: its private pages, clean and dirty, resident.
long privateKb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  long kb = 0;
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kb += std::atol(line.c_str() + line.find(':') + 1);
  return kb;
}

long rssKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- consumer mode: process (b) ----------------------------------------------------------------------

// The big-payload run: ordinary messages, one big one, ordinary ones again. "before" is printed once
// `kBigBefore` messages arrived (the publisher waits for it), "after" once all did.
constexpr long kBigBefore = 2000;

int consumerMain(const std::string& uri, long count, const std::string& mode) {
  const bool latency = mode == "latency", memory = mode == "memory";
  const bool big = mode == "big-dropped" || mode == "big-delivered";
  // Standard output carries the figures: log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("consumer"));
  spdlog::set_level(spdlog::level::warn);
  auto t = vrelkit::NewMqttTransport(uri, fmt::format("bench-consumer-{}", getpid()), "", "", true, 1, 1);
  if (mode == "big-delivered") t->SetMaxPayloadSize(64u << 20);
  // The library's thread never waits for the consumer: on this shared machine the consumer thread can
  // fall behind by more than the default hand-over (1000 messages) and lose messages, which would end
  // the run. Counts are compared, so nothing may be dropped here.
  t->SetHandOverLimits(static_cast<size_t>(count), size_t{1} << 30);
  if (auto err = t->Start()) {
    fmt::print(stderr, "consumer: {}\n", err.Text());
    return 1;
  }
  auto ch = std::make_shared<vrelkit::MessageCh>(100);
  t->RegisterChannel("bench", ch);
  if (auto err = t->Subscribe(kFilter)) {
    fmt::print(stderr, "consumer: {}\n", err.Text());
    return 1;
  }
  std::vector<int64_t> latencies;
  if (latency) latencies.reserve(static_cast<size_t>(count));
  long received = 0;
  while (received < count) {
    auto m = ch->ReceiveFor(60s);
    if (!m) {
      fmt::print(stderr, "consumer: nothing for 60 s after {} messages\n", received);
      break;
    }
    ++received;
    if (latency && (*m)->Payload) latencies.push_back(nowNs() - std::atoll((*m)->Payload->CorrelationID.c_str()));
    if (memory && (received == 10000 || received == count)) fmt::print("rss {} {}\n", received, rssKb());
    if (big && received == kBigBefore) {
      fmt::print("before {}\n", privateKb());
      std::fflush(stdout);
    }
  }
  if (big) fmt::print("after {}\n", privateKb());
  // RssAnon: the part of the resident set that is this process's own, not shared library pages.
  fmt::print("received {}\nhwm {}\nanon {}\n", received, hwmKb(), statusKb("RssAnon:"));
  if (latency && !latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    fmt::print("p50 {}\np99 {}\n", latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  }
  std::fflush(stdout);
  t->UnregisterChannel("bench");
  return received == count ? 0 : 1;
}

// ---- reference mode: process (c), the MQTT library alone ---------------------------------------------

// A bare libmosquitto subscriber that only counts what arrives: the floor under (b).
struct Bare {
  long count = 0;
  bool big = false, latency = false;
  long received = 0;  // on the library's thread only
  std::vector<int64_t> latencies;
  vrelkit::Channel<bool> done{1};
};

int bareMain(const std::string& uri, long count, const std::string& mode) {
  Bare bare;
  bare.count = count;
  bare.big = mode == "bare-big";
  bare.latency = mode == "bare-latency";
  if (bare.latency) bare.latencies.reserve(static_cast<size_t>(count));
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(fmt::format("bench-bare-{}", getpid()).c_str(), true, &bare);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_message_callback_set(client, [](mosquitto*, void* obj, const mosquitto_message* m) {
    Bare& b = *static_cast<Bare*>(obj);
    ++b.received;
    if (b.latency) {
      std::string_view p(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      if (auto at = p.find("\"corid\":\""); at != std::string_view::npos)
        b.latencies.push_back(nowNs() - std::atoll(p.data() + at + 9));
    }
    if (b.big && b.received == kBigBefore) {
      fmt::print("before {}\n", privateKb());
      std::fflush(stdout);
    }
    if (b.received == b.count) (void)b.done.TrySend(true);
  });
  mosquitto_connect_callback_set(client, [](mosquitto* c, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(c, nullptr, kFilter, 1);
  });
  const std::string port = uri.substr(uri.rfind(':') + 1);
  if (int rc = mosquitto_connect(client, "127.0.0.1", std::atoi(port.c_str()), 60); rc != MOSQ_ERR_SUCCESS) {
    fmt::print(stderr, "bare: {}\n", mosquitto_strerror(rc));
    return 1;
  }
  mosquitto_loop_start(client);
  const bool all = bare.done.ReceiveFor(600s).has_value();
  if (bare.big) fmt::print("after {}\n", privateKb());
  fmt::print("received {}\nhwm {}\n", all ? count : -1, hwmKb());
  if (bare.latency && !bare.latencies.empty()) {
    auto& l = bare.latencies;
    std::sort(l.begin(), l.end());
    fmt::print("p50 {}\np99 {}\n", l[l.size() / 2], l[l.size() * 99 / 100]);
  }
  std::fflush(stdout);
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  return all ? 0 : 1;
}

// ---- child processes ---------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout, when captured
};

Child spawn(const std::vector<std::string>& argv, bool captureStdout, const std::string& stdoutFile = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (captureStdout) {
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  if (captureStdout) close(pipefd[1]);
  return {pid, pipefd[0]};
}

struct Ended {
  int status = -1;
  double cpuSeconds = 0;
};

Ended reap(pid_t pid, std::chrono::seconds deadline = 600s) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) == 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  Ended e;
  rusage ru{};
  wait4(pid, &e.status, 0, &ru);
  e.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return e;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// ---- the envelope file -------------------------------------------------------------------------------

struct Envelope {
  std::string topic;
  std::string payload;
  size_t sendTimeAt = 0;  // offset of the send-time digits in the payload
};

void writeEnvelopes(const std::filesystem::path& file, long n) {
  std::ofstream out(file);
  for (long i = 0; i < n; ++i) {
    vrelkit::VrelMessage m;
    std::string topic;
    const long dev = i % 40;
    switch (i % 20) {
      case 0:  // a hub-core change notification with an "object" value
        m = vrelkit::NewObjectMessage(
            "evt.pd7.notify", "sentrel",
            vrelkit::RawJson{fmt::format(R"({{"cmd":"edit","component":"device","id":{},"param":{{"id":{},)"
                                         R"("client":{{"name":"Plug {}"}},"model":"zw_398_3_1","type":{{"type":"appliance"}}}}}})",
                                         dev, dev, dev)});
        topic = "pt:j1/mt:evt/rt:app/rn:sentrel/ad:1";
        break;
      case 1:
      case 2:
      case 3:  // switch reports
        m = vrelkit::NewBoolMessage("evt.binary.report", "out_bin_switch", i % 2 == 0);
        topic = fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:{}_0", dev);
        break;
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 9:  // sensor reports
        m = vrelkit::NewFloatMessage("evt.sensor.report", "sensor_power", 10.0 + static_cast<double>(i % 997) / 7.0,
                                     vrelkit::Props{{"unit", "W"}});
        topic = fmt::format("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_power/ad:{}_1", dev);
        break;
      default:  // meter reports
        m = vrelkit::NewFloatMessage("evt.meter.report", "meter_elec", 1234.5 + static_cast<double>(i % 1013) / 3.0,
                                     vrelkit::Props{{"unit", i % 2 ? "W" : "kWh"}});
        topic = fmt::format("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:{}_0", dev);
    }
    m.CorrelationID = kSendTimePlaceholder;
    auto json = m.SerializeToJson();
    if (json.err) throw std::runtime_error(json.err.Text());
    out << topic << '\t' << json.value << '\n';
  }
}

std::vector<Envelope> readEnvelopes(const std::filesystem::path& file) {
  std::vector<Envelope> out;
  std::ifstream in(file);
  const std::string marker = std::string("\"corid\":\"");
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    Envelope e{line.substr(0, tab), line.substr(tab + 1), 0};
    e.sendTimeAt = e.payload.find(marker) + marker.size();
    out.push_back(std::move(e));
  }
  return out;
}

// ---- the run -----------------------------------------------------------------------------------------

class Bench {
 public:
  Bench(std::filesystem::path dir, std::string self) : dir_(std::move(dir)), self_(std::move(self)) {
    port_ = freePort();
    uri_ = fmt::format("tcp://127.0.0.1:{}", port_);
    std::ofstream(dir_ / "mosquitto.conf") << fmt::format(
        "listener {} 127.0.0.1\nallow_anonymous true\npersistence false\n"
        // A subscriber that falls behind must not lose messages: counts are compared.
        "max_queued_messages 0\nsys_interval 1\n",
        port_);
    broker_ = spawn({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, false, (dir_ / "mosquitto.log").string());
    for (auto deadline = Clock::now() + 20s;;) {
      publisher_ = std::make_unique<standin::BusClient>(
          uri_, "bench-publisher", std::vector<std::string>{"$SYS/broker/subscriptions/count"},
          [this](const std::string&, const std::string& payload) { subscriptions_ = std::atoi(payload.c_str()); });
      const std::string err = publisher_->Start();
      if (err.empty()) break;
      if (Clock::now() > deadline) throw std::runtime_error("publisher: " + err);
      std::this_thread::sleep_for(50ms);  // the broker is still starting
    }
    waitFor([&] { return subscriptions_ > 0; }, "no $SYS report from the broker");
    baseline_ = subscriptions_;
  }

  ~Bench() {
    if (subscriber_ > 0 && waitpid(subscriber_, nullptr, WNOHANG) == 0) {
      kill(subscriber_, SIGKILL);
      waitpid(subscriber_, nullptr, 0);
    }
    publisher_.reset();
    kill(broker_.pid, SIGTERM);
    reap(broker_.pid, 10s);
  }

  const std::string& Uri() const { return uri_; }

  template <typename Pred>
  static void waitFor(Pred done, const char* failure) {
    for (auto deadline = Clock::now() + 30s; !done();) {
      if (Clock::now() > deadline) throw std::runtime_error(failure);
      std::this_thread::sleep_for(20ms);  // $SYS is published once a second
    }
  }

  // Starts a subscriber and returns once the broker counts its subscription.
  Child StartSubscriber(const std::vector<std::string>& argv, bool capture) {
    // The previous subscriber must be gone from the count first.
    waitFor([&] { return subscriptions_ == baseline_; }, "the previous subscriber is still counted");
    Child c = spawn(argv, capture);
    subscriber_ = c.pid;
    waitFor([&] { return subscriptions_ > baseline_; }, "subscriber did not subscribe");
    return c;
  }

  // Publishes one payload and waits for the broker's acknowledgement.
  void PublishOne(const std::string& topic, const std::string& payload) {
    if (!publisher_->Publish(topic, payload, 600s)) throw std::runtime_error("not published on " + topic);
  }

  // Publishes the envelopes in order, stamping each with its send time; `rate` 0 means as fast as possible.
  void Publish(std::vector<Envelope>& envelopes, long count, int rate) {
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
      Envelope& e = envelopes[static_cast<size_t>(i) % envelopes.size()];
      if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * i / rate));
      std::string digits = fmt::format("{:019d}", nowNs());
      e.payload.replace(e.sendTimeAt, 19, digits);
      if (!publisher_->WaitForAcks(kWindow - 1, 600s)) throw std::runtime_error("publications not acknowledged");
      if (!publisher_->Publish(e.topic, e.payload, 0ms)) throw std::runtime_error("not published on " + e.topic);
    }
    if (!publisher_->WaitForAcks(0, 600s)) throw std::runtime_error("publications not acknowledged");
  }

 private:
  std::filesystem::path dir_;
  std::string self_;
  int port_ = 0;
  std::string uri_;
  Child broker_;
  std::unique_ptr<standin::BusClient> publisher_;
  std::atomic<int> subscriptions_{0};
  int baseline_ = 0;
  pid_t subscriber_ = -1;  // the last one, killed if a failure left it running
};

struct Throughput {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long maxRssKb = 0;
  long received = 0;
};

std::map<std::string, long> parseLines(const std::string& out) {
  std::map<std::string, long> v;
  std::istringstream in(out);
  for (std::string key; in >> key;) {
    if (key == "rss") {
      long at = 0, kb = 0;
      in >> at >> kb;
      v["rss" + std::to_string(at)] = kb;
    } else {
      long x = 0;
      in >> x;
      v[key] = x;
    }
  }
  return v;
}

// Reads the child's output up to and including the line that starts with `key`.
std::string readUntil(int fd, const std::string& key) {
  std::string out;
  size_t lineStart = 0;
  char c;
  while (read(fd, &c, 1) == 1) {
    out += c;
    if (c != '\n') continue;
    if (out.compare(lineStart, key.size(), key) == 0) break;
    lineStart = out.size();
  }
  return out;
}

std::pair<double, double> percentiles(std::vector<double> xs) {
  if (xs.empty()) return {0, 0};
  std::sort(xs.begin(), xs.end());
  return {xs[xs.size() / 2], xs[xs.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--consumer") {
    if (argc < 5) return 2;
    std::string mode = argv[4];
    if (mode.rfind("bare", 0) == 0) return bareMain(argv[2], std::atol(argv[3]), mode);
    return consumerMain(argv[2], std::atol(argv[3]), mode);
  }
  long n = 200000, memoryN = 1000000, latencyN = 5000;
  int rate = 1000, latencyRuns = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--n") n = v;
    if (a == "--memory") memoryN = v;
    if (a == "--latency") latencyN = v;
    if (a == "--rate") rate = static_cast<int>(v);
    if (a == "--latency-runs") latencyRuns = static_cast<int>(std::max(1L, v));
  }
  signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::warn);
  char tmpl[] = "/tmp/quelvar-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int rc = 0;
  try {
    writeEnvelopes(dir / "envelopes.txt", n);
    std::vector<Envelope> envelopes = readEnvelopes(dir / "envelopes.txt");
    Bench bench(dir, self);
    const std::string port = bench.Uri().substr(bench.Uri().rfind(':') + 1);
    const std::vector<std::string> subA = {"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-q", "1", "-t", kFilter};

    auto throughput = [&](const std::vector<std::string>& argv, bool capture) {
      Child c = bench.StartSubscriber(argv, capture);
      auto start = Clock::now();
      std::string out;
      std::jthread reader;
      if (capture) reader = std::jthread([&] { out = readAll(c.out); });
      bench.Publish(envelopes, n, 0);
      Ended e = reap(c.pid);
      auto wall = std::chrono::duration<double>(Clock::now() - start).count();
      if (reader.joinable()) reader.join();
      Throughput t{wall, e.cpuSeconds, 0, 0};
      if (capture) {
        auto values = parseLines(out);
        t.received = values["received"];
        t.maxRssKb = values["hwm"];
      } else {
        t.received = WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0 ? n : -1;
      }
      return t;
    };
    auto a = throughput([&] { auto v = subA; v.insert(v.end(), {"-C", std::to_string(n)}); return v; }(), false);
    auto b = throughput({self, "--consumer", bench.Uri(), std::to_string(n), "drain"}, true);
    auto c = throughput({self, "--consumer", bench.Uri(), std::to_string(n), "bare"}, true);

    // Latency at a steady rate, `latencyRuns` times in turn; each figure is the median of the runs.
    auto latencyOfA = [&] {
      auto argvA = subA;
      argvA.insert(argvA.end(), {"-C", std::to_string(latencyN), "-F", "%U %p"});
      Child c = bench.StartSubscriber(argvA, true);
      std::string out;
      std::jthread reader([&] { out = readAll(c.out); });
      bench.Publish(envelopes, latencyN, rate);
      reap(c.pid);
      reader.join();
      std::vector<double> lat;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        double received = std::atof(line.c_str());  // seconds.nanoseconds
        auto at = line.find("\"corid\":\"");
        if (at == std::string::npos) continue;
        double sent = static_cast<double>(std::atoll(line.c_str() + at + 9)) / 1e9;
        lat.push_back((received - sent) * 1e9);
      }
      return percentiles(lat);
    };
    auto latencyOf = [&](const std::string& mode) {
      Child c = bench.StartSubscriber({self, "--consumer", bench.Uri(), std::to_string(latencyN), mode}, true);
      std::string out;
      std::jthread reader([&] { out = readAll(c.out); });
      bench.Publish(envelopes, latencyN, rate);
      reap(c.pid);
      reader.join();
      auto v = parseLines(out);
      return std::pair{static_cast<double>(v["p50"]), static_cast<double>(v["p99"])};
    };
    std::vector<double> p50A, p99A, p50B, p99B, p50C, p99C;
    for (int run = 0; run < latencyRuns; ++run) {
      auto [a50, a99] = latencyOfA();
      auto [b50, b99] = latencyOf("latency");
      auto [c50, c99] = latencyOf("bare-latency");
      p50A.push_back(a50), p99A.push_back(a99), p50B.push_back(b50), p99B.push_back(b99);
      p50C.push_back(c50), p99C.push_back(c99);
    }
    auto median = [](std::vector<double> xs) { return percentiles(std::move(xs)).first; };

    // Memory over a long run.
    std::map<std::string, long> mem;
    long memPeak = 0;
    {
      Child c = bench.StartSubscriber({self, "--consumer", bench.Uri(), std::to_string(memoryN), "memory"}, true);
      std::string out;
      std::jthread reader([&] { out = readAll(c.out); });
      bench.Publish(envelopes, memoryN, 0);
      reap(c.pid);
      reader.join();
      mem = parseLines(out);
      memPeak = mem["hwm"];
    }

    // One 16 MB payload among ordinary ones: private memory before and after it.
    const std::string bigPayload =
        vrelkit::NewStringMessage("evt.log.report", "sentrel", std::string(16u << 20, 'x')).SerializeToJson().value;
    auto bigRun = [&](const std::string& mode) {
      const long count = 2 * kBigBefore + (mode == "big-dropped" ? 0 : 1);
      Child child = bench.StartSubscriber({self, "--consumer", bench.Uri(), std::to_string(count), mode}, true);
      bench.Publish(envelopes, kBigBefore, 0);
      std::string out = readUntil(child.out, "before");
      bench.PublishOne("pt:j1/mt:evt/rt:app/rn:sentrel/ad:1", bigPayload);
      bench.Publish(envelopes, kBigBefore, 0);
      out += readAll(child.out);
      Ended e = reap(child.pid);
      if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0)
        fmt::print(stderr, "consumer {} ended with status {:#x}\n", mode, e.status);
      auto values = parseLines(out);
      values["ok"] = values["received"] == count;
      return values;
    };
    auto bigDropped = bigRun("big-dropped");
    auto bigDelivered = bigRun("big-delivered");
    auto bigBare = bigRun("bare-big");

    const double a50 = median(p50A), a99 = median(p99A), b50 = median(p50B), b99 = median(p99B);
    const double rss10k = static_cast<double>(mem["rss10000"]), rssEnd = static_cast<double>(mem["rss" + std::to_string(memoryN)]);
    const double perMsg = 1e6 / static_cast<double>(n);
    fmt::print("transport receive path, N = {} envelopes ({} bytes on average)\n"
               "(a) mosquitto_sub, (b) MqttTransport with a draining consumer, (c) a bare libmosquitto subscriber\n",
               n, [&] { size_t s = 0; for (auto& e : envelopes) s += e.payload.size(); return s / envelopes.size(); }());
    fmt::print("{:<40}{:>11}{:>11}{:>11}{:>7}  {:<8}{:>7}\n", "", "(a)", "(b)", "(c)", "b/a", "goal", "c/a");
    fmt::print("{:<40}{:>11}{:>11}{:>11}\n", "received", a.received, b.received, c.received);
    fmt::print("{:<40}{:>10.2f}s{:>10.2f}s{:>10.2f}s{:>7.2f}  {:<8}{:>7.2f}\n", "wall time until all arrived", a.wallSeconds,
               b.wallSeconds, c.wallSeconds, b.wallSeconds / a.wallSeconds, "<= 1.0", c.wallSeconds / a.wallSeconds);
    fmt::print("{:<40}{:>9.2f}us{:>9.2f}us{:>9.2f}us{:>7.2f}  {:<8}{:>7.2f}\n", "CPU per message (user + system)",
               a.cpuSeconds * perMsg, b.cpuSeconds * perMsg, c.cpuSeconds * perMsg, b.cpuSeconds / a.cpuSeconds, "<= 1.3",
               c.cpuSeconds / a.cpuSeconds);
    const double c50 = median(p50C), c99 = median(p99C);
    fmt::print("{:<40}{:>9.0f}us{:>9.0f}us{:>9.0f}us{:>7.2f}  {:<8}{:>7.2f}\n",
               fmt::format("latency p50 at {}/s ({} msgs, {} runs)", rate, latencyN, latencyRuns), a50 / 1e3, b50 / 1e3, c50 / 1e3, b50 / a50,
               "<= 1.2", c50 / a50);
    fmt::print("{:<40}{:>9.0f}us{:>9.0f}us{:>9.0f}us{:>7.2f}  {:<8}{:>7.2f}\n", "latency p99 (median of the runs)", a99 / 1e3, b99 / 1e3, c99 / 1e3,
               b99 / a99, "<= 1.5", c99 / a99);
    fmt::print("{:<40}{:>11}{:>9.1f}MB{:>11}{:>7}  {:<8}\n", "peak RSS of (b)", "",
               static_cast<double>(std::max(b.maxRssKb, memPeak)) / 1024.0, "", "", "< 8 MB");
    fmt::print("{:<40}{:>11}{:>9.1f}MB\n", "  of which its own (RssAnon) at the end", "", static_cast<double>(mem["anon"]) / 1024.0);
    fmt::print("{:<40}{:>11}{:>9.1f}MB\n", "RSS of (b) after 10 000", "", rss10k / 1024.0);
    fmt::print("{:<40}{:>11}{:>9.1f}MB{:>11}{:>6.1f}%  {:<8}\n", fmt::format("RSS of (b) after {}", memoryN), "", rssEnd / 1024.0,
               "", (rssEnd / rss10k - 1.0) * 100.0, "<= 5 %");
    fmt::print("{:<40}{:>11}{:>11}\n", "memory run received", "", mem["received"]);
    fmt::print("private memory around one 16 MB payload   {:>9}{:>11}{:>11}{:>11}  {:<8}\n", "before", "after", "growth", "peak RSS",
               "goal");
    for (const auto& [name, run] : {std::pair{"(b), dropped unread (4 MB limit)", &bigDropped},
                                    std::pair{"(b), decoded and delivered (limit raised)", &bigDelivered},
                                    std::pair{"(c), bare libmosquitto", &bigBare}}) {
      const double before = static_cast<double>((*run)["before"]), after = static_cast<double>((*run)["after"]);
      fmt::print("  {:<40}{:>7.1f}MB{:>9.1f}MB{:>9.1f}MB{:>9.1f}MB  {:<8}\n", name, before / 1024.0, after / 1024.0,
                 (after - before) / 1024.0, static_cast<double>((*run)["hwm"]) / 1024.0, run == &bigBare ? "" : "<= 0.2 MB");
    }
    if (!bigDropped["ok"] || !bigDelivered["ok"] || !bigBare["ok"]) {
      fmt::print("BIG PAYLOAD RUN COUNTS DIFFER\n");
      rc = 1;
    }
    if (a.received != n || b.received != n || c.received != n || mem["received"] != memoryN) {
      fmt::print("RECEIVED COUNTS DIFFER\n");
      rc = 1;
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_transport: {}\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
