// One full hourly report set against a real InfluxDB and the company's HTTPS stand-in, side by side
// with the same exchanges made by one curl process.
//
// Set-up: a private influxd holds five days of meter and counter readings for a main meter and four
// flexible devices; the company stand-in answers on HTTPS. A counting TCP relay sits in front of the
// database, so connections are counted at both servers and every query is seen as sent.
//
// (b) the reporter's `makeHourlyReports` (n = 5) through the service's own clients, several rounds on
//     one reporter, as the hourly worker runs it;
// (a) one `curl` process making the same queries and posts, in the same order, chained with --next so
//     that curl reuses its connections too.
// Figures: wall time per set b/a (goal <= 1.0), and TCP connections opened per request for (b)
// (goal <= 0.05), counted over all rounds.
//
//   bench_reports [--rounds 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dudevazar/config.hpp"
#include "dudevazar/devices.hpp"
#include "dudevazar/reporter.hpp"
#include "dudevazar/welto_http.hpp"
#include "fixtures/influx.hpp"
#include "timeutil/clock.hpp"
#include "timeutil/zones.hpp"
#include "tsdb/client.hpp"
#include "welto_standin.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using time_point = std::chrono::system_clock::time_point;

constexpr int kDays = 5;
constexpr int kDevices = 4;

// A fixed clock: the reports of 14:00:05 Oslo time on a plain day.
class FixedClock final : public quelvar::timeutil::Clock {
 public:
  explicit FixedClock(time_point t) : t_(t) {}
  time_point Now() const override { return t_; }

 private:
  time_point t_;
};

// Forwards TCP connections to a target port, counting them and recording each HTTP request line sent
// through it (the database's queries are GETs without a body, so a request line starts every request).
class CountingRelay {
 public:
  explicit CountingRelay(int target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~CountingRelay() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    targets_.clear();
    connections_ = 0;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(s);
        continue;
      }
      pumps_.emplace_back([this, c, s] { pump(c, s); });
    }
  }
  void pump(int c, int s) {
    pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    char buf[65536];
    std::string pending;  // the client's bytes since the last line end
    for (;;) {
      if (poll(fds, 2, 200) < 0) break;
      if (stop_) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) record(pending, std::string_view(buf, static_cast<size_t>(n)));
        if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    close(c);
    close(s);
  }
  void record(std::string& pending, std::string_view bytes) {
    pending.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = pending.find("\r\n", start)) != std::string::npos; start = nl + 2) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.starts_with("GET ") && line.ends_with(" HTTP/1.1")) {
        std::lock_guard lock(mu_);
        targets_.emplace_back(line.substr(4, line.size() - 4 - 9));
      }
    }
    pending.erase(0, start);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

int64_t Unix(time_point t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Five days of readings around the hours the set reads: hourly counter values for the meter and the
// devices, and a minute of power readings before now.
void Seed(quelvar::testing::InfluxServer& influx, time_point now) {
  std::string lines;
  auto add = [&](std::string_view series, int64_t dev, double value, time_point t) {
    lines += fmt::format("{},dir=import,dev_id={} value={} {}\n", series, dev, value, Unix(t));
  };
  const time_point hour = std::chrono::floor<std::chrono::hours>(now);
  for (int h = 0; h <= 24 * (kDays + 1); ++h) {
    const time_point t = hour - std::chrono::hours(h) - 1min;
    add("electricity_meter_energy", 1, 50000 - h * 1.6, t);
    for (int d = 0; d < kDevices; ++d) add("electricity_meter_energy", 1000 + d, 9000 - h * 0.4, t);
  }
  for (int d = 0; d < kDevices; ++d) add("electricity_meter_power", 1000 + d, 800 + d, now - 30s);
  add("electricity_meter_power", 1, 2.5, now - 30s);
  influx.WritePoints("historian", "gen_raw", lines);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs curl with `args`; returns its wall time, or a negative value when it failed.
double RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::off);
  namespace dv = quelvar::dudevazar;

  quelvar::testing::InfluxServer influx;
  CountingRelay relay(influx.Port());
  standin::WeltoStandin company;
  if (auto err = company.Start(); !err.empty()) {
    fmt::print(stderr, "company stand-in: {}\n", err);
    return 1;
  }

  const time_point now = quelvar::timeutil::Oslo().FromLocal(date::local_days(date::year(2026) / 3 / 11) + 14h + 5s);
  Seed(influx, now);
  FixedClock clock(now);

  auto cfg = std::make_shared<dv::config>();
  cfg->SetCredentials("hh-bench", "SharedAccessSignature sr=bench");
  cfg->SetNDays(kDays);
  cfg->SetTrustPercent(0.5);
  std::vector<std::string> allHours;
  for (int h = 0; h < 24; ++h) allHours.push_back(std::to_string(h));
  cfg->SetAvailability(allHours);

  dv::WeltoClientOptions wopts;
  wopts.url = company.Url();
  wopts.caFile = company.CaFile().string();
  auto welto = dv::NewWeltoHTTPClient(cfg, wopts);
  std::shared_ptr<quelvar::tsdb::Client> db =
      quelvar::tsdb::NewClient(fmt::format("http://127.0.0.1:{}/query", relay.Port()));
  dv::reporter reports(cfg, db, welto, clock, quelvar::timeutil::Oslo());

  auto meter = std::make_shared<dv::HanMeter>();
  meter->DeviceID = 1;
  meter->PowerUnit = "kW";
  meter->EnergyUnit = "kWh";
  dv::reporter::FlexDevices devices;
  for (int d = 0; d < kDevices; ++d) {
    auto f = std::make_shared<dv::FlexDevice>();
    f->DeviceID = 100 + d;
    f->PowerDeviceID = 1000 + d;
    f->Alias = fmt::format("load{}", d);
    f->Flexible = true;
    f->Enabled = true;
    devices.push_back(f);
  }

  // (b): the rounds on one reporter, as the hourly worker runs them.
  const auto startB = Clock::now();
  for (int r = 0; r < rounds; ++r) reports.makeHourlyReports(meter, devices);
  const double wallB = Seconds(Clock::now() - startB) / rounds;
  const auto queries = relay.Targets();
  const auto posted = company.Requests();
  const int connectionsB = relay.Connections() + static_cast<int>(company.Connections());
  const size_t requestsB = queries.size() + posted.size();
  const size_t perRound = requestsB / static_cast<size_t>(rounds);

  // (a): one round's exchanges in one curl process; queries first, then the posts (the order of each
  // kind kept), each request in its own --next segment.
  std::vector<std::string> args = {"curl"};
  auto next = [&] {
    if (args.size() > 1) args.push_back("--next");
    args.insert(args.end(), {"-s", "-f", "-o", "/dev/null"});
  };
  const size_t qPerRound = queries.size() / static_cast<size_t>(rounds);
  const size_t pPerRound = posted.size() / static_cast<size_t>(rounds);
  for (size_t i = 0; i < qPerRound; ++i) {
    next();
    args.push_back(fmt::format("http://127.0.0.1:{}{}", relay.Port(), queries[i]));
  }
  for (size_t i = 0; i < pPerRound; ++i) {
    next();
    args.insert(args.end(), {"--cacert", company.CaFile().string(), "-H", "Content-Type: application/json", "-H",
                             "Authorization: " + posted[i].Header("Authorization").value_or(""), "--data-binary",
                             posted[i].body, company.Url() + posted[i].target});
  }
  relay.Clear();
  const size_t connectionsBeforeA = company.Connections();
  double wallA = 0;
  for (int r = 0; r < rounds; ++r) {
    const double w = RunCurl(args);
    if (w < 0) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
    wallA += w;
  }
  wallA /= rounds;
  const int connectionsA = relay.Connections() + static_cast<int>(company.Connections() - connectionsBeforeA);

  fmt::print("hourly report set, n = {} days, {} flexible devices, {} rounds\n", kDays, kDevices, rounds);
  fmt::print("requests per set: {} database queries, {} posts to the company\n", qPerRound, pPerRound);
  fmt::print("(a) one curl process chaining them with --next, (b) the reporter\n");
  fmt::print("{:<44} {:>10} {:>10} {:>6}  {}\n", "", "(a)", "(b)", "b/a", "goal");
  fmt::print("{:<44} {:>9.1f}ms {:>9.1f}ms {:>6.2f}  <= 1.0\n", "wall time per set", wallA * 1000, wallB * 1000,
             wallB / wallA);
  fmt::print("{:<44} {:>10.3f} {:>10.3f} {:>6}  <= 0.05 (b)\n", "TCP connections opened per request",
             static_cast<double>(connectionsA) / static_cast<double>(perRound * static_cast<size_t>(rounds)),
             static_cast<double>(connectionsB) / static_cast<double>(requestsB), "");
  std::string values;
  for (size_t i = 0; i < pPerRound; ++i) {
    const auto& b = posted[i].body;
    const auto at = b.find("\"Value\":");
    values += (i ? ", " : "") + b.substr(at + 8, b.find(',', at) - at - 8);
  }
  fmt::print("values of one set, as posted: {}\n", values);
  if (requestsB % static_cast<size_t>(rounds) != 0) fmt::print("note: rounds made unequal numbers of requests\n");
  return 0;
}
