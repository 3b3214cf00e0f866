#include "router/vrel_router.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <vrelkit/float_text.hpp>
#include <vrelkit/heartbeat.hpp>
#include <vrelkit/utils/topic.hpp>
#include <vrelkit/uuid.hpp>

#include "http/https_host.hpp"
#include "router/thread_helpers.hpp"

namespace quelvar::router {
namespace {

// What the inbound loop's bound allows beyond its longest wait: the hub-core requests and the work of
// a handler around it.
constexpr std::chrono::seconds kHandlerMargin{30};

using vrelkit::primevrel::Notify;

// The app's commands and the backend's events: their handlers plug in with Handle.
constexpr const char* kAppCommands[] = {
    "cmd.app.get_manifest",   "cmd.app.get_state",    "cmd.app.factory_reset",
    "cmd.system.reconnect",   "cmd.config.get_extended_report",
    "cmd.log.set_level",      "cmd.ndays.set",        "cmd.trustpercent.get",
    "cmd.trustpercent.set",   "cmd.latitude.get",     "cmd.latitude.set",
    "cmd.longitude.get",      "cmd.longitude.set",    "cmd.installerid.get",
    "cmd.installerid.set",    "cmd.quelvar.activate", "cmd.quelvar.deactivate",
    "cmd.quelvar.dispatch",   "cmd.quelvar.reconnect", "cmd.quelvar.config_full_sync",
    "cmd.quelvar.get_diagnostic_report", "cmd.quelvar.report_configs_to_backend",
    "cmd.config.extended_set",
};

// The configured "flex_devices" entries, without copying the rest of the record.
std::vector<std::string> flexEntries(model::Configs& configs) {
  return configs.Update([](model::ConfigValues& v) { return v.FlexDevices.value_or(std::vector<std::string>{}); });
}

// The one rule for whether a device takes part in sessions and reports: it is chosen in
// "flex_devices", and that alone. A chosen device whose unit is not known yet takes part too: its first
// power report settles the unit.
void applyChoice(dudevazar::FlexDevice& f, const std::vector<int64_t>& chosen) {
  const bool isChosen = std::find(chosen.begin(), chosen.end(), f.DeviceID) != chosen.end();
  f.Enabled = isChosen;
  f.Flexible = isChosen;
}

// The file's forecast settings, where they are usable; otherwise the engine keeps its own (5 days,
// trust 1), since a window of 0 days sends no forecast at all and a trust of 0 offers nothing.
void applyForecastSettings(dudevazar::DudeVazar& engine, const model::ConfigValues& cfg) {
  if (model::UsableNDays(cfg.Ndays)) {
    engine.SetNDays(cfg.Ndays);
  } else {
    spdlog::warn("n_days {} is out of range (at least 1): the forecasts use {} days", cfg.Ndays, engine.GetNDays());
  }
  if (model::UsableTrustPercent(cfg.TrustPercent)) {
    engine.SetTrustPercent(cfg.TrustPercent);
  } else {
    spdlog::warn("trust_percent {} is out of range (above 0, at most 1): the forecasts use {}",
                 vrelkit::FormatGeneral(cfg.TrustPercent), vrelkit::FormatGeneral(engine.GetTrustPercent()));
  }
}

}  // namespace

int64_t FlexEntryDeviceID(std::string_view entry) {
  if (entry.size() <= 5) return 0;
  int64_t id = 0;
  return dudevazar::ParseWholeNumber(entry.substr(5), id) == std::errc() ? id : 0;
}

VrelRouter::VrelRouter(std::shared_ptr<vrelkit::MqttTransport> mqt, model::Lifecycle& lifecycle,
                       std::shared_ptr<model::Configs> configs, RouterOptions options)
    : mqt_(std::move(mqt)), appLifecycle_(lifecycle), configs_(std::move(configs)), options_(std::move(options)) {
  api_ = vrelkit::primevrel::NewApiClient(vrelkit::NewUUID().substr(0, 8), mqt_, false);
  api_->SetRequestTimeout(options_.hubCoreTimeout);

  const model::ConfigValues cfg = configs_->Get();
  dudevazar::Options engineOptions = options_.engine;
  if (options_.welto) engineOptions.welto = options_.welto;
  dudevazar_ = dudevazar::NewDudeVazar(mqt_, cfg.InfluxDBUrl, std::move(engineOptions));
  applyForecastSettings(*dudevazar_, cfg);
  dudevazar_->SetCredentials(cfg.WeltoDeviceID, cfg.Signature);
  dudevazar_->SetAvailability(cfg.AvailableTimes.value_or(std::vector<std::string>{}));
  dudevazar_->SetMaxFlexDuration(cfg.MaxFlexDuration);

  inboundMsgCh_ = std::make_shared<vrelkit::MessageCh>(5);
  actions_ = std::make_shared<vrelkit::Channel<std::function<void()>>>(kMaxPendingActions);
  actionsThread_ = std::jthread([this](std::stop_token stop) { actionsLoop(stop); });

  routes_["meter_elec"]["evt.meter.report"].handler = [this](const vrelkit::Message& m) { onMeterReport(m); };
  routes_["sensor_power"]["evt.sensor.report"].handler = [this](const vrelkit::Message& m) { onSensorReport(m); };
  routes_["out_bin_switch"]["evt.binary.report"].handler = [this](const vrelkit::Message& m) { onBinaryReport(m); };
  routes_["thermostat"]["evt.mode.report"].handler = [this](const vrelkit::Message& m) { onModeReport(m); };
  for (const char* type : kAppCommands) routes_["quelvar"][type];
  auto& app = routes_["quelvar"];
  using V = model::ConfigValues;
  app["cmd.app.get_manifest"].handler = [this](const vrelkit::Message& m) { onGetManifest(m); };
  app["cmd.app.get_state"].handler = [this](const vrelkit::Message& m) { onGetState(m); };
  app["cmd.app.factory_reset"].handler = [this](const vrelkit::Message& m) { onFactoryReset(m); };
  app["cmd.system.reconnect"].handler = [this](const vrelkit::Message& m) { onSystemReconnect(m); };
  app["cmd.config.get_extended_report"].handler = [this](const vrelkit::Message& m) { onGetExtendedReport(m); };
  app["cmd.log.set_level"].handler = [this](const vrelkit::Message& m) { onSetLogLevel(m); };
  app["cmd.ndays.set"].handler = [this](const vrelkit::Message& m) { onSetNDays(m); };
  app["cmd.trustpercent.get"].handler = [this](const vrelkit::Message& m) { onGetTrustPercent(m); };
  app["cmd.trustpercent.set"].handler = [this](const vrelkit::Message& m) { onSetTrustPercent(m); };
  app["cmd.latitude.get"].handler = [this](const vrelkit::Message& m) { onGetText(m, &V::Latitude, "evt.latitude.get"); };
  app["cmd.latitude.set"].handler = [this](const vrelkit::Message& m) {
    onSetText(m, &V::Latitude, "Latitude", "evt.latitude.set");
  };
  app["cmd.longitude.get"].handler = [this](const vrelkit::Message& m) { onGetText(m, &V::Longitude, "evt.longitude.get"); };
  app["cmd.longitude.set"].handler = [this](const vrelkit::Message& m) {
    onSetText(m, &V::Longitude, "Longitude", "evt.longitude.set");
  };
  app["cmd.installerid.get"].handler = [this](const vrelkit::Message& m) {
    onGetText(m, &V::InstallerID, "evt.installerid.get");
  };
  app["cmd.installerid.set"].handler = [this](const vrelkit::Message& m) {
    onSetText(m, &V::InstallerID, "Installer ID", "evt.installerid.set");
  };
  app["cmd.quelvar.activate"].handler = [this](const vrelkit::Message& m) { onActivate(m); };
  app["cmd.quelvar.deactivate"].handler = [this](const vrelkit::Message& m) { onDeactivate(m); };
  app["cmd.quelvar.dispatch"].handler = [this](const vrelkit::Message& m) { onDispatch(m); };
  app["cmd.quelvar.reconnect"].handler = [this](const vrelkit::Message& m) { onReconnect(m); };
  app["cmd.quelvar.config_full_sync"].handler = [this](const vrelkit::Message& m) { onSendConfigs(m, true); };
  app["cmd.quelvar.report_configs_to_backend"].handler = [this](const vrelkit::Message& m) { onSendConfigs(m, false); };
  app["cmd.quelvar.get_diagnostic_report"].handler = [this](const vrelkit::Message& m) { onDiagnosticReport(m); };
  app["cmd.config.extended_set"].handler = [this](const vrelkit::Message& m) { onConfigRequest(m); };
  // The registration answer carries the company credentials: only the backend's own topic may set them.
  auto& registration = routes_["welto-dudevazar"]["evt.dudevazar.device_registration_report"];
  registration.onlyTopic = kBackendTopic;
  registration.handler = [this](const vrelkit::Message& m) { onRegistrationReport(m); };

  auto parsed = http::ParseHttpsHost(options_.registry.url, "QUELVAR_REGISTRY_URL");
  if (parsed.err) {
    registryUrlError_ = parsed.err;
    spdlog::error("{}", registryUrlError_.Text());
  }
  registryBase_ = std::move(parsed.value);
  http::HttpClientOptions registryHttp;
  registryHttp.timeout = options_.registry.timeout;
  registryHttp.connectTimeout = options_.registry.connectTimeout;
  registryHttp.maxBody = options_.registry.maxBody;
  registryHttp.caFile = options_.registry.caFile;
  registryHttp.idleHandles = 1;
  registryHttp_ = std::make_unique<http::HttpClient>(registryHttp);

  mqt_->RegisterChannel(kInboundChannel, inboundMsgCh_);
}

std::unique_ptr<VrelRouter> NewVrelRouter(std::shared_ptr<vrelkit::MqttTransport> mqt, model::Lifecycle& lifecycle,
                                          std::shared_ptr<model::Configs> configs, RouterOptions options) {
  return std::make_unique<VrelRouter>(std::move(mqt), lifecycle, std::move(configs), std::move(options));
}

VrelRouter::~VrelRouter() {
  stop_.request_stop();
  {
    // A Start waiting on another thread sees the stop and returns; its threads are joined below.
    std::unique_lock lock(startMu_);
    startDone_.wait(lock, [&] { return !inStart_; });
  }
  // Unregistering waits for a delivery in progress, which the inbound thread (still reading) lets end.
  mqt_->UnregisterChannel(kInboundChannel);
  inboundMsgCh_->Close();
  inboundThread_.request_stop();
  notifyThread_.request_stop();
  if (inboundThread_.joinable()) inboundThread_.join();
  if (notifyThread_.joinable()) notifyThread_.join();
  // A configuration request still waiting for the backend ends at once.
  configTask_.request_stop();
  if (configTask_.joinable()) configTask_.join();
  // Actions still waiting are dropped.
  actions_->Close();
  actionsThread_.request_stop();
  if (actionsThread_.joinable()) actionsThread_.join();
  api_.reset();  // stops the hub-core notify router
}

void VrelRouter::Stop() { stop_.request_stop(); }

void VrelRouter::Start() {
  {
    std::lock_guard lock(startMu_);
    if (started_ || stop_.stop_requested()) return;
    started_ = true;
    inStart_ = true;
  }
  struct Done {
    VrelRouter* r;
    ~Done() {
      // Told under the lock: once it is released, a waiting destructor may go on and free the router.
      std::lock_guard lock(r->startMu_);
      r->inStart_ = false;
      r->startDone_.notify_all();
    }
  } done{this};

  // Errors are the transport's to log; it subscribes again after every reconnection.
  (void)mqt_->Subscribe(kAppTopic);
  (void)mqt_->Subscribe(kBackendTopic);
  inboundThread_ = std::jthread([this](std::stop_token stop) { inboundLoop(stop); });

  // A session the process was in when it stopped goes on (or, past its limit, ends now) before the
  // wait for the hub core, which may be long: its journal knows the devices to switch back on.
  dudevazar_->ResumeSession();
  if (!waitUntilDevicesAreReady(stop_.get_token())) return;

  api_->RegisterListener(vrelkit::NewUUID().substr(0, 8), [this](const Notify& n) { onNotify(n); });
  api_->StartNotifyRouter();
  ResetEnableStates();
  // A session whose journal could not be read ends by the devices' history, which needs the devices.
  dudevazar_->RestoreLostSession();
  notifyThread_ = std::jthread([this](std::stop_token stop) { notifyLoop(stop); });
}

bool VrelRouter::tryDevices() {
  auto [devices, err] = api_->GetDevices(false);
  if (err) {
    spdlog::error("{}", err.Text());
    appLifecycle_.SetAppState("STARTUP_ERROR", model::EventParams{{"error", "Devices not found."}});
    return false;
  }
  if (auto setErr = dudevazar_->SetRequiredFlexibleDevices(devices)) {
    spdlog::error("{}", setErr.Text());
    appLifecycle_.SetAppState("STARTUP_ERROR", model::EventParams{{"error", "Han Meter not found."}});
    return false;
  }
  return true;
}

bool VrelRouter::waitUntilDevicesAreReady(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (tryDevices()) return true;
    spdlog::debug("sleeping for 5 minutes to check again");
    if (waitOrStop(options_.startupRetry, stop)) return false;
  }
  return false;
}

void VrelRouter::inboundLoop(std::stop_token stop) {
  // Its longest handler is the registry's download (connect and transfer time-outs together).
  auto beat = vrelkit::Heartbeats::Global().Register(
      "router inbound loop", kHandlerMargin + options_.registry.connectTimeout + options_.registry.timeout);
  for (;;) {
    beat.Idle();
    auto msg = inboundMsgCh_->Receive(stop);
    if (!msg) return;
    beat();
    catchAll("Router inbound loop", [&] { routeVrelMessage(**msg); });
  }
}

void VrelRouter::actionsLoop(std::stop_token stop) {
  while (auto action = actions_->Receive(stop)) {
    if (stop.stop_requested()) return;
    catchAll("Router actions loop", [&] { (*action)(); });
  }
}

void VrelRouter::notifyLoop(std::stop_token stop) {
  while (auto cmd = takeDeviceChange(stop)) {
    bool reloaded = false;
    catchAll("Router notification loop", [&] { reloaded = reloadAfterDeviceChange(*cmd, stop); });
    if (!reloaded) markAgainLater(*cmd, stop);
  }
}

void VrelRouter::markAgainLater(const std::string& cmd, std::stop_token stop) {
  std::unique_lock lock(deviceChangeMu_);
  if (stop.stop_requested()) return;
  spdlog::info("Asking the hub core for the devices again in {} s",
               std::chrono::duration_cast<std::chrono::seconds>(options_.deviceReloadRetry).count());
  deviceChanged_.wait_for(lock, stop, options_.deviceReloadRetry, [&] { return deviceChange_.has_value(); });
  if (!deviceChange_) deviceChange_ = cmd;
}

void VrelRouter::onNotify(const Notify& n) {
  if (n.Component != "device" || (n.Cmd != "add" && n.Cmd != "delete")) return;
  {
    std::lock_guard lock(deviceChangeMu_);
    deviceChange_ = n.Cmd;
  }
  deviceChanged_.notify_one();
}

std::optional<std::string> VrelRouter::takeDeviceChange(std::stop_token stop) {
  std::unique_lock lock(deviceChangeMu_);
  deviceChanged_.wait(lock, stop, [&] { return deviceChange_.has_value(); });
  if (stop.stop_requested()) return std::nullopt;
  // Taken before the hub core is asked: a change reported from now on marks the list again, and the
  // answer to come may or may not hold it.
  return std::exchange(deviceChange_, std::nullopt);
}

bool VrelRouter::reloadAfterDeviceChange(const std::string& cmd, std::stop_token stop) {
  auto [devices, err] = api_->GetDevices(false);
  if (stop.stop_requested()) return true;
  if (err) {
    spdlog::error("{} device message received, could not update devices list", cmd);
    return false;
  }
  if (auto setErr = dudevazar_->SetRequiredFlexibleDevices(devices)) {
    spdlog::error("setting required flex devices: {}", setErr.Text());
  }
  ResetEnableStates();
  return true;
}

void VrelRouter::reloadDevicesAndSetFlexible() {
  auto [devices, err] = api_->GetDevices(false);
  if (err) {
    spdlog::error("error getting devices when loading manifest: {}", err.Text());
    return;
  }
  if (auto setErr = dudevazar_->SetRequiredFlexibleDevices(devices)) {
    spdlog::error("error setting flexible devices: {}", setErr.Text());
  }
}

void VrelRouter::ResetEnableStates() {
  std::vector<int64_t> chosen;
  for (const auto& e : flexEntries(*configs_)) chosen.push_back(FlexEntryDeviceID(e));
  const bool inSession = dudevazar_->Session().Running();
  dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) {
    if (!d.Flexdevices) return;
    for (const auto& f : *d.Flexdevices) {
      const bool wasEnabled = f->Enabled;
      applyChoice(*f, chosen);
      if (wasEnabled && !f->Enabled) spdlog::debug("Disabling Device ID: {}", f->DeviceID);
      if (!wasEnabled && f->Enabled) {
        spdlog::debug("Enabling Device ID: {}", f->DeviceID);
        if (inSession) spdlog::warn("Device is disabled during flexibility");
      }
    }
  });
  spdlog::info("{}", dudevazar_->PrettyPrint());
}

namespace {
struct DeviceTopics {
  std::vector<std::pair<std::string, std::string>> devices;  // switch, power
  std::optional<std::string> hanMeter;
};

DeviceTopics topicsOf(const dudevazar::DeviceData& d) {
  DeviceTopics t;
  if (d.Flexdevices) {
    for (const auto& f : *d.Flexdevices) t.devices.emplace_back(f->SwitchAddress, f->SensorPowerAddress);
  }
  if (d.MainHanMeter) t.hanMeter = d.MainHanMeter->Address;
  return t;
}

void subscribe(vrelkit::MqttTransport& mqt, const std::string& topic) {
  spdlog::debug("{}", topic);
  if (auto err = mqt.Subscribe(topic)) spdlog::error("subscribing to a topic: {}", err.Text());
}
}  // namespace

void VrelRouter::MakeSubscriptions() {
  const std::vector<std::string> entries = flexEntries(*configs_);
  // Flags under the lock; the subscriptions, which wait for the broker, after it.
  DeviceTopics topics = dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) {
    std::vector<int64_t> chosen;
    for (const auto& entry : entries) {
      chosen.push_back(FlexEntryDeviceID(entry));
      spdlog::info(" --- Enabling Device ID {}", chosen.back());
    }
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) applyChoice(*f, chosen);
    }
    return topicsOf(d);
  });
  for (const auto& [switchTopic, powerTopic] : topics.devices) {
    spdlog::debug("{}", switchTopic);
    spdlog::debug("{}", powerTopic);
    if (auto err = mqt_->Subscribe(switchTopic)) spdlog::error("subscribing to a topic: {}", err.Text());
    if (auto err = mqt_->Subscribe(powerTopic)) spdlog::error("subscribing to a topic: {}", err.Text());
  }
  if (topics.hanMeter) subscribe(*mqt_, *topics.hanMeter);
}

void VrelRouter::Unsubscribe() {
  DeviceTopics topics = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) { return topicsOf(d); });
  for (const auto& [switchTopic, powerTopic] : topics.devices) {
    spdlog::debug("{}", switchTopic);
    spdlog::debug("{}", powerTopic);
    (void)mqt_->Unsubscribe(switchTopic);
    (void)mqt_->Unsubscribe(powerTopic);
  }
  if (topics.hanMeter) {
    spdlog::debug("{}", *topics.hanMeter);
    (void)mqt_->Unsubscribe(*topics.hanMeter);
  }
}

void VrelRouter::Handle(const std::string& serv, const std::string& type, Handler handler) {
  std::unique_lock lock(routesMu_);
  routes_[serv][type].handler = std::move(handler);
}

void VrelRouter::routeVrelMessage(const vrelkit::Message& msg) {
  if (!msg.Payload) return;
  const vrelkit::VrelMessage& env = *msg.Payload;
  Route route;
  {
    std::shared_lock lock(routesMu_);
    auto serv = routes_.find(env.Service);
    if (serv == routes_.end()) return;
    auto type = serv->second.find(env.Type);
    if (type == serv->second.end()) return;
    route = type->second;
  }
  if (!route.onlyTopic.empty() && msg.Topic != route.onlyTopic) {
    spdlog::warn("Ignored {} from {} on the topic {}: it is accepted only on {}", env.Type, env.Service, msg.Topic,
                 route.onlyTopic);
    return;
  }
  if (route.handler) route.handler(msg);
}

bool VrelRouter::saveConfig(const std::function<void(model::ConfigValues&)>& change) {
  if (auto err = configs_->UpdateAndSave(change)) {
    spdlog::error("{} : {}", kSaveFailed, err.Text());
    return false;
  }
  return true;
}

void VrelRouter::reply(const vrelkit::VrelMessage& request, const vrelkit::VrelMessage& response) {
  // A response topic the broker would refuse costs the connection, and everything that was to follow
  // on it. Such a reply is dropped, not sent to the event topic instead: it would answer nobody there.
  if (!request.ResponseToTopic.empty()) {
    if (auto bad = vrelkit::utils::CheckResponseTopic(request.ResponseToTopic)) {
      spdlog::error("Reply {} dropped: {}", response.Type, bad.Text());
      return;
    }
  }
  if (!mqt_->RespondToRequest(request, response)) return;
  vrelkit::Address own{.MsgType = "evt", .ResourceType = "app", .ResourceName = "quelvar", .ResourceAddress = "1"};
  (void)mqt_->Publish(own, response);
}

}  // namespace quelvar::router
