// VrelRouter: the app's hub side.
//
// It owns the hub-core client and the flexibility engine, receives every bus message the transport gets
// (channel "ch1", capacity 5, no filter) and routes each one by its envelope's "serv" and "type" through
// a dispatch table: the device reports to the device-event handlers, the app's commands and the
// backend's events to the handlers that plug into the table with `Handle`. Pairs without an entry, or
// whose entry has no handler yet, are dropped silently. It also follows the hub core's change
// notifications so that an added or deleted device updates the engine's device list.
//
//   auto router = router::NewVrelRouter(transport, lifecycle, configs);
//   router->Handle("quelvar", "cmd.app.get_state", [&](const vrelkit::Message& m) { ... router->reply(...); });
//   router->Start();             // blocks until the hub core gave devices with a main meter
//   router->MakeSubscriptions(); // on "RUNNING" + "CONFIGURED"
//   router->Unsubscribe();       // on "NOT_CONFIGURED"
//
// Threads. `Start` starts the inbound thread (one message at a time, in arrival order: a handler that
// blocks holds up every later message) before it waits for the devices, so commands are answered
// during that wait; after the wait it starts the notification thread, which reloads the device list
// when the hub core reports a device added or deleted. The hub-core client's notify thread only marks
// the list as changed (it never waits and nothing is refused, however fast the changes come); the
// notification thread takes the mark before it asks the hub core, so one reload serves every change
// that came before it began, and a change that comes during a reload brings exactly one more. A reload
// the hub core does not answer is not the end of its change: the list is asked for again every
// `deviceReloadRetry` (at once on a newer change) until it comes, so a device added while the core was
// silent still arrives. What a
// switch or thermostat report sets off outside the process (the company's switch-state report and the
// user's notification) runs on a third thread, the actions thread, in arrival order, so the inbound
// thread never waits on the company; the guard's "off" goes out on the inbound thread at once. Every
// thread catches every failure at its top, logs it ("... CRASHED with error :") and goes on. A
// configuration request ("cmd.config.extended_set") runs on a thread of its own, one at a time, because
// it waits up to 45 s for the backend's answer, which the inbound thread must be free to take. The
// destructor stops and joins them (and a `Start` still waiting on another thread returns early; a
// reload whose hub-core answer comes after the stop goes no further); routers are made once per
// process, but tests make and destroy many.
//
// Device data is touched only through the engine's `WithDeviceData`; nothing is published, requested
// or reported while it is held (each operation computes under the lock and acts after it).
//
// Thread-safety: every public operation may be called from any thread. `Handle` is meant for set-up,
// before `Start`, but is safe at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <vrelkit/message.hpp>
#include <vrelkit/mqtt_transport.hpp>
#include <vrelkit/primevrel/api_client.hpp>
#include <vrelkit/primevrel/notify.hpp>

#include "dudevazar/dudevazar.hpp"
#include "http/http_client.hpp"
#include "model/configs.hpp"
#include "model/lifecycle.hpp"
#include "model/manifest.hpp"
#include "router/backend.hpp"

namespace quelvar::router {

// The app's command and event topic (any message type), and the backend's event topic; both are
// subscribed by Start and never unsubscribed.
inline constexpr const char* kAppTopic = "pt:j1/+/rt:app/rn:quelvar/ad:1";
inline constexpr const char* kBackendTopic = "pt:j1/mt:evt/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar";
// Where replies go when the request names no response topic.
inline constexpr const char* kAppEventTopic = "pt:j1/mt:evt/rt:app/rn:quelvar/ad:1";
// The error text of a command whose change could not be saved; the log line adds the reason after " : ".
inline constexpr const char* kSaveFailed = "Can't save config file";
// The transport channel that carries everything to the router.
inline constexpr const char* kInboundChannel = "ch1";
// How many device-report actions (switch-state report, guard) may wait for the actions thread.
inline constexpr std::size_t kMaxPendingActions = 10000;

using Handler = std::function<void(const vrelkit::Message&)>;

// The app store's registry of energy providers: host and the file's path.
inline constexpr std::string_view kRegistryDefaultUrl = "https://registry.keldra.app";
inline constexpr std::string_view kRegistryPath = "/registry/energy-providers.json";

// Where and how the provider registry is fetched. Every download is bounded, so a registry that never
// answers cannot hold the inbound thread for long.
struct RegistryOptions {
  std::string url{kRegistryDefaultUrl};  // https://host[:port]
  std::string caFile;                    // trusted beside the system's store; empty: none
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // the whole download
  std::size_t maxBody = 1u << 20;                               // a longer file is cut, so it fails to decode
};

// QUELVAR_REGISTRY_URL and QUELVAR_CA_FILE; an unset or empty variable keeps the default.
RegistryOptions RegistryOptionsFromEnv();

// The registry file as the screen's provider list: an array of {"providerName","providerId"} becomes
// one {"val": id, "label": {"en": name, "no": name}} per entry, in order. Other members are ignored,
// a null entry or member reads as empty texts; anything else is refused with the reason.
vrelkit::Result<nlohmann::json> DecodeProviders(std::string_view body);

// What tests change; the defaults are the hub's.
struct RouterOptions {
  std::shared_ptr<dudevazar::weltoClient> welto;  // the flexibility company's client; null: none
  dudevazar::Options engine;                      // `welto` above replaces engine.welto when set
  std::chrono::milliseconds startupRetry{std::chrono::minutes(5)};  // pause between device look-ups at start
  std::chrono::milliseconds hubCoreTimeout{std::chrono::seconds(5)};  // per hub-core request
  // Pause before a device change whose reload the hub core did not answer is reloaded again.
  std::chrono::milliseconds deviceReloadRetry{std::chrono::seconds(30)};
  // The configuration request's wait for the backend's answer: up to `configChecks` checks, each after
  // a pause of `configCheckInterval`.
  std::chrono::milliseconds configCheckInterval{std::chrono::seconds(3)};
  int configChecks = 15;
  // Tests only: called on the configuration thread after each pause of that wait, before its check,
  // with the check's number (1 for the first).
  std::function<void(int)> onConfigCheck;
  // Tests only: called on the inbound thread before a configuration request's thread starts; what it
  // throws stands for a thread that cannot be started.
  std::function<void()> onConfigTaskStart;
  RegistryOptions registry = RegistryOptionsFromEnv();
};

class VrelRouter {
 public:
  // Prefer NewVrelRouter. Creates the hub-core client and the engine (handing it the configuration's
  // days, credentials, trust factor and hours) and registers channel "ch1" with the transport.
  VrelRouter(std::shared_ptr<vrelkit::MqttTransport> mqt, model::Lifecycle& lifecycle,
             std::shared_ptr<model::Configs> configs, RouterOptions options);
  ~VrelRouter();
  VrelRouter(const VrelRouter&) = delete;
  VrelRouter& operator=(const VrelRouter&) = delete;

  // Subscribes to the app and backend topics, starts the inbound thread, resumes (or ends) a session
  // left in the journal, then retries the device look-up every `startupRetry` ("STARTUP_ERROR"
  // meanwhile) until the hub core answered and a main meter was found; then recomputes the enable
  // flags, ends the session of an unreadable journal and starts the notification routing. Call once.
  // Returns early, without the notification routing, when the router is being destroyed.
  void Start();
  // Ends a Start that waits for the devices (it returns without the notification routing) and makes a
  // later Start return at once: for the process's stop. The threads go with the router.
  void Stop();

  // Sets Enabled and Flexible as ResetEnableStates does (a chosen device whose unit is not known yet
  // included), then subscribes to every device's switch and power topics and to the main meter's topic
  // (errors logged, the rest still tried).
  void MakeSubscriptions();
  // Unsubscribes from the topics of MakeSubscriptions, as the device list stands now.
  void Unsubscribe();
  // Sets Enabled and Flexible of every device to whether "flex_devices" names it; logs the table.
  void ResetEnableStates();
  // Fetches the device list from the hub core and runs discovery on it; errors are logged.
  void reloadDevicesAndSetFlexible();

  // Adds or replaces the handler of one ("serv", "type") pair.
  void Handle(const std::string& serv, const std::string& type, Handler handler);
  // Routes one message through the dispatch table (what the inbound thread does with each message).
  void routeVrelMessage(const vrelkit::Message& msg);
  // Sends a reply to the request's "resp_to"; when that fails (no "resp_to", not connected), publishes
  // it on the app's event topic instead, ignoring the result. A "resp_to" that the broker would refuse
  // (vrelkit::utils::CheckResponseTopic) drops the reply with the error line "Reply <type> dropped:
  // <reason>".
  void reply(const vrelkit::VrelMessage& request, const vrelkit::VrelMessage& response);

  // Registers the installation with the backend ("cmd.dudevazar.register_device"), or updates it
  // ("cmd.dudevazar.update_device") once the configuration holds both credentials. Does not wait for
  // the answer, which comes as a registration report. Fails, sending nothing, when "lat" or "lon" is
  // not a number; otherwise returns what the publication returned (not connected, for one).
  vrelkit::Error SendBackendInfo();
  // Sends the whole configuration with the shared key ("cmd.dudevazar.config_full_sync"); without both
  // credentials sends nothing and succeeds. Fails as SendBackendInfo does.
  vrelkit::Error SendBackendConfigFullSync();
  // Logs "Republishing manifest" and publishes the manifest (null when it cannot be built) as
  // "evt.app.manifest_report" on the app's event topic, unasked; a publish error is not reported.
  void RepublishManifest();

  // The app screen's manifest: the template <work dir>/defaults/app-manifest.json filled in with the
  // states, the configuration (credentials emptied), the choice lists, the hint text of the
  // "settings" block and the hidden flags of the blocks and buttons. Refreshes the device list first
  // (errors logged, not returned). No manifest and the error "Failed to load manifest file .Error :
  // ..." when the template cannot be loaded; neither a manifest nor an error when filling it failed
  // (logged as "!!!!!!!!!!! GetManifest crashed with panic!!!!!!!!!!!!!!! Error :...").
  vrelkit::Result<std::optional<model::Manifest>> GetManifest();
  // The choice lists of "select": each entry {"label":{"en":…,"no":…},"val":…}. The flexible devices
  // without issues ("flex_<id>", their alias), null when there are none; the 24 hours ("0" … "23",
  // "0:00 - 1:00" … "23:00 - 0:00"); the registry's providers ("providerId", "providerName"), null when
  // the download or its decoding failed (logged "Cannot get providers" / "Cannot parse providers").
  nlohmann::json getFlexibleDeviceCheckboxes();
  static nlohmann::json getAvailableTimeCheckboxes();
  nlohmann::json getProviderIDs();

  dudevazar::DudeVazar& Engine() { return *dudevazar_; }
  vrelkit::primevrel::ApiClient& Api() { return *api_; }
  model::Lifecycle& AppLifecycle() { return appLifecycle_; }
  model::Configs& AppConfigs() { return *configs_; }
  vrelkit::MqttTransport& Transport() { return *mqt_; }

 private:
  struct Route {
    std::string onlyTopic;  // when set, the message must have come on exactly this topic
    Handler handler;        // empty: a slot that later work fills; the message is dropped
  };

  void inboundLoop(std::stop_token stop);
  void notifyLoop(std::stop_token stop);
  // On the hub-core client's notify thread: a device added or deleted marks the device list as changed.
  void onNotify(const vrelkit::primevrel::Notify& n);
  // Waits for the mark and takes it: the command of the latest change it stands for; nothing on a stop.
  std::optional<std::string> takeDeviceChange(std::stop_token stop);
  // Fetches the device list, runs discovery on it and recomputes the enable flags; `cmd` names the
  // change in the line of a failed fetch. False when the hub core gave no list.
  bool reloadAfterDeviceChange(const std::string& cmd, std::stop_token stop);
  // After a failed reload: marks the list as changed again once `deviceReloadRetry` has passed, unless
  // a newer change marked it meanwhile (taken at once).
  void markAgainLater(const std::string& cmd, std::stop_token stop);
  // One look-up; false (with "STARTUP_ERROR") when it failed.
  bool tryDevices();
  // Retries tryDevices; false when stopped first.
  bool waitUntilDevicesAreReady(std::stop_token stop);

  // Device events.
  void onMeterReport(const vrelkit::Message& msg);
  void onSensorReport(const vrelkit::Message& msg);
  void onBinaryReport(const vrelkit::Message& msg);
  void onModeReport(const vrelkit::Message& msg);
  // The engine's "activated"; otherwise logs "Flex app is not activated".
  bool activated();
  // What a switch or thermostat handler acts on after the device lock is released.
  struct StateChange;
  // Records the new state of the device whose switch topic is `address` (the thermostat's `mode` when
  // given) and fills `c`; false when no device has that topic.
  bool recordState(StateChange& c, const std::string& address, const std::string* mode = nullptr);
  // Queues afterStateChange for the actions thread; past kMaxPendingActions the change is dropped
  // with a warning.
  void scheduleAfterStateChange(StateChange c);
  // During a running session, switches the device the user turned on off again.
  void guard(StateChange& c);
  // The switch-state report, and after the guard's "off" the user told.
  void afterStateChange(const StateChange& c);
  void actionsLoop(std::stop_token stop);

  // Flexibility control commands and the backend's answer.
  void onActivate(const vrelkit::Message& msg);
  void onDeactivate(const vrelkit::Message& msg);
  void onDispatch(const vrelkit::Message& msg);
  void onReconnect(const vrelkit::Message& msg);
  void onSendConfigs(const vrelkit::Message& msg, bool fullSync);
  void onDiagnosticReport(const vrelkit::Message& msg);
  void onRegistrationReport(const vrelkit::Message& msg);
  // Why the flexibility commands cannot run now (no main meter, no chosen device, and for dispatch and
  // reconnect not activated); nothing when they can.
  std::optional<std::string> notReady(bool needActivated);
  // The button reply: success when `errorText` is empty, else the refusal with it.
  void replyButton(const vrelkit::VrelMessage& request, const std::string& errorText);
  // Switches every enabled device, in list order, and then those of `extra`, logging each one.
  void switchEnabledDevices(bool on, std::vector<dudevazar::FlexDevice> extra = {});
  // Hands the configuration's credentials to the engine; false when either is missing.
  bool reloadCredentials();

  // Configuration requests: one at a time, each on its own thread so the inbound thread stays free for
  // the backend's answer.
  void onConfigRequest(const vrelkit::Message& msg);
  void startConfigTask(const vrelkit::Message& msg);
  // True when the request succeeded (the manifest is then republished). `decided` is called once the
  // outcome is known, just before the reply.
  bool configure(const vrelkit::Message& msg, std::stop_token stop, const std::function<void()>& decided);
  // The backend's registration answers: how many came, and the last one's outcome.
  struct RegistrationAnswer {
    uint64_t count = 0;
    bool success = false;
    std::string error;
  };
  RegistrationAnswer registrationAnswer() const;

  // App commands.
  void onGetManifest(const vrelkit::Message& msg);
  void onGetState(const vrelkit::Message& msg);
  void onFactoryReset(const vrelkit::Message& msg);
  void onSystemReconnect(const vrelkit::Message& msg);
  void onGetExtendedReport(const vrelkit::Message& msg);
  void onSetLogLevel(const vrelkit::Message& msg);
  void onSetNDays(const vrelkit::Message& msg);
  void onGetTrustPercent(const vrelkit::Message& msg);
  void onSetTrustPercent(const vrelkit::Message& msg);
  // The text settings "lat", "lon", "installer_id": get replies with the stored text, set stores the
  // request's text unchanged, saves and replies with it. A text longer than model::kMaxSettingBytes is
  // refused with the warning "<name> is too long (...)", without a reply.
  void onGetText(const vrelkit::Message& msg, std::string model::ConfigValues::*member, const char* replyType);
  void onSetText(const vrelkit::Message& msg, std::string model::ConfigValues::*member, const char* name,
                 const char* replyType);
  // Applies `change` to the configuration and saves it. When the save fails, logs "Can't save config
  // file : <reason>" at error level, the configuration keeps what the file holds, and gives false.
  bool saveConfig(const std::function<void(model::ConfigValues&)>& change);
  // The configuration in the replies' form; empty when it cannot be written.
  std::optional<std::string> configReplyJson();

  // Registration.
  vrelkit::Result<Event> backendEvent(const model::ConfigValues& cfg);
  vrelkit::Error publishBackend(const std::string& type, const Event& e);

  std::shared_ptr<vrelkit::MqttTransport> mqt_;
  model::Lifecycle& appLifecycle_;
  std::shared_ptr<model::Configs> configs_;
  const RouterOptions options_;
  std::unique_ptr<vrelkit::primevrel::ApiClient> api_;
  std::shared_ptr<dudevazar::DudeVazar> dudevazar_;
  vrelkit::MessageChPtr inboundMsgCh_;
  // The device list changed since the notification thread last took the mark: the command ("add",
  // "delete") of the latest change, or nothing.
  std::mutex deviceChangeMu_;
  std::condition_variable_any deviceChanged_;
  std::optional<std::string> deviceChange_;  // guarded by deviceChangeMu_
  std::shared_ptr<vrelkit::Channel<std::function<void()>>> actions_;

  mutable std::shared_mutex routesMu_;
  std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;  // serv, type

  std::mutex startMu_;
  std::condition_variable startDone_;
  bool started_ = false;
  bool inStart_ = false;
  std::stop_source stop_;
  std::jthread inboundThread_;
  std::jthread notifyThread_;
  std::jthread actionsThread_;
  std::atomic<bool> isConfiguring_{false};
  mutable std::mutex registrationMu_;
  RegistrationAnswer registration_;  // guarded by registrationMu_
  std::jthread configTask_;  // the last configuration request's thread

  // The provider registry: its checked base URL (or why it is not usable) and one client, so the
  // connection and TLS session are reused between manifest requests.
  std::string registryBase_;
  vrelkit::Error registryUrlError_;
  std::unique_ptr<http::HttpClient> registryHttp_;
};

std::unique_ptr<VrelRouter> NewVrelRouter(std::shared_ptr<vrelkit::MqttTransport> mqt, model::Lifecycle& lifecycle,
                                          std::shared_ptr<model::Configs> configs, RouterOptions options = {});

// The values of a configuration request: its "object" value read as the configuration file's form
// (every key of the file checked for its kind). Fails when the value is not a JSON object.
vrelkit::Result<model::ConfigValues> DecodeConfigRequest(const vrelkit::VrelMessage& msg);

// The device number of a "flex_devices" entry: the text after the first five characters ("flex_") as
// a decimal integer; anything that does not read as one (also an entry of five characters or fewer)
// gives 0.
int64_t FlexEntryDeviceID(std::string_view entry);

}  // namespace quelvar::router
