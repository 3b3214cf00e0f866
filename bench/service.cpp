// The built service on a simulated hub under a steady stream of device reports: what it costs the hub in
// memory of its own and in CPU.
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
// Figures, for quelvar and, as a reference, for the broker that carries the same reports:
//   - private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup), PSS and RSS after the
//     first minute of reports and at the end, and the growth of private memory between the two;
//   - CPU seconds (utime + stime of /proc/PID/stat) per 1 000 reports over the whole stream;
//   - private memory once a minute, to tell a level from a climb;
//   - the dirty part of private memory: pages the process wrote. The clean part is file pages that no
//     other process maps at that moment, so it moves with what else runs on the machine;
//   - what quelvar's private memory is made of after the first minute and at the end, from
//     /proc/PID/smaps, grouped by kind.
// Goals: private memory <= 3 MB after one minute, growth <= 2 %.
//
//   bench_service [--duration 600] [--rate 200]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_standin.hpp"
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

void PrintBreakdown(pid_t pid, const std::string& when) {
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
  fmt::print("quelvar's private memory {}, by kind ({} kB in all, {} threads):\n", when, total,
             StatusField(pid, "Threads:"));
  fmt::print("  {:<44} {:>9} {:>7} {:>9} {:>9}\n", "", "private", "", "clean", "dirty");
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
    fmt::print("  {:<44} {:>6} kB {:>5.1f} % {:>6} kB {:>6} kB  {} mapping{}\n", kind, g.Kb(),
               100.0 * static_cast<double>(g.Kb()) / static_cast<double>(std::max(total, 1L)), g.cleanKb, g.dirtyKb,
               g.mappings, g.mappings == 1 ? "" : "s");
  }
}

// A day of readings every 10 minutes, as the hub's statistics collector writes them: the service waits
// for the database to hold a measurement, and its report workers read these.
void Seed(quelvar::testing::InfluxServer& influx) {
  const long now = static_cast<long>(std::time(nullptr));
  std::string lines;
  for (long t = now - 86400; t <= now; t += 600) {
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=1 value={},unit=\"W\" {}\n", 1500 + t % 900, t);
    lines += fmt::format("electricity_meter_energy,dir=import,dev_id=1 value={},unit=\"kWh\" {}\n",
                         (t - now + 86400) / 360, t);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=2 value={},unit=\"W\" {}\n", 800 + t % 400, t);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=3 value=1.{},unit=\"kW\" {}\n", t % 9, t);
    lines += fmt::format("electricity_meter_power,dir=import,dev_id=4 value={},unit=\"W\" {}\n", t % 3000, t);
  }
  influx.WritePoints("historian", "gen_raw", lines);
}

size_t SwitchStatePosts(const standin::WeltoStandin& company) {
  size_t n = 0;
  for (const auto& body : company.Events()) n += body.find(R"("Type":"SwitchState")") != std::string::npos;
  return n;
}

std::string Mb(long kb) { return fmt::format("{:.2f} MB", static_cast<double>(kb) / 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  int duration = 600;
  int rate = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--duration") duration = std::max(2, std::atoi(argv[i + 1]));
    else if (a == "--rate") rate = std::max(1, std::atoi(argv[i + 1]));
    else {
      fmt::print(stderr, "usage: bench_service [--duration 600] [--rate 200]\n");
      return 2;
    }
  }
  const int first = std::min(60, duration / 2);

  quelvar::testing::MosquittoBroker broker;
  quelvar::testing::InfluxServer influx;
  Seed(influx);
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
  // On a hub the HTTPS client trusts the system's CA directory, read certificate by certificate as
  // connections need them; the stand-in's CA is the one file added beside it, as on the simulated hub.
  const auto bundle = company.CaFile();
  ChildProcess app({QUELVAR_BINARY, "-c", dir.Path().string()}, dir.Path() / "app",
                   {.env = {"QUELVAR_SITE_ID_FILE=" + (dir.Path() / "site.data").string(),
                            "QUELVAR_WELTO_URL=" + company.Url(), "QUELVAR_REGISTRY_URL=" + company.Url(),
                            "QUELVAR_CA_FILE=" + bundle.string()},
                    .workingDir = {}});
  const auto mosquitto = ChildNamed("mosquitto");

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

  // The stream, paced on absolute times so that a late publish does not lower the rate.
  const double appCpu0 = CpuSeconds(app.Pid());
  const double brokerCpu0 = mosquitto ? CpuSeconds(*mosquitto) : -1;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
  const auto start = Clock::now();
  const auto firstAt = start + std::chrono::seconds(first);
  const auto end = start + std::chrono::seconds(duration);
  std::optional<Memory> appFirst, brokerFirst;
  long peakPrivateKb = 0;
  auto nextSample = start;
  long reports = 0, switchReports = 0;
  for (auto next = start; next < end && app.Running(); next += period, ++reports) {
    const long i = reports;
    const double watts = 500 + static_cast<double>(i % 97);
    switch (i % 10) {
      case 0: case 5: devices.PublishMeterReport(2, watts, "W"); break;
      case 1: case 6: devices.PublishMeterReport(3, watts / 1000, "kW"); break;
      case 2: case 7: devices.PublishSensorReport(5, watts); break;
      case 3: case 8: devices.PublishMeterReport(7, watts, "W"); break;
      default:
        devices.SetSwitch(i % 20 == 4 ? 2 : 3, true);
        ++switchReports;
    }
    const auto now = Clock::now();
    if (now >= nextSample) {
      const Memory m = ReadMemory(app.Pid());
      peakPrivateKb = std::max(peakPrivateKb, m.privateKb);
      // One line a minute shows whether memory levels off or keeps climbing.
      const long sampled = (nextSample - start) / 10s;
      if (sampled > 0 && sampled % 6 == 0) {
        fmt::print("at {:>4} s: private {} (dirty {})\n", sampled * 10, Mb(m.privateKb), Mb(m.dirtyKb));
        std::fflush(stdout);
      }
      nextSample += 10s;
    }
    if (!appFirst && now >= firstAt) {
      appFirst = ReadMemory(app.Pid());
      PrintBreakdown(app.Pid(), fmt::format("at {} s", first));
      if (mosquitto) brokerFirst = ReadMemory(*mosquitto);
    }
    std::this_thread::sleep_until(next + period);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Memory appEnd = ReadMemory(app.Pid());
  const Memory brokerEnd = mosquitto ? ReadMemory(*mosquitto) : Memory{};
  peakPrivateKb = std::max(peakPrivateKb, appEnd.privateKb);
  const double appCpu = CpuSeconds(app.Pid()) - appCpu0;
  const double brokerCpu = mosquitto ? CpuSeconds(*mosquitto) - brokerCpu0 : -1;
  if (!app.Running()) {
    fmt::print(stderr, "quelvar ended during the run:\n{}\n", app.Stderr());
    return 1;
  }
  PrintBreakdown(app.Pid(), "at the end");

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
  if (!appFirst) appFirst = appEnd;
  if (!brokerFirst) brokerFirst = brokerEnd;
  const auto growth = 100.0 * static_cast<double>(appEnd.privateKb - appFirst->privateKb) /
                      static_cast<double>(std::max(appFirst->privateKb, 1L));
  const std::string atFirst = fmt::format("at {} s", first), atEnd = fmt::format("at the end ({:.0f} s)", seconds);
  fmt::print("{:<36} {:>10} {:>18}  {}\n", "", "quelvar", "mosquitto (ref.)", "goal");
  fmt::print("{:<36} {:>10} {:>18}  {}\n", "private memory " + atFirst, Mb(appFirst->privateKb),
             Mb(brokerFirst->privateKb), "<= 3 MB");
  fmt::print("{:<36} {:>10} {:>18}\n", "private memory " + atEnd, Mb(appEnd.privateKb), Mb(brokerEnd.privateKb));
  fmt::print("{:<36} {:>9.2f}% {:>18}  <= 2 %\n", "growth of private memory", growth, "");
  fmt::print("{:<36} {:>10} {:>18}\n", "  of which dirty " + atFirst, Mb(appFirst->dirtyKb), Mb(brokerFirst->dirtyKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "  of which dirty " + atEnd, Mb(appEnd.dirtyKb), Mb(brokerEnd.dirtyKb));
  fmt::print("{:<36} {:>10}\n", "highest private memory sampled", Mb(peakPrivateKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "PSS " + atFirst, Mb(appFirst->pssKb), Mb(brokerFirst->pssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "PSS " + atEnd, Mb(appEnd.pssKb), Mb(brokerEnd.pssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "RSS " + atFirst, Mb(appFirst->rssKb), Mb(brokerFirst->rssKb));
  fmt::print("{:<36} {:>10} {:>18}\n", "RSS " + atEnd, Mb(appEnd.rssKb), Mb(brokerEnd.rssKb));
  const double perK = 1000.0 / static_cast<double>(std::max(reports, 1L));
  fmt::print("{:<36} {:>9.3f}s {:>17.3f}s\n", "CPU per 1 000 reports", appCpu * perK, brokerCpu * perK);
  return 0;
}
