/*
 * Plays a site's switches, thermostats, meters and power sensors over MQTT. The constructor turns
 * the site JSON into a fixed service list, an index by command topic and one state per played
 * device; Start then connects. A command runs from onMessage through act, which updates the state
 * and builds the answer, to publish; SetSwitch, SetMode and the meter and sensor reports change
 * the state and call publish themselves. mu_ guards states, recorded commands, the silent flag and
 * the listener, and is released before publish, which locks it again.
 */
#include "device_standin.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "program.hpp"

namespace standin {

namespace {

constexpr const char* kSwitch = "out_bin_switch";
constexpr const char* kThermostat = "thermostat";
constexpr const char* kMeter = "meter_elec";
constexpr const char* kSensor = "sensor_power";

bool isPlayed(const std::string& name) {
  return name == kSwitch || name == kThermostat || name == kMeter || name == kSensor;
}

// The adapter that owns a service: the "rn:" component of its topic; adapters sign their reports with it.
std::string adapterOf(const std::string& topic) {
  // The slash is part of the search, so only a component that begins with "rn:" matches, not one
  // that merely contains it.
  auto at = topic.find("/rn:");
  if (at == std::string::npos) return "";
  at += 4;
  // For "pt:j1/mt:evt/rt:dev/rn:zw/ad:1" this yields "zw". If the component is the last one, find
  // returns npos and substr runs to the end of the topic.
  return topic.substr(at, topic.find('/', at) - at);
}

// The result carries its own quotes and escapes, so it can be spliced into an envelope as raw
// JSON.
std::string text(const std::string& s) { return nlohmann::json(s).dump(); }

// Shortest round-trip digits, as the hub writes floats; only finite values reach here.
std::string number(double v) { return fmt::format("{}", v); }

std::string unitProps(const std::string& unit) { return "{\"unit\":" + text(unit) + "}"; }

// On unless "power" is a text other than "on": the app's discovery reads the same parameter that way.
bool initiallyOn(const nlohmann::json& param) {
  // A boolean false is not a text, so {"power": false} starts on, while {"power": "standby"}
  // starts off.
  if (!param.is_object() || !param.contains("power") || !param["power"].is_string()) return true;
  return param["power"].get<std::string>() == "on";
}

// Integers and fractions both count; a text such as "1500" gives 0.
double wattage(const nlohmann::json& param) {
  if (!param.is_object() || !param.contains("wattage") || !param["wattage"].is_number()) return 0;
  return param["wattage"].get<double>();
}

}  // namespace

DeviceStandin::DeviceStandin(std::string brokerUri, const nlohmann::json& site, std::string clientId)
    : brokerUri_(std::move(brokerUri)) {
  nlohmann::json devices = site.is_object() ? site.value("device", nlohmann::json()) : nlohmann::json();
  if (!devices.is_array()) devices = nlohmann::json::array();
  for (const auto& d : devices) {
    // The id must be a JSON integer: 2 is taken, 2.0 and "2" are skipped.
    if (!d.is_object() || !d.contains("id") || !d["id"].is_number_integer()) continue;
    const auto id = d["id"].get<int64_t>();
    const auto services = d.value("services", nlohmann::json::object());
    if (!services.is_object()) continue;
    std::string alias;
    const auto client = d.value("client", nlohmann::json::object());
    if (client.is_object() && client.contains("name") && client["name"].is_string()) {
      alias = client["name"].get<std::string>();
    }
    bool played = false;
    for (const auto& [name, s] : services.items()) {
      if (!isPlayed(name) || !s.is_object() || !s.contains("addr") || !s["addr"].is_string()) continue;
      const auto addr = s["addr"].get<std::string>();
      // A wildcard would subscribe to other devices' commands.
      if (addr.empty() || addr.find_first_of("+#") != std::string::npos) continue;
      DeviceService svc{id, alias, name, "pt:j1/mt:cmd" + addr, "pt:j1/mt:evt" + addr};
      if (byCommandTopic_.contains(svc.commandTopic)) continue;
      // Stored before the push, while size() is still the position the service is about to take.
      byCommandTopic_.emplace(svc.commandTopic, services_.size());
      services_.push_back(std::move(svc));
      played = true;
    }
    // Gives every device that has an entry in services_ a state, and no other device. Switch and
    // Mode rely on this when they call at() after find(). If an id occurs twice in the site, the
    // first state stays.
    if (played && !states_.contains(id)) {
      const auto param = d.value("param", nlohmann::json::object());
      State st;
      st.on = initiallyOn(param);
      st.mode = st.on ? "heat" : "off";
      // With "wattage" 1500 and "power" "off" a device starts at 0 W; with "power" "on", at 1500
      // W.
      st.watts = st.on ? wattage(param) : 0;
      states_.emplace(id, st);
    }
  }
  std::vector<std::string> commandTopics;
  for (const auto& [topic, i] : byCommandTopic_) commandTopics.push_back(topic);
  // The callback reads services_ and byCommandTopic_ without a lock, so the client is created only
  // after both are complete.
  client_ = std::make_unique<BusClient>(brokerUri_, clientId, std::move(commandTopics),
                                        [this](const std::string& topic, const std::string& payload) {
                                          onMessage(topic, payload);
                                        });
}

DeviceStandin::~DeviceStandin() { Stop(); }

std::string DeviceStandin::Start() {
  return client_->Start();
}

void DeviceStandin::Stop() {
  if (client_) client_->Stop();
}

// A call that has already copied the old listener may still run it after this returns.
void DeviceStandin::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void DeviceStandin::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

const DeviceService* DeviceStandin::find(int64_t deviceId, const std::string& name) const {
  auto it = std::find_if(services_.begin(), services_.end(),
                         [&](const DeviceService& s) { return s.deviceId == deviceId && s.name == name; });
  return it == services_.end() ? nullptr : &*it;
}

std::optional<DeviceService> DeviceStandin::Service(int64_t deviceId, const std::string& name) const {
  const auto* s = find(deviceId, name);
  return s ? std::optional<DeviceService>(*s) : std::nullopt;
}

bool DeviceStandin::SetSwitch(int64_t deviceId, bool on) {
  const auto* s = find(deviceId, kSwitch);
  if (!s) return false;
  {
    // The state changes before the report goes out, so a peer that answers the report with a
    // get_report reads the new value. The block ends the lock before publish, which would
    // otherwise deadlock on mu_.
    std::lock_guard lock(mu_);
    states_[deviceId].on = on;
  }
  publish({s, RawEnvelope("evt.binary.report", kSwitch, "bool", on ? "true" : "false", "null", "", "",
                          adapterOf(s->eventTopic))});
  return true;
}

bool DeviceStandin::SetMode(int64_t deviceId, const std::string& mode) {
  const auto* s = find(deviceId, kThermostat);
  if (!s) return false;
  {
    std::lock_guard lock(mu_);
    states_[deviceId].mode = mode;
  }
  // The mode is not checked against a list of known ones; text() makes whatever was given a valid
  // JSON string.
  publish({s, RawEnvelope("evt.mode.report", kThermostat, "string", text(mode), "null", "", "",
                          adapterOf(s->eventTopic))});
  return true;
}

std::optional<bool> DeviceStandin::Switch(int64_t deviceId) const {
  // State holds the fields of all four kinds of service, so without this check a device that has
  // only a meter would report a switch position.
  if (!find(deviceId, kSwitch)) return std::nullopt;
  std::lock_guard lock(mu_);
  return states_.at(deviceId).on;
}

std::optional<std::string> DeviceStandin::Mode(int64_t deviceId) const {
  if (!find(deviceId, kThermostat)) return std::nullopt;
  std::lock_guard lock(mu_);
  return states_.at(deviceId).mode;
}

bool DeviceStandin::SetPower(int64_t deviceId, double watts) {
  std::lock_guard lock(mu_);
  // Any played device will do, whichever services it has. The id is looked up with find because
  // operator[] would create a state for an unknown device.
  auto it = states_.find(deviceId);
  if (it == states_.end() || !std::isfinite(watts)) return false;
  it->second.watts = watts;
  return true;
}

bool DeviceStandin::SetEnergy(int64_t deviceId, double kwh) {
  std::lock_guard lock(mu_);
  auto it = states_.find(deviceId);
  if (it == states_.end() || !std::isfinite(kwh)) return false;
  it->second.kwh = kwh;
  return true;
}

bool DeviceStandin::PublishMeterReport(int64_t deviceId, double value, const std::string& unit) {
  const auto* s = find(deviceId, kMeter);
  if (!s || !std::isfinite(value)) return false;
  {
    std::lock_guard lock(mu_);
    auto& st = states_[deviceId];
    // Power is kept in watts whatever the unit: 1.8 "kW" is stored as 1800, and a later get_report
    // answers 1800 for "W" and 1.8 for "kW". A value in another unit is published but not kept.
    if (unit == "W") st.watts = value;
    if (unit == "kW") st.watts = value * 1000;
    if (unit == "kWh") st.kwh = value;
  }
  publish({s, RawEnvelope("evt.meter.report", kMeter, "float", number(value), unitProps(unit), "", "",
                          adapterOf(s->eventTopic))});
  return true;
}

bool DeviceStandin::PublishSensorReport(int64_t deviceId, double watts) {
  const auto* s = find(deviceId, kSensor);
  if (!s || !std::isfinite(watts)) return false;
  {
    std::lock_guard lock(mu_);
    // Meter and sensor share this field: after a sensor report of 250, the device's meter answers
    // 250 for "W" and 0.25 for "kW".
    states_[deviceId].watts = watts;
  }
  publish({s, RawEnvelope("evt.sensor.report", kSensor, "float", number(watts), unitProps("W"), "", "",
                          adapterOf(s->eventTopic))});
  return true;
}

// Changes no state and does not call the listener; publish adds that call for reports.
void DeviceStandin::PublishRaw(const std::string& topic, const std::string& payload) {
  // Not connected: the peer sees a silent device, which is what a test of that case wants.
  (void)client_->Publish(topic, payload, std::chrono::milliseconds(0));
}

std::vector<ReceivedCommand> DeviceStandin::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

bool DeviceStandin::WaitForCommands(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // n counts from construction, as commands_ is never cleared: after three commands, wait for the
  // next one with n = 4. Returns at once when enough are already there.
  return cv_.wait_for(lock, deadline, [&] { return commands_.size() >= n; });
}

void DeviceStandin::publish(const Report& report) {
  PublishRaw(report.service->eventTopic, report.payload);
  Listener listener;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called outside it, so a listener may itself call Switch or
    // Commands.
    listener = listener_;
  }
  if (listener) listener(Traffic::kReport, *report.service, report.payload);
}

// Runs on the MQTT library's thread; publishing from here does not wait.
void DeviceStandin::onMessage(const std::string& topic, const std::string& payload) {
  auto it = byCommandTopic_.find(topic);
  if (it == byCommandTopic_.end()) return;  // only command topics are subscribed
  const DeviceService& service = services_[it->second];
  // Without exceptions, a payload that is not JSON parses to a discarded value; it is still
  // recorded, and act turns it away because it is not an object.
  ReceivedCommand cmd{topic, payload, nlohmann::json::parse(payload, nullptr, false)};
  std::optional<Report> report;
  Listener listener;
  {
    std::lock_guard lock(mu_);
    // Recorded as a copy, because cmd is used again after the lock is released, when another
    // command's push could move the elements of commands_.
    commands_.push_back(cmd);
    cv_.notify_all();
    // Runs under the same lock as the recording, so a test that returns from WaitForCommands
    // already sees the new state. The report may not have been published yet.
    if (!silent_) report = act(service, cmd.envelope);
    listener = listener_;
  }
  // The listener hears of the command before publish tells it of the answer, which keeps the two
  // in order.
  if (listener) listener(Traffic::kCommand, service, cmd.payload);
  if (report) publish(*report);
}

std::optional<DeviceStandin::Report> DeviceStandin::act(const DeviceService& service, const nlohmann::json& command) {
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string()) return std::nullopt;
  const auto type = command["type"].get<std::string>();
  // A missing "val" becomes null, which fails each type check below.
  const auto val = command.value("val", nlohmann::json());
  const auto corid = command.contains("uid") && command["uid"].is_string() ? command["uid"].get<std::string>() : "";
  const auto src = adapterOf(service.eventTopic);
  auto& st = states_[service.deviceId];
  auto report = [&](const char* evt, const char* valType, const std::string& rawVal, const std::string& props) {
    return Report{&service, RawEnvelope(evt, service.name, valType, rawVal, props, corid, "", src)};
  };

  if (service.name == kSwitch) {
    // A set with a value of the wrong type falls through to the second test and fails there too:
    // "cmd.binary.set" with "val" "on" changes nothing and gets no answer.
    if (type == "cmd.binary.set" && val.is_boolean()) st.on = val.get<bool>();
    else if (type != "cmd.binary.get_report") return std::nullopt;
    return report("evt.binary.report", "bool", st.on ? "true" : "false", "null");
  }
  if (service.name == kThermostat) {
    if (type == "cmd.mode.set" && val.is_string()) st.mode = val.get<std::string>();
    else if (type != "cmd.mode.get_report") return std::nullopt;
    return report("evt.mode.report", "string", text(st.mode), "null");
  }
  if (service.name == kMeter && type == "cmd.meter.get_report" && val.is_string()) {
    const auto unit = val.get<std::string>();
    double v = 0;
    if (unit == "W") v = st.watts;
    else if (unit == "kW") v = st.watts / 1000;
    else if (unit == "kWh") v = st.kwh;
    else return std::nullopt;
    return report("evt.meter.report", "float", number(v), unitProps(unit));
  }
  // "val" is not looked at here: the answer is in watts whatever the request holds.
  if (service.name == kSensor && type == "cmd.sensor.get_report") {
    return report("evt.sensor.report", "float", number(st.watts), unitProps("W"));
  }
  return std::nullopt;
}

}  // namespace standin
