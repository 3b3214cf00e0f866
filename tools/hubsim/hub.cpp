/*
 * Runs the peers around one MQTT broker and a company HTTPS endpoint, and turns their callbacks
 * into printed lines and remembered state. Start fills the database, brings the peers up one after
 * another and starts a loop thread last; that thread publishes readings, queues orders and plays
 * the user. An order opens or closes a session, a switch-off seen on the bus during one schedules
 * the user's reaction, and the loop carries it out. Counters, notices, order names and session
 * flags are shared between callback threads, the loop and callers, so mu_ guards them. The device
 * tables are filled in the constructor and only read afterwards, without a lock.
 */
#include "hub.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace hubsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kBaseLoadW = 350;        // what the household draws beside the loads of the site
constexpr double kUnknownLoadW = 1000;    // a metered load whose wattage the site does not give
// onDevice recognises hand switching by this value, so a command the user sends is neither printed
// twice nor taken as a reason for the user to react.
constexpr const char* kUserSource = "hub-screen";  // "src" of what the user switches by hand

// "wattage" as a number or a numeric text; none otherwise.
std::optional<double> wattage(const nlohmann::json& param) {
  if (!param.is_object() || !param.contains("wattage")) return std::nullopt;
  const auto& w = param["wattage"];
  if (w.is_number()) return w.get<double>();
  // std::stod reads the leading number and ignores what follows, so "1200 W" gives 1200; text that
  // does not start with a number throws and counts as no wattage.
  if (w.is_string()) {
    try {
      return std::stod(w.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// At most n characters, "..." marking a cut.
std::string shorten(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n - 3) + "..."; }

std::string watts(double w) { return fmt::format("{:.0f} W", w); }

// "report Power 7.77 kW (sensor 90) of 2021-09-01T14:05:00+02:00", "order result: state 1"; else the
// body's start. The report's own time stamp shows a report delivered late for what it is.
std::string reportSummary(const std::string& body) {
  // With exceptions turned off, a body that is not JSON yields a discarded value, which is no
  // object, so it falls through to the shortened raw text at the end.
  auto b = nlohmann::json::parse(body, nullptr, false);
  if (b.is_object() && b.contains("Type") && b.contains("Value")) {
    std::string s = "report " + b.value("Type", std::string()) + " " + b["Value"].dump() + " " +
                    b.value("Unit", std::string());
    if (b.contains("SensorId")) s += " (sensor " + b["SensorId"].dump() + ")";
    if (b.contains("TimeStamp") && b["TimeStamp"].is_string()) s += " of " + b["TimeStamp"].get<std::string>();
    return s;
  }
  if (b.is_object() && b.contains("RequestId") && b.contains("State")) {
    return "order result: state " + b["State"].dump() +
           (b.value("ErrorMessage", std::string()).empty() ? "" : ", " + b.value("ErrorMessage", std::string()));
  }
  return "report " + shorten(body, 90);
}

}  // namespace

// Members are initialised in the order the class declares them: options_ takes over the argument
// first, and site_ is loaded before the core and the devices that are built from it. Later
// initialisers must read options_, since the parameter has been moved from.
Hub::Hub(Options options, Printer print)
    : options_(std::move(options)),
      print_(std::move(print)),
      site_(standin::LoadSite(options_.siteFile)),
      core_(options_.brokerUri, site_, options_.clientPrefix + "-core"),
      devices_(options_.brokerUri, site_, options_.clientPrefix + "-devices"),
      backend_(options_.brokerUri, options_.clientPrefix + "-backend"),
      company_(options_.caFile, options_.companyPort, options_.companyQueue),
      screen_(options_.brokerUri, print_, options_.clientPrefix + "-screen"),
      noticesBus_(options_.brokerUri, options_.clientPrefix + "-notices", {kNotificationTopic, kTimelineTopic},
                  [this](const std::string& topic, const std::string& payload) { onNotice(topic, payload); }) {
  if (site_.contains("device") && site_["device"].is_array()) {
    for (const auto& d : site_["device"]) {
      // An entry without an integer id is passed over, because names, wattages and meters are all
      // looked up by that id.
      if (!d.is_object() || !d.contains("id") || !d["id"].is_number_integer()) continue;
      const int64_t id = d["id"].get<int64_t>();
      if (d.contains("client") && d["client"].is_object() && d["client"].contains("name") &&
          d["client"]["name"].is_string()) {
        names_[id] = d["client"]["name"].get<std::string>();
      }
      nominal_[id] = wattage(d.value("param", nlohmann::json())).value_or(kUnknownLoadW);
    }
  }
  // The main meter is the one behind the hub's meter-port adapter.
  for (const auto& s : devices_.Services()) {
    // mainMeter_ stays 0 when no service matches, and the rest of the class reads 0 as "no main
    // meter".
    if (s.name == "meter_elec" && s.eventTopic.find("/rn:han/") != std::string::npos) mainMeter_ = s.deviceId;
  }
  // The listeners are set here, before Start, so that no traffic of a running peer goes unseen.
  devices_.SetListener([this](standin::Traffic t, const standin::DeviceService& s, const std::string& payload) {
    onDevice(t, s, payload);
  });
  company_.SetListener([this](const standin::WeltoRequest& r) { onCompany(r); });
  backend_.SetListener([this](const std::string& what, const std::string& payload) {
    auto e = nlohmann::json::parse(payload, nullptr, false);
    if (!e.is_object()) return;
    const nlohmann::json val = e.value("val", nlohmann::json());
    if (what == "command") {
      const std::string type = e.value("type", "");
      print_("backend: " + type + (val.is_object() && val.contains("name") ? " for site " + val["name"].dump() : ""));
    } else if (val.is_object()) {
      // The key is a credential: never printed.
      print_(val.value("success", false) ? "backend: registered as " + val.value("hubDeviceId", std::string()) +
                                               (val.value("sasKey", std::string()).empty() ? " (no key)" : " with a key")
                                         : "backend: refused: " + val.value("errorMessage", std::string()));
    }
  });
  backend_.SetAnswer(standin::BackendAnswer::Key(options_.deviceId, options_.deviceKey, 2s));
  company_.SetKey(options_.companyKey);
}

// Also cleans up after a Start that failed halfway. After an explicit Stop it runs a second time,
// when loop_ is no longer joinable.
Hub::~Hub() { Stop(); }

// The number is appended in both cases: a device 7 without a name in the site gives "device (7)".
std::string Hub::Name(int64_t deviceId) const {
  auto it = names_.find(deviceId);
  return (it == names_.end() ? "device" : it->second) + " (" + std::to_string(deviceId) + ")";
}

std::string Hub::Start() {
  // The history first and the company last: a service started once the company answers finds the
  // database filled and every peer listening.
  std::map<int64_t, double> seeded;
  // Without a database no history is written, seeded stays empty and the energy counters begin at
  // zero.
  if (!options_.influxUrl.empty()) {
    collector_ = std::make_unique<Collector>(options_.brokerUri, options_.influxUrl, devices_.Services(), print_,
                                             options_.clientPrefix + "-collector");
    if (options_.history.count() > 0) {
      std::map<int64_t, double> loads;
      double total = kBaseLoadW;
      for (const auto& s : devices_.Services()) {
        // The main meter is left out because its value is the sum of the others plus the base
        // load; counting it here would add it to itself.
        if (s.name != "meter_elec" || s.deviceId == mainMeter_) continue;
        auto nominal = nominal_.find(s.deviceId);
        // A 2000 W load is seeded with 1000 W; if it is the only one, the main meter gets 350 +
        // 1000 = 1350 W.
        loads[s.deviceId] = (nominal == nominal_.end() ? kUnknownLoadW : nominal->second) / 2;  // on half the time
        total += loads[s.deviceId];
      }
      if (mainMeter_ != 0) loads[mainMeter_] = total;
      if (std::string err = collector_->SeedHistory(loads, options_.history, &seeded); !err.empty()) {
        return "db: " + err;
      }
      // The commands that once set the switches as they are now, as the hub's own screen sent them:
      // the service restores a load after a session by its last command before it.
      std::string commands;
      // The hours are whole numbers, so a history of 24 h puts the commands 12 h back, and one of
      // 25 h does too.
      const auto then = std::chrono::system_clock::now() - options_.history / 2;
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(then.time_since_epoch()).count();
      for (const auto& s : devices_.Services()) {
        if (s.name != "out_bin_switch") continue;
        commands += fmt::format("out_bin_switch.cmd.binary.set,dev_id={} value={} {}\n", s.deviceId,
                                devices_.Switch(s.deviceId).value_or(false), ms);
      }
      // With no switch service there are no lines, and an error from that write does not stop the
      // start.
      if (std::string err = collector_->Write("gen_default", commands); !commands.empty() && !err.empty()) {
        return "db: " + err;
      }
      print_(fmt::format("db: wrote {} h of readings of {} meters and the switches' last commands",
                         options_.history.count(), loads.size()));
    }
  }
  // The first error ends Start at once and leaves the peers before it running; Stop, which the
  // destructor also calls, is what ends them.
  if (std::string err = core_.Start(); !err.empty()) return "hub core: " + err;
  if (std::string err = devices_.Start(); !err.empty()) return "devices: " + err;
  if (std::string err = backend_.Start(); !err.empty()) return "backend: " + err;
  if (std::string err = screen_.Start(); !err.empty()) return "screen: " + err;
  if (std::string err = noticesBus_.Start(); !err.empty()) return "notifications: " + err;
  if (collector_) {
    if (std::string err = collector_->Start(); !err.empty()) return "db: " + err;
  }
  print_(fmt::format("hub: core serves {} devices of {}; {} device services played, main meter {}",
                     site_.value("device", nlohmann::json::array()).size(), options_.siteFile.filename().string(),
                     devices_.Services().size(), Name(mainMeter_)));
  {
    // Live readings go on from the last seeded counter values. This has to happen before the loop
    // starts, or its first round would add to counters that are then overwritten.
    std::lock_guard lock(mu_);
    kwh_ = seeded;
  }
  if (std::string err = company_.Start(); !err.empty()) return "company: " + err;
  print_("company: " + company_.Url() + " (CA " + company_.CaFile().string() + ")");
  // Last, because the loop uses the devices and the company as soon as one of its times comes.
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  return "";
}

// The loop is joined before any peer stops, since it publishes through the devices and queues
// orders at the company. The caller must not hold mu_, which the loop may need to finish its
// round, and must not be the loop thread itself.
void Hub::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  if (collector_) collector_->Stop();
  noticesBus_.Stop();
  screen_.Stop();
  company_.Stop();
  backend_.Stop();
  devices_.Stop();
  core_.Stop();
}

void Hub::CompanyDown(bool down) {
  company_.SetDown(down);
  if (!down) company_.CloseHandshakes(false);
  print_(down ? "company: down (connections are closed unanswered)" : "company: up again");
}

void Hub::CompanyClosesHandshakes() {
  company_.CloseHandshakes();
  print_("company: ending every TLS handshake with a handshake-failure alert");
}

std::string Hub::Order(const std::string& name) {
  const std::string etag = company_.EnqueueCommand(name);
  {
    std::lock_guard lock(mu_);
    // The name is known only after the order is queued. Should the app fetch it in between,
    // orderName falls back on the "CommandName" in the body.
    orders_[etag] = name;
    // PowerOff opens a session in which the user may react once; any other name closes it. Either
    // way a reaction still due from the session before is dropped below.
    if (name == "PowerOff") {
      sessionOrdered_ = true;
      userActed_ = false;
    } else {
      sessionOrdered_ = false;
    }
    userDue_.reset();
  }
  print_("company: " + name + " queued for the app");
  return etag;
}

std::string Hub::UnreadableOrder() {
  const std::string etag = company_.EnqueueOrder(
      R"({"CommandName":"PowerOn","Parameters":{"AssetId":1,"TimeStamp":"tomorrow"},"RequestId":"unreadable",)"
      R"("ClassName":"Command"})");
  {
    std::lock_guard lock(mu_);
    // The body says "PowerOn", so without this entry the printed lines would call it that. The
    // session flags stay as they are, as this order neither opens nor closes a session.
    orders_[etag] = "unreadable order";
  }
  print_("company: an unreadable order queued for the app");
  return etag;
}

bool Hub::UserSwitches(int64_t deviceId, bool on) {
  auto sw = devices_.Service(deviceId, "out_bin_switch");
  auto th = devices_.Service(deviceId, "thermostat");
  // A device with both services is driven through its switch. Past this check a missing switch
  // means there is a thermostat, which the topic choice below relies on.
  if (!sw && !th) return false;
  print_("user: turns " + Name(deviceId) + (on ? " on" : " off"));
  // Through the hub's own screen: a command on the bus, which the adapter acts on and the collector keeps.
  const std::string payload =
      sw ? standin::RawEnvelope("cmd.binary.set", "out_bin_switch", "bool", on ? "true" : "false", "null", "", "",
                                kUserSource)
         : standin::RawEnvelope("cmd.mode.set", "thermostat", "string", on ? R"("heat")" : R"("off")", "null", "", "",
                                kUserSource);
  devices_.PublishRaw(sw ? sw->commandTopic : th->commandTopic, payload);
  return true;
}

// The switch decides before the thermostat mode. A device that reports neither counts as on, so a
// metered load that cannot be switched draws its full wattage in every round.
bool Hub::isOn(int64_t deviceId) const {
  if (auto on = devices_.Switch(deviceId)) return *on;
  if (auto mode = devices_.Mode(deviceId)) return *mode != "off";
  return true;
}

void Hub::PublishReadings() {
  std::map<int64_t, double> power;
  double total = kBaseLoadW;
  for (const auto& s : devices_.Services()) {
    if ((s.name != "meter_elec" && s.name != "sensor_power") || s.deviceId == mainMeter_) continue;
    auto nominal = nominal_.find(s.deviceId);
    const double w = !isOn(s.deviceId) ? 0 : nominal == nominal_.end() ? kUnknownLoadW : nominal->second;
    power[s.deviceId] = w;
    total += w;
    if (s.name == "sensor_power") devices_.PublishSensorReport(s.deviceId, w);
  }
  if (mainMeter_ != 0) power[mainMeter_] = total;
  // Each call stands for one full meterEvery, whatever time has passed since the last. At 10000 ms
  // that is 0.00278 h, so a 2000 W load adds 2 * 0.00278 = 0.00556 kWh.
  const double hours = static_cast<double>(options_.meterEvery.count()) / 3.6e6;
  std::map<int64_t, double> energy;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : power) {
      // A device with only a sensor_power service has no energy counter.
      if (!devices_.Service(id, "meter_elec")) continue;
      // The new value is copied into energy so that the reports can be published after mu_ is
      // released.
      energy[id] = kwh_[id] += w / 1000 * hours;
    }
  }
  std::string line = "meters: household " + watts(total) + "; on:";
  bool any = false;
  for (const auto& [id, w] : power) {
    if (devices_.Service(id, "meter_elec")) {
      devices_.PublishMeterReport(id, w, "W");
      // Only the published value is rounded to whole Wh; kwh_ keeps the exact sum. A 100 W load
      // adds 0.00028 kWh per 10 s round, and a counter rounded each time would stay at zero for
      // good.
      devices_.PublishMeterReport(id, std::round(energy[id] * 1000) / 1000, "kWh");
    }
    // Only loads that can be switched and draw power are named; the others show up in the
    // household total alone.
    if (id != mainMeter_ && w > 0 && (devices_.Switch(id) || devices_.Mode(id))) {
      auto name = names_.find(id);
      line += (any ? ", " : " ") + (name == names_.end() ? "device " + std::to_string(id) : name->second) + " " +
              watts(w);
      any = true;
    }
  }
  if (!any) line += " nothing switchable";
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // An unchanged line is repeated at most once a minute. The printer runs with mu_ held here, so
  // it must not call a member that locks mu_, such as Notices.
  if (line != lastReadings_ || now - lastReadingsPrinted_ >= 60s) {
    lastReadings_ = line;
    lastReadingsPrinted_ = now;
    print_(line);
  }
}

void Hub::onDevice(standin::Traffic traffic, const standin::DeviceService& s, const std::string& payload) {
  if (traffic != standin::Traffic::kCommand) return;
  auto e = nlohmann::json::parse(payload, nullptr, false);
  if (!e.is_object()) return;
  const std::string type = e.value("type", "");
  const nlohmann::json val = e.value("val", nlohmann::json());
  if (e.value("src", "") == kUserSource) return;  // printed as the user's
  bool off = false;
  if (type == "cmd.binary.set" && val.is_boolean()) {
    off = !val.get<bool>();
    print_("devices: " + Name(s.deviceId) + " switched " + (off ? "off" : "on"));
  } else if (type == "cmd.mode.set" && val.is_string()) {
    off = val.get<std::string>() == "off";
    print_("devices: " + Name(s.deviceId) + " thermostat set to " + val.get<std::string>());
  } else {
    return;  // report requests: too many to show
  }
  std::lock_guard lock(mu_);
  // Only the first switch-off of a session sets the time. With userAfter at 8 s, if load 3 goes
  // off and load 5 a second later, load 3 is turned back on 8 s after its own switch-off and load
  // 5 stays off.
  if (off && sessionOrdered_ && !userActed_ && !userDue_ && options_.userAfter.count() > 0) {
    userDue_ = {Clock::now() + options_.userAfter, s.deviceId};
  }
}

void Hub::onCompany(const standin::WeltoRequest& r) {
  if (!r.endpoint) {
    print_(fmt::format("company: {} {} -> {}", r.method, shorten(r.target, 60), r.status));
    return;
  }
  switch (*r.endpoint) {
    case standin::WeltoEndpoint::kDeviceBound: {
      if (r.status == 200) {
        const std::string name = orderName(r.etag, r.reply);
        // A 204 poll prints nothing, which keeps regular polling out of the output.
        print_(r.delivery == 1 ? "company: " + name + " handed to the app"
                               : fmt::format("company: {} handed to the app again (delivery {} of at most {})", name,
                                             r.delivery, options_.companyQueue.maxDeliveries));
      } else if (r.status != 204) {
        print_(fmt::format("company: order poll -> {}", r.status));
      }
      // A fetch is when the queue sets aside the orders whose last delivery went unanswered.
      const auto aside = company_.DeadLetters();
      std::vector<standin::WeltoOrder> fresh;
      {
        std::lock_guard lock(mu_);
        // setAsideSeen_ is how many entries were printed before: with 2 seen and 3 in the list,
        // only the third is new. This relies on new entries being added at the end.
        if (aside.size() > setAsideSeen_) fresh.assign(aside.begin() + static_cast<std::ptrdiff_t>(setAsideSeen_), aside.end());
        setAsideSeen_ = aside.size();
      }
      // Printed after the lock is released, because orderName takes mu_ itself and the mutex is
      // not recursive.
      for (const auto& o : fresh) {
        print_(fmt::format("company: {} set aside, never acknowledged in {} deliveries", orderName(o.etag, o.body),
                           o.deliveries));
      }
      break;
    }
    case standin::WeltoEndpoint::kDelete:
      print_(r.status == 204 ? "company: the app acknowledged the order"
                             : fmt::format("company: order acknowledgement -> {}", r.status));
      break;
    case standin::WeltoEndpoint::kEvents:
      print_(r.status == 204 ? "company: " + reportSummary(r.body)
                             : fmt::format("company: report refused {}: {}", r.status, shorten(r.body, 60)));
      break;
    case standin::WeltoEndpoint::kRegistry:
      print_(fmt::format("registry: provider list -> {}", r.status));
      break;
  }
}

// Must be called without mu_ held.
std::string Hub::orderName(const std::string& etag, const std::string& body) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = orders_.find(etag); it != orders_.end()) return it->second;
  }
  auto b = nlohmann::json::parse(body, nullptr, false);
  if (b.is_object() && b.contains("CommandName") && b["CommandName"].is_string()) {
    return b["CommandName"].get<std::string>();
  }
  return "order";
}

void Hub::onNotice(const std::string& topic, const std::string& payload) {
  auto e = nlohmann::json::parse(payload, nullptr, false);
  const nlohmann::json val = e.is_object() ? e.value("val", nlohmann::json()) : nlohmann::json();
  // A message that cannot be parsed is still kept, with its payload and an empty text, so it
  // counts for WaitForNotices.
  Notice n{topic, payload, {}};
  if (val.is_object()) {
    n.text = topic == kNotificationTopic ? val.value("MessageContent", std::string())
                                         : val.value("message_en", std::string());
  }
  print_(topic == kNotificationTopic ? "user: notification \"" + n.text + "\"" : "timeline: \"" + n.text + "\"");
  std::lock_guard lock(mu_);
  notices_.push_back(std::move(n));
  cv_.notify_all();
}

std::vector<Notice> Hub::Notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

bool Hub::WaitForNotices(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // Counts all notices since the hub was built, not just those after the call: with one already
  // kept, waiting for 1 returns true at once. To wait for the next one, ask for the present count
  // plus one.
  return cv_.wait_for(lock, deadline, [&] { return notices_.size() >= n; });
}

void Hub::loop(std::stop_token stop) {
  const auto start = Clock::now();
  // The first readings come 2 s after the start, the first order a full orderEvery after it.
  auto nextReading = start + 2s;
  auto nextOrder = start + options_.orderEvery;
  bool nextIsOff = true;
  while (!stop.stop_requested()) {
    std::this_thread::sleep_for(100ms);
    const auto now = Clock::now();
    if (options_.meterEvery.count() > 0 && now >= nextReading) {
      PublishReadings();
      // Counted from now and not from the planned time, so a slow round delays the next one
      // instead of causing several in a row.
      nextReading = now + options_.meterEvery;
    }
    // The check for zero is needed: with orderEvery at 0, nextOrder equals the start time and
    // would be due in every pass.
    if (options_.orderEvery.count() > 0 && now >= nextOrder) {
      Order(nextIsOff ? "PowerOff" : "PowerOn");
      nextIsOff = !nextIsOff;
      nextOrder = now + options_.orderEvery;
    }
    std::optional<int64_t> user;
    {
      std::lock_guard lock(mu_);
      if (userDue_ && now >= userDue_->first) {
        user = userDue_->second;
        userDue_.reset();
        // Set before the command goes out, so a later switch-off in the same session schedules
        // nothing more. The device id is taken out under the lock and the command sent after it is
        // released.
        userActed_ = true;
      }
    }
    if (user) UserSwitches(*user, true);
  }
}

}  // namespace hubsim
