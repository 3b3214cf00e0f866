// The built service on a simulated hub under a steady stream of device reports: what it costs the hub in
// memory of its own and in CPU, and, as a soak, whether it stays level through flex sessions and broker
// restarts.
//
// Set-up: a private mosquitto and InfluxDB (a day of readings of the main meter and plugs 2, 3 and 4),
// the hub-core stand-in and the device stand-in playing tests/data/site.json, and the company's HTTPS
// stand-in. The release `quelvar` runs configured and activated with the flexible devices 2, 3, 5 and 7
// at log level "info", as a hub runs it. Once it reports switch states to the company, the device
// stand-in publishes `--rate` reports a second, in the adapters' envelopes, for `--duration` seconds:
// in each cycle of ten, eight power reports (meters of 2, 3 and 7, the power sensor of 5, twice) and one
// switch report of device 2 or 3, so that one report in ten makes the service post the household's
// switch state over HTTPS.
//
// Soak events, none unless asked for:
//   - `--session-every S`: a flex session every S seconds of the stream. The company stand-in queues a
//     PowerOff and the loads that were on (switches 2 and 3, the thermostat of 5) must go off; the user
//     turns the water heater (2) on and the service must switch it off again; then the PowerOn, after
//     which the loads that were on must be on again and the session journal gone. While a session runs,
//     the stream's switch reports ask the device stand-in for the switch's state (cmd.binary.get_report)
//     instead of turning it on: otherwise twenty "user" turn-ons a second would meet the guard.
//   - `--broker-restart-every S`: the broker is stopped and started again every S seconds. A restart
//     that falls due during a session is made between its power-off and the user's turn-on, so that the
//     guard is checked across it too.
//   Events start only before the stream ends; the end figures are read once the last one is complete.
//   A soak (either option) also plays the statistics collector for the meters' energy counters: the day
//   before holds those of 2, 3 and 7 as well, and every counter gets a reading once a minute. Without
//   them the hourly baselines would find no energy of those devices and leave them out of the sessions.
//
// Figures, for quelvar and, as a reference, for the broker that carries the same reports:
//   - private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup), PSS and RSS after the
//     first minute of reports and at the end, and the growth of private memory between the two;
//   - CPU seconds (utime + stime of /proc/PID/stat) per 1 000 reports over the whole stream;
//   - private memory, threads and open descriptors once a minute, to tell a level from a climb;
//   - the dirty part of private memory: pages the process wrote. The clean part is file pages that no
//     other process maps at that moment, so it moves with what else runs on the machine;
//   - what quelvar's private memory is made of after the first minute and at the end, from
//     /proc/PID/smaps, grouped by kind;
//   - quelvar's private dirty memory, threads and open descriptors at the settled point (after 5
//     minutes, or half the run when it is shorter) and at the end, and its descriptors by kind at both
//     (sockets told apart through /proc/PID/net); after a broker restart the broker's figures are those
//     of its last process;
//   - with sessions: how many ran, and how many switched the loads off, switched the user's load off
//     again and restored the loads.
// Goals: private memory <= 3 MB after one minute, growth <= 2 %; from the settled point to the end,
// dirty growth <= 2 % and the same threads and descriptors. The exit status is 1 when a session fell
// short in any of its three steps.
//
//   bench_service [--duration 600] [--rate 200] [--session-every 0] [--broker-restart-every 0]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/influx.hpp"
#include "fixtures/mosquitto.hpp"
#include "fixtures/process.hpp"
#include "sentrel_standin.hpp"
#include "welto_standin.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quelvar::testing::ChildProcess;
using quelvar::testing::Eventually;

struct Memory {
  long privateKb = 0, dirtyKb = 0, pssKb = 0, rssKb = 0;
};

// Private, PSS and RSS of a process from its smaps_rollup; zeros when it is gone.
Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);) {  // the first line names the range, not a figure
    std::istringstream kv(line);
    std::string key;
    long kb = 0;
    if (!(kv >> key >> kb)) continue;
    if (key == "Rss:") m.rssKb = kb;
    else if (key == "Pss:") m.pssKb = kb;
    else if (key == "Private_Clean:") m.privateKb += kb;
    else if (key == "Private_Dirty:") {
      m.privateKb += kb;
      m.dirtyKb = kb;
    }
  }
  return m;
}

// utime + stime of a process in seconds; negative when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 13) return -1;  // f[0] is the state (field 3): utime is field 14, stime 15
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string StatusField(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      auto v = line.substr(key.size());
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

// A child of this process with that command name (the fixtures keep the broker's pid to themselves).
std::optional<pid_t> ChildNamed(const std::string& comm) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (StatusField(pid, "Name:") == comm && StatusField(pid, "PPid:") == std::to_string(getpid())) return pid;
  }
  return std::nullopt;
}

struct Mapping {
  uint64_t start = 0, end = 0;
  std::string perms, name;
  long cleanKb = 0, dirtyKb = 0;  // private pages
  uint64_t Size() const { return end - start; }
  bool Anon() const { return name.empty(); }
};

std::vector<Mapping> ReadMappings(pid_t pid) {
  std::vector<Mapping> maps;
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      Mapping m;
      m.start = std::stoull(line.substr(0, dash), nullptr, 16);
      m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      std::istringstream rest(line.substr(space + 1));
      std::string offset, dev, inode;
      rest >> m.perms >> offset >> dev >> inode;
      std::getline(rest >> std::ws, m.name);
      maps.push_back(std::move(m));
      continue;
    }
    if (maps.empty()) continue;
    std::istringstream kv(line);
    std::string key;
    long kb = 0;
    if (!(kv >> key >> kb)) continue;
    if (key == "Private_Clean:") maps.back().cleanKb = kb;
    if (key == "Private_Dirty:") maps.back().dirtyKb = kb;
  }
  return maps;
}

// What an anonymous mapping holds, told by its neighbours: a thread stack sits above a one-page guard,
// a malloc arena's heap starts on a 64 MB boundary with its reserved, inaccessible rest behind it, and
// a library's zero-filled data follows the library's last file mapping.
std::string KindOf(const std::vector<Mapping>& maps, size_t i) {
  const Mapping& m = maps[i];
  if (m.name == "[heap]") return "heap (main malloc arena)";
  if (m.name == "[stack]") return "main thread stack";
  if (!m.Anon()) {
    if (m.name.front() == '[') return m.name;
    return "file " + fs::path(m.name).filename().string();
  }
  const Mapping* prev = i > 0 && maps[i - 1].end == m.start ? &maps[i - 1] : nullptr;
  const Mapping* next = i + 1 < maps.size() && maps[i + 1].start == m.end ? &maps[i + 1] : nullptr;
  constexpr uint64_t kArenaHeap = 64ull << 20;
  if (m.start % kArenaHeap == 0 && (!next || (next->Anon() && next->perms.starts_with("---"))))
    return "malloc arenas of threads";
  if (prev && prev->Anon() && prev->perms.starts_with("---") && prev->Size() == static_cast<uint64_t>(getpagesize()))
    return "thread stacks";
  if (prev && !prev->Anon() && prev->name.front() == '/')
    return "zeroed data of " + fs::path(prev->name).filename().string();
  return "other anonymous mappings";
}

std::string Breakdown(pid_t pid, const std::string& when) {
  std::string out;
  auto put = std::back_inserter(out);
  const auto maps = ReadMappings(pid);
  struct Group {
    long cleanKb = 0, dirtyKb = 0;
    int mappings = 0;
    long Kb() const { return cleanKb + dirtyKb; }
  };
  std::map<std::string, Group> groups;
  long total = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].cleanKb + maps[i].dirtyKb == 0) continue;
    auto& g = groups[KindOf(maps, i)];
    g.cleanKb += maps[i].cleanKb;
    g.dirtyKb += maps[i].dirtyKb;
    ++g.mappings;
    total += maps[i].cleanKb + maps[i].dirtyKb;
  }
  std::vector<std::pair<std::string, Group>> sorted(groups.begin(), groups.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second.Kb() > b.second.Kb(); });
  // Clean private pages are file pages that no other process maps (code and read-only data); the kernel
  // may drop them under pressure. Dirty ones are the process's own writes.
  fmt::format_to(put, "quelvar's private memory {}, by kind ({} kB in all, {} threads):\n", when, total,
             StatusField(pid, "Threads:"));
  fmt::format_to(put, "  {:<44} {:>9} {:>7} {:>9} {:>9}\n", "", "private", "", "clean", "dirty");
  constexpr size_t kShown = 12;
  if (sorted.size() > kShown) {
    Group rest;
    for (size_t i = kShown; i < sorted.size(); ++i) {
      rest.cleanKb += sorted[i].second.cleanKb;
      rest.dirtyKb += sorted[i].second.dirtyKb;
      rest.mappings += sorted[i].second.mappings;
    }
    sorted.resize(kShown);
    sorted.emplace_back("the rest", rest);
  }
  for (const auto& [kind, g] : sorted) {
    fmt::format_to(put, "  {:<44} {:>6} kB {:>5.1f} % {:>6} kB {:>6} kB  {} mapping{}\n", kind, g.Kb(),
               100.0 * static_cast<double>(g.Kb()) / static_cast<double>(std::max(total, 1L)), g.cleanKb, g.dirtyKb,
               g.mappings, g.mappings == 1 ? "" : "s");
  }
  return out;
}

// Energy counters (kWh, growing with the time since `origin`) as the hub's statistics collector writes
// them: the main meter's and, with `devices`, the meters' of 2, 3 and 7. The hourly baselines leave a
// device without readings out of every later flex session, so a soak that crosses full hours needs them.
std::string EnergyLines(long t, long origin, bool devices) {
  std::string lines = fmt::format("electricity_meter_energy,dir=import,dev_id=1 value={},unit=\"kWh\" {}\n",
                                  (t - origin) / 360, t);
  if (devices) {
    for (const auto& [id, kw] : {std::pair{2, 2.0}, std::pair{3, 1.2}, std::pair{7, 1.5}}) {
      lines += fmt::format("electricity_meter_energy,dir=import,dev_id={} value={},unit=\"kWh\" {}\n", id,
                           kw * static_cast<double>(t - origin) / 3600, t);
    }
  }
  return lines;
}

// A day of readings every 10 minutes, as the hub's statistics collector writes them: the service waits
// for the database to hold a measurement, and its report workers read these. Returns the counters' origin.
long Seed(quelvar::testing::InfluxServer& influx, bool deviceEnergy) {
  const long now = static_cast<long>(std::time(nullptr));
  const long origin = now - 86400;
  std::string lines;
  for (long t = origin; t <= now; t += 600) {
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=1 value={},unit=\"W\" {}\n", 1500 + t % 900, t);
    lines += EnergyLines(t, origin, deviceEnergy);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=2 value={},unit=\"W\" {}\n", 800 + t % 400, t);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=3 value=1.{},unit=\"kW\" {}\n", t % 9, t);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=4 value={},unit=\"W\" {}\n", t % 3000, t);
  }
  influx.WritePoints("historian", "gen_raw", lines);
  return origin;
}

size_t SwitchStatePosts(const standin::WeltoStandin& company) {
  size_t n = 0;
  for (const auto& body : company.Events()) n += body.find(R"("Type":"SwitchState")") != std::string::npos;
  return n;
}

std::string Mb(long kb) { return fmt::format("{:.2f} MB", static_cast<double>(kb) / 1024.0); }

std::mutex printMu;

// One piece of output at a time: the stream's samples and the soak's events come from two threads.
template <typename... T>
void Say(fmt::format_string<T...> format, T&&... args) {
  std::lock_guard lock(printMu);
  fmt::print(format, std::forward<T>(args)...);
  std::fflush(stdout);
}

int Threads(pid_t pid) {
  const auto v = StatusField(pid, "Threads:");
  return v.empty() ? 0 : std::atoi(v.c_str());
}

// The targets of a process's open descriptors ("socket:[123]", "pipe:[45]", "/dev/null", ...).
std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code linkEc;
    auto target = fs::read_symlink(e.path(), linkEc);
    if (!linkEc) targets.push_back(target.string());  // else closed meanwhile
  }
  return targets;
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string s; in >> s;) f.push_back(s);
  return f;
}

// What each socket of the process's network namespace is, by inode, from /proc/PID/net: a TCP socket by
// its state and, when connected, its peer (`peers` names remote ports); UDP; unix with its path, if any;
// netlink with its protocol. A socket in none of these tables (a TCP socket never connected, or one whose
// connection is gone) is not among them.
std::map<std::string, std::string> SocketKinds(pid_t pid, const std::map<int, std::string>& peers) {
  std::map<std::string, std::string> kinds;
  const auto table = [&](const char* name, const std::function<void(const std::vector<std::string>&)>& row) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, name));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) row(Fields(line));
  };
  static const std::map<std::string, std::string> kTcpStates = {
      {"02", "SYN_SENT"},  {"03", "SYN_RECV"}, {"04", "FIN_WAIT1"}, {"05", "FIN_WAIT2"},
      {"06", "TIME_WAIT"}, {"07", "CLOSE"},    {"08", "CLOSE_WAIT"}, {"09", "LAST_ACK"},
      {"0A", "LISTEN"},    {"0B", "CLOSING"}};
  const auto tcp = [&](const std::vector<std::string>& f) {
    if (f.size() < 10) return;  // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
    const auto colon = f[2].rfind(':');
    const int port = colon == std::string::npos ? 0 : std::stoi(f[2].substr(colon + 1), nullptr, 16);
    const auto peer = peers.find(port);
    const std::string to = peer != peers.end() ? peer->second : fmt::format("port {}", port);
    const auto state = kTcpStates.find(f[3]);
    kinds[f[9]] = f[3] == "01" ? "TCP connection to " + to
                               : fmt::format("TCP {} to {}", state != kTcpStates.end() ? state->second : f[3], to);
  };
  table("tcp", tcp);
  table("tcp6", tcp);
  const auto udp = [&](const std::vector<std::string>& f) {
    if (f.size() >= 10) kinds[f[9]] = "UDP socket";
  };
  table("udp", udp);
  table("udp6", udp);
  table("unix", [&](const std::vector<std::string>& f) {
    if (f.size() < 7) return;  // Num, RefCount, Protocol, Flags, Type, St, Inode, [Path]
    const std::string type = f[4] == "0002" ? "datagram" : f[4] == "0005" ? "seqpacket" : "stream";
    kinds[f[6]] = fmt::format("unix {} socket{}{}", type, f[5] == "03" ? ", connected" : "",
                              f.size() > 7 ? " at " + f[7] : ", no name");
  });
  table("netlink", [&](const std::vector<std::string>& f) {
    if (f.size() >= 10) kinds[f[9]] = "netlink socket, protocol " + f[1];
  });
  return kinds;
}

// Open descriptors by kind, most first, and their count.
std::pair<std::vector<std::pair<std::string, int>>, int> DescriptorKinds(pid_t pid,
                                                                         const std::map<int, std::string>& peers) {
  const auto sockets = SocketKinds(pid, peers);
  std::map<std::string, int> kinds;
  int total = 0;
  for (const auto& target : DescriptorTargets(pid)) {
    std::string kind;
    if (target.starts_with("socket:[") && target.ends_with("]")) {
      const auto found = sockets.find(target.substr(8, target.size() - 9));
      kind = found != sockets.end() ? found->second : "socket in no table of /proc/PID/net";
    } else if (target.starts_with("pipe:")) {
      kind = "pipe";
    } else if (target.starts_with("anon_inode:")) {
      kind = target.substr(11);
    } else {
      kind = "file " + fs::path(target).filename().string();
    }
    ++kinds[kind];
    ++total;
  }
  std::vector<std::pair<std::string, int>> sorted(kinds.begin(), kinds.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return {sorted, total};
}

std::string DescriptorReport(pid_t pid, const std::map<int, std::string>& peers, const std::string& when) {
  const auto [kinds, total] = DescriptorKinds(pid, peers);
  std::string out = fmt::format("quelvar's open descriptors {}, by kind ({} in all):\n", when, total);
  for (const auto& [kind, n] : kinds) fmt::format_to(std::back_inserter(out), "  {:>3}  {}\n", n, kind);
  return out;
}

// The service's "off" commands to a switch received so far.
size_t OffCommands(const standin::DeviceStandin& devices, int64_t deviceId) {
  const auto topic = devices.Service(deviceId, "out_bin_switch")->commandTopic;
  size_t n = 0;
  for (const auto& c : devices.Commands()) {
    n += c.topic == topic && c.envelope.is_object() && c.envelope.value("type", "") == "cmd.binary.set" &&
         c.envelope.value("val", nlohmann::json()) == false;
  }
  return n;
}

struct Options {
  int duration = 600;
  int rate = 200;
  int sessionEvery = 0;  // 0: no sessions
  int restartEvery = 0;  // 0: no broker restarts
};

constexpr const char* kUsage =
    "usage: bench_service [--duration 600] [--rate 200] [--session-every 0] [--broker-restart-every 0]\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
    const int v = std::atoi(argv[i + 1]);
    if (a == "--duration") o.duration = std::max(2, v);
    else if (a == "--rate") o.rate = std::max(1, v);
    else if (a == "--session-every") o.sessionEvery = std::max(0, v);
    else if (a == "--broker-restart-every") o.restartEvery = std::max(0, v);
    else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  const int duration = o.duration;
  const int first = std::min(60, duration / 2);
  const int settled = std::min(300, duration / 2);

  quelvar::testing::MosquittoBroker broker;
  quelvar::testing::InfluxServer influx;
  // A soak also plays the statistics collector: the energy counters go on once a minute.
  const bool soak = o.sessionEvery > 0 || o.restartEvery > 0;
  const long energyOrigin = Seed(influx, soak);
  const auto site = standin::LoadSite(QUELVAR_TEST_DATA "/site.json");
  standin::SentrelStandin core(broker.Uri(), site, "sentrel-bench");
  standin::DeviceStandin devices(broker.Uri(), site, "devices-bench");
  standin::WeltoStandin company;
  for (const auto& err : {core.Start(), devices.Start(), company.Start()}) {
    if (!err.empty()) {
      fmt::print(stderr, "stand-in: {}\n", err);
      return 1;
    }
  }
  const std::map<int, std::string> peers = {
      {broker.Port(), "the broker"}, {influx.Port(), "InfluxDB"}, {company.Port(), "the company"}};

  quelvar::testing::TempDir dir{"quelvar-bench"};
  fs::copy(QUELVAR_SOURCE_DIR "/defaults", dir.Path() / "defaults", fs::copy_options::recursive);
  dir.WriteFile("site.data", "site-bench");
  dir.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_uri", broker.Uri()},
                                                   {"mqtt_client_id_prefix", "quelvar-bench"},
                                                   {"log_level", "info"},
                                                   {"influx_db_url", influx.QueryUrl()},
                                                   {"meter_id", "707057500000000001"},
                                                   {"flex_devices", {"flex_2", "flex_3", "flex_5", "flex_7"}},
                                                   {"welto_device_id", "hh-bench"},
                                                   {"signature", "not-a-real-key"},
                                                   {"activated", true}}
                                        .dump());
  fs::permissions(dir.Path() / "data/config.json", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path journal = dir.Path() / "data/session.json";
  // On a hub the HTTPS client trusts the system's CA directory, read certificate by certificate as
  // connections need them; the stand-in's CA is the one file added beside it, as on the simulated hub.
  const auto bundle = company.CaFile();
  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app",
                   {.env = {"QUELVAR_SITE_ID_FILE=" + (dir.Path() / "site.data").string(),
                            "QUELVAR_WELTO_URL=" + company.Url(), "QUELVAR_REGISTRY_URL=" + company.Url(),
                            "QUELVAR_CA_FILE=" + bundle.string()},
                    .workingDir = {}});
  const pid_t appPid = app.Pid();
  // Read by the stream's thread, replaced by a broker restart on this one.
  std::atomic<pid_t> mosquitto = ChildNamed("mosquitto").value_or(-1);

  // Ready once a switch report reaches the company: the device subscriptions are then in place.
  bool ready = app.WaitForOutput("App is RUNNING and IS CONFIGURED", 90s);
  for (int i = 0; ready && i < 60 && SwitchStatePosts(company) == 0; ++i) {
    devices.SetSwitch(2, true);
    std::this_thread::sleep_for(500ms);
  }
  if (!ready || SwitchStatePosts(company) == 0) {
    fmt::print(stderr, "quelvar did not come up:\n{}\n", app.Stderr());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const size_t postsBefore = SwitchStatePosts(company);

  // The stream runs on a thread of its own, paced on absolute times so that a late publish does not lower
  // the rate; this thread runs the soak's events, which wait on the service, and restarts the broker (the
  // fixtures' children die with the thread that started them).
  const double appCpu0 = CpuSeconds(appPid);
  double brokerCpuBase = mosquitto >= 0 ? CpuSeconds(mosquitto) : -1;
  double brokerCpuDone = 0;  // of the broker's processes before the last restart
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / o.rate);
  const auto start = Clock::now();
  const auto firstAt = start + std::chrono::seconds(first);
  const auto settledAt = start + std::chrono::seconds(settled);
  const auto end = start + std::chrono::seconds(duration);
  std::atomic<bool> inSession = false;

  // Written by the stream's thread, read here after it is joined.
  std::optional<Memory> appFirst, brokerFirst, appSettled;
  int threadsSettled = 0, descriptorsSettled = 0, highestDescriptors = 0;
  long peakPrivateKb = 0;
  long reports = 0, switchReports = 0;
  double seconds = 0;
  std::mutex streamMu;
  std::condition_variable streamCv;
  bool streamDone = false;

  std::thread stream([&] {
    const std::map<int64_t, std::string> switchTopics = {
        {2, devices.Service(2, "out_bin_switch")->commandTopic}, {3, devices.Service(3, "out_bin_switch")->commandTopic}};
    const std::string askState =
        standin::RawEnvelope("cmd.binary.get_report", "out_bin_switch", "null", "null", "null", "", "", "bench");
    auto nextSample = start;
    for (auto next = start; next < end && app.Running(); next += period, ++reports) {
      const long i = reports;
      const double watts = 500 + static_cast<double>(i % 97);
      switch (i % 10) {
        case 0: case 5: devices.PublishMeterReport(2, watts, "W"); break;
        case 1: case 6: devices.PublishMeterReport(3, watts / 1000, "kW"); break;
        case 2: case 7: devices.PublishSensorReport(5, watts); break;
        case 3: case 8: devices.PublishMeterReport(7, watts, "W"); break;
        default: {
          const int64_t id = i % 20 == 4 ? 2 : 3;
          // During a session the adapter reports the switch as it is; the loads are the session's.
          if (inSession) devices.PublishRaw(switchTopics.at(id), askState);
          else devices.SetSwitch(id, true);
          ++switchReports;
        }
      }
      const auto now = Clock::now();
      if (now >= nextSample) {
        const Memory m = ReadMemory(appPid);
        peakPrivateKb = std::max(peakPrivateKb, m.privateKb);
        const int descriptors = static_cast<int>(DescriptorTargets(appPid).size());
        highestDescriptors = std::max(highestDescriptors, descriptors);
        // One line a minute shows whether memory levels off or keeps climbing.
        const long sampled = (nextSample - start) / 10s;
        if (sampled > 0 && sampled % 6 == 0) {
          try {
            if (soak) influx.WritePoints("historian", "gen_raw", EnergyLines(std::time(nullptr), energyOrigin, true));
          } catch (const std::exception& e) {
            Say("at {:>4} s: the energy counters were not written: {}\n", sampled * 10, e.what());
          }
          Say("at {:>4} s: private {} (dirty {}), {} threads, {} descriptors\n", sampled * 10, Mb(m.privateKb),
              Mb(m.dirtyKb), Threads(appPid), descriptors);
        }
        nextSample += 10s;
      }
      if (!appFirst && now >= firstAt) {
        appFirst = ReadMemory(appPid);
        Say("{}", Breakdown(appPid, fmt::format("at {} s", first)));
        if (mosquitto >= 0) brokerFirst = ReadMemory(mosquitto);
      }
      if (!appSettled && now >= settledAt) {
        appSettled = ReadMemory(appPid);
        threadsSettled = Threads(appPid);
        descriptorsSettled = static_cast<int>(DescriptorTargets(appPid).size());
        Say("{}", DescriptorReport(appPid, peers, fmt::format("at {} s", settled)));
      }
      std::this_thread::sleep_until(next + period);
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(streamMu);
    streamDone = true;
    streamCv.notify_all();
  });
  // Waits until `when` unless the stream ends first; false when it did.
  const auto waitUntil = [&](Clock::time_point when) {
    std::unique_lock lock(streamMu);
    return !streamCv.wait_until(lock, when, [&] { return streamDone; });
  };
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  bool failed = false;
  int restarts = 0, sessions = 0, sessionsOff = 0, sessionsGuarded = 0, sessionsRestored = 0;
  const auto restartBroker = [&] {
    const auto t0 = Clock::now();
    if (mosquitto >= 0) brokerCpuDone += std::max(0.0, CpuSeconds(mosquitto) - brokerCpuBase);
    try {
      broker.Stop();
      broker.Start();
    } catch (const std::exception& e) {
      Say("at {:>4.0f} s: the broker did not come back: {}\n", elapsed(), e.what());
      failed = true;
      return false;
    }
    mosquitto = ChildNamed("mosquitto").value_or(-1);
    brokerCpuBase = mosquitto >= 0 ? CpuSeconds(mosquitto) : -1;
    ++restarts;
    Say("at {:>4.0f} s: broker restart {} ({:.1f} s)\n", elapsed(), restarts,
        std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
  };
  long nextSession = o.sessionEvery > 0 ? o.sessionEvery : LONG_MAX;
  long nextRestart = o.restartEvery > 0 ? o.restartEvery : LONG_MAX;
  const auto restartDue = [&] { return o.restartEvery > 0 && Clock::now() >= start + std::chrono::seconds(nextRestart); };

  // A session: the loads that are on go off at the power-off, the guard switches off again what the user
  // turns on, and the power-on brings back every load that was on.
  const auto runSession = [&] {
    ++sessions;
    const auto t0 = Clock::now();
    const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    inSession = true;
    struct Load {
      int64_t id;
      bool thermostat;
    };
    std::vector<Load> loads;
    for (int64_t id : {2, 3}) {
      if (devices.Switch(id) == true) loads.push_back({id, false});
    }
    if (devices.Mode(5) == "heat") loads.push_back({5, true});
    const auto all = [&](bool on) {
      return std::all_of(loads.begin(), loads.end(), [&](const Load& l) {
        return l.thermostat ? devices.Mode(l.id) == (on ? "heat" : "off") : devices.Switch(l.id) == on;
      });
    };
    company.EnqueueCommand("PowerOff");
    const bool off = Eventually([&] { return all(false) && fs::exists(journal); }, 60s);
    sessionsOff += off;
    const double offSeconds = since(t0);
    std::string restart;
    if (restartDue()) {
      if (!restartBroker()) return;
      nextRestart += o.restartEvery;
      restart = "broker restarted; ";
    }
    // The user turns the water heater on, again until the service answers: after a broker restart the
    // subscriptions take a moment to come back.
    const auto t1 = Clock::now();
    bool guarded = false;
    for (int i = 0; i < 60 && !guarded; ++i) {
      const size_t before = OffCommands(devices, 2);
      devices.SetSwitch(2, true);
      guarded = Eventually([&] { return OffCommands(devices, 2) > before && devices.Switch(2) == false; }, 2s);
    }
    sessionsGuarded += guarded;
    const double guardSeconds = since(t1);
    const auto t2 = Clock::now();
    company.EnqueueCommand("PowerOn");
    const bool restored = Eventually([&] { return all(true) && !fs::exists(journal); }, 120s);
    sessionsRestored += restored;
    inSession = false;
    Say("at {:>4.0f} s: session {}: PowerOff, {} loads off {} in {:.1f} s; {}the user's turn-on switched off {} "
        "in {:.1f} s; PowerOn, the loads on again {} in {:.1f} s\n",
        std::chrono::duration<double>(t0 - start).count(), sessions, loads.size(), off ? "yes" : "NO", offSeconds,
        restart, guarded ? "yes" : "NO", guardSeconds, restored ? "yes" : "NO", since(t2));
  };

  while (!failed) {
    const long due = std::min(nextSession, nextRestart);
    if (due >= duration || !waitUntil(start + std::chrono::seconds(due))) break;
    if (nextSession <= nextRestart) {
      runSession();
      nextSession += o.sessionEvery;
    } else {
      if (!restartBroker()) break;
      nextRestart += o.restartEvery;
    }
  }
  stream.join();

  const Memory appEnd = ReadMemory(appPid);
  const Memory brokerEnd = mosquitto >= 0 ? ReadMemory(mosquitto) : Memory{};
  peakPrivateKb = std::max(peakPrivateKb, appEnd.privateKb);
  const double appCpu = CpuSeconds(appPid) - appCpu0;
  const double brokerCpu = mosquitto >= 0 ? brokerCpuDone + CpuSeconds(mosquitto) - brokerCpuBase : -1;
  const int threadsEnd = Threads(appPid);
  const int descriptorsEnd = static_cast<int>(DescriptorTargets(appPid).size());
  highestDescriptors = std::max(highestDescriptors, descriptorsEnd);
  if (!app.Running()) {
    fmt::print(stderr, "quelvar ended during the run:\n{}\n", app.Stderr());
    return 1;
  }
  fmt::print("{}", Breakdown(appPid, "at the end"));
  fmt::print("{}", DescriptorReport(appPid, peers, "at the end"));

  // The switch-state posts still under way when the stream ended get a moment to land.
  for (int i = 0; i < 50 && SwitchStatePosts(company) - postsBefore < static_cast<size_t>(switchReports); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const size_t posts = SwitchStatePosts(company) - postsBefore;
  const std::string log = app.Stderr();
  size_t dropped = 0;
  for (auto at = log.find("behind, dropped"); at != std::string::npos; at = log.find("behind, dropped", at + 1)) {
    ++dropped;
  }

  fmt::print("\nquelvar with 4 flexible devices, {} reports in {:.0f} s ({:.0f} a second; {} of them switch reports)\n",
             reports, seconds, static_cast<double>(reports) / seconds, switchReports);
  fmt::print("switch states posted to the company: {} of {}; reports dropped by the service: {}\n", posts,
             switchReports, dropped);
  if (soak) {
    fmt::print("soak: {} flex sessions (every {} s), {} broker restarts (every {} s)\n", sessions, o.sessionEvery,
               restarts, o.restartEvery);
  }
  if (o.sessionEvery > 0) {
    fmt::print("sessions: {}; loads switched off: {}; the user's turn-on switched off again: {}; restored: {}\n",
               sessions, sessionsOff, sessionsGuarded, sessionsRestored);
  }
  if (!appFirst) appFirst = appEnd;
  if (!brokerFirst) brokerFirst = brokerEnd;
  if (!appSettled) {
    appSettled = appEnd;
    threadsSettled = threadsEnd;
    descriptorsSettled = descriptorsEnd;
  }
  const auto growth = [](long from, long to) {
    return 100.0 * static_cast<double>(to - from) / static_cast<double>(std::max(from, 1L));
  };
  const std::string atFirst = fmt::format("at {} s", first), atEnd = fmt::format("at the end ({:.0f} s)", seconds);
  fmt::print("{:<36} {:>10} {:>18}  {}\n", "", "quelvar", "mosquitto (ref.)", "goal");
  fmt::print("{:<36} {:>10} {:>18}  {}\n", "private memory " + atFirst, Mb(appFirst->privateKb),
             Mb(brokerFirst->privateKb), "<= 3 MB");
  fmt::print("{:<36} {:>10} {:>18}\n", "private memory " + atEnd, Mb(appEnd.privateKb), Mb(brokerEnd.privateKb));
  fmt::print("{:<36} {:>9.2f}% {:>18}  <= 2 %\n", "growth of private memory",
             growth(appFirst->privateKb, appEnd.privateKb), "");
  fmt::print("{:<36} {:>10} {:>18}\n", "  of which dirty " + atFirst, Mb(appFirst->dirtyKb), Mb(brokerFirst->dirtyKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "  of which dirty " + atEnd, Mb(appEnd.dirtyKb), Mb(brokerEnd.dirtyKb));
  fmt::print("{:<36} {:>10}\n", "highest private memory sampled", Mb(peakPrivateKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "PSS " + atFirst, Mb(appFirst->pssKb), Mb(brokerFirst->pssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "PSS " + atEnd, Mb(appEnd.pssKb), Mb(brokerEnd.pssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "RSS " + atFirst, Mb(appFirst->rssKb), Mb(brokerFirst->rssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "RSS " + atEnd, Mb(appEnd.rssKb), Mb(brokerEnd.rssKb));
  const double perK = 1000.0 / static_cast<double>(std::max(reports, 1L));
  fmt::print("{:<36} {:>9.3f}s {:>17.3f}s\n", "CPU per 1 000 reports", appCpu * perK, brokerCpu * perK);

  // From the settled point on, a service that holds nothing it should not stays level.
  const std::string atSettled = fmt::format("at {} s", settled);
  fmt::print("\n{:<36} {:>10} {:>10}  {}\n", "quelvar, settled to end", atSettled, "at the end", "goal");
  fmt::print("{:<36} {:>10} {:>10}\n", "private dirty memory", Mb(appSettled->dirtyKb), Mb(appEnd.dirtyKb));
  fmt::print("{:<36} {:>9.2f}% {:>10}  <= 2 %\n", "growth of private dirty memory",
             growth(appSettled->dirtyKb, appEnd.dirtyKb), "");
  fmt::print("{:<36} {:>10} {:>10}  the same\n", "threads", threadsSettled, threadsEnd);
  fmt::print("{:<36} {:>10} {:>10}  the same\n", "open descriptors", descriptorsSettled, descriptorsEnd);
  fmt::print("{:<36} {:>10}\n", "highest open descriptors sampled", highestDescriptors);
  if (std::min({sessionsOff, sessionsGuarded, sessionsRestored}) < sessions) {
    fmt::print(stderr, "not every session switched its loads off, guarded them and restored them\n");
    return 1;
  }
  return failed ? 1 : 0;
}
