// The simulated hub: every peer the app talks to on a hub, in one process, on a real broker.
//
//   hub core        standin::SentrelStandin with the site (a main meter, metering plugs, a
//                   thermostat-heated room, a light without metering)
//   devices         standin::DeviceStandin: switches and thermostats act on commands and report
//   meters          every `meterEvery` each meter publishes its power (W) and energy counter (kWh), the
//                   main meter the household's total; a load that is switched off draws nothing
//   collector       hubsim::Collector writes the readings and switch commands into InfluxDB
//   backend         standin::BackendStandin answers registrations with the installation's credentials
//   notifications   the user-notification and timeline services: their messages are printed and kept
//   company         standin::WeltoStandin: the company's HTTPS interface, order queue and provider registry;
//                   an order the app does not delete comes back after `companyQueue.lock` and is set
//                   aside after `companyQueue.maxDeliveries` deliveries
//   screen          hubsim::Screen: the app screen's settings form and buttons
//   user            turns a load back on `userAfter` after the app switched it off in a session
//
// At start the collector writes `history` of readings and, half of it before now, the command that
// set each switch as it is (the service restores a load after a session by its last command).
//
// Every event worth seeing is handed to the printer as one short line prefixed by its peer
// ("hub: ", "devices: ", "company: ", "user: " ...).
//
//   hubsim::Hub hub(options, [](const std::string& line) { std::cout << line << std::endl; });
//   if (auto err = hub.Start(); !err.empty()) ...
//   hub.GetScreen().SetUp(hubsim::DefaultForm(), 120s);
//   hub.Order("PowerOff");
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_standin.hpp"
#include "bus_client.hpp"
#include "collector.hpp"
#include "device_standin.hpp"
#include "screen.hpp"
#include "sentrel_standin.hpp"
#include "welto_standin.hpp"

namespace hubsim {

inline constexpr const char* kNotificationTopic = "pt:j1/mt:evt/rt:app/rn:pale_wren/ad:1";
inline constexpr const char* kTimelineTopic = "pt:j1/mt:cmd/rt:app/rn:dusk_wren/ad:1";

struct Options {
  std::string brokerUri;
  std::filesystem::path siteFile;
  std::string influxUrl;                 // "http://host:port"; empty: no collector
  std::chrono::hours history{24};        // readings written before now at start (with the collector)
  int companyPort = 0;                   // 0: any free one
  std::filesystem::path caFile;          // empty: a folder of the company stand-in's own
  std::string companyKey;                // the "Authorization" the company wants; empty: any
  standin::WeltoQueueOptions companyQueue;  // the order queue's lock and deliveries (60 s, 10)
  std::string deviceId = "simulated-hub";  // the credentials the backend hands out
  std::string deviceKey = "not-a-real-key";
  std::chrono::milliseconds meterEvery{10000};   // 0: no periodic readings
  std::chrono::milliseconds orderEvery{0};       // PowerOff, then PowerOn, alternating; 0: none
  std::chrono::milliseconds userAfter{0};        // 0: the user does nothing
  std::string clientPrefix = "hubsim";
};

// A message to the notification or timeline service.
struct Notice {
  std::string topic;
  std::string payload;  // as received
  std::string text;     // "MessageContent" or "message_en"
};

class Hub {
 public:
  using Printer = std::function<void(const std::string&)>;

  Hub(Options options, Printer print);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts every peer; an error text, empty on success.
  std::string Start();
  void Stop();

  // The company's interface becomes unreachable (connections closed unanswered), or reachable again
  // (which also ends CompanyClosesHandshakes).
  void CompanyDown(bool down);
  // The company's interface ends every TLS handshake with a "handshake failure" alert until CompanyDown(false).
  void CompanyClosesHandshakes();
  // Queues a company order ("PowerOff" or "PowerOn"); its ETag.
  std::string Order(const std::string& name);
  // Queues an order the app cannot read (its time stamp is no time); its ETag.
  std::string UnreadableOrder();
  // The user switches a load on (or off) by hand, through the hub's screen: a "cmd.binary.set" (a
  // thermostat: "cmd.mode.set" "heat" / "off") with "src" "hub-screen" on its command topic. False when
  // it has neither.
  bool UserSwitches(int64_t deviceId, bool on);
  // One round of meter readings now.
  void PublishReadings();

  std::vector<Notice> Notices() const;
  bool WaitForNotices(std::size_t n, std::chrono::milliseconds deadline) const;

  standin::SentrelStandin& Core() { return core_; }
  standin::DeviceStandin& Devices() { return devices_; }
  standin::WeltoStandin& Company() { return company_; }
  standin::BackendStandin& Backend() { return backend_; }
  Screen& GetScreen() { return screen_; }
  Collector* GetCollector() { return collector_.get(); }
  // The device's name in the site, or "device N".
  std::string Name(int64_t deviceId) const;

 private:
  void onDevice(standin::Traffic traffic, const standin::DeviceService& service, const std::string& payload);
  void onCompany(const standin::WeltoRequest& request);
  void onNotice(const std::string& topic, const std::string& payload);
  // What the printer calls an order: the name it was queued under, else its "CommandName", else "order".
  std::string orderName(const std::string& etag, const std::string& body) const;
  void loop(std::stop_token stop);
  bool isOn(int64_t deviceId) const;

  Options options_;
  Printer print_;
  nlohmann::json site_;
  std::map<int64_t, std::string> names_;
  std::map<int64_t, double> nominal_;  // watts drawn when on, per metered load
  int64_t mainMeter_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int64_t, double> kwh_;
  std::vector<Notice> notices_;
  std::map<std::string, std::string> orders_;  // ETag -> order name
  std::size_t setAsideSeen_ = 0;               // the company's dead letters printed so far
  bool sessionOrdered_ = false;     // a PowerOff was queued and no PowerOn since
  bool userActed_ = false;          // the user already turned a load on in this session
  std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> userDue_;
  std::string lastReadings_;
  std::chrono::steady_clock::time_point lastReadingsPrinted_{};

  standin::SentrelStandin core_;
  standin::DeviceStandin devices_;
  standin::BackendStandin backend_;
  standin::WeltoStandin company_;
  Screen screen_;
  standin::BusClient noticesBus_;
  std::unique_ptr<Collector> collector_;
  std::jthread loop_;  // last: stopped first
};

}  // namespace hubsim
