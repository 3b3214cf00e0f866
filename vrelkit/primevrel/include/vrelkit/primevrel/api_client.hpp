// ApiClient: the client of the hub's core service ("sentrel").
//
// It asks the core for site records over the bus ("cmd.pd7.request" on
// pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1, answered by "evt.pd7.response" on the client's own response
// topic and matched by "corid"), keeps an optional in-memory site cache, and runs the notify router: a
// thread that listens to the core's change notifications, applies each one to the cache and forwards
// a copy to every registered subscriber queue without waiting (a full queue loses that notification,
// with a warning) and to every registered listener.
//
//   auto api = vrelkit::primevrel::NewApiClient(vrelkit::NewUUID().substr(0, 8), transport, false);
//   auto changes = std::make_shared<vrelkit::primevrel::NotifyCh>(10);
//   api->RegisterChannel("router", changes);
//   api->StartNotifyRouter();
//   auto [devices, err] = api->GetDevices(false);  // asks the core; "request timed out" after 5 s
//
// The cache starts empty and disabled; a successful `ReloadSiteToCache` enables it, a failed one
// disables it. Cached reads return a snapshot: a notification replaces the cached record instead of
// editing it, so a site handed out never changes under its reader.
//
// Thread-safety: every public operation may be called from any thread; requests are independent
// exchanges. The destructor stops the notify router (each router run otherwise lives for ever,
// restarting itself with a fresh channel after a failure, after a pause that grows while the runs keep
// failing, so that a fault that recurs at once does not spin).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vrelkit/address.hpp"
#include "vrelkit/error.hpp"
#include "vrelkit/message.hpp"
#include "vrelkit/mqtt_transport.hpp"
#include "vrelkit/primevrel/notify.hpp"
#include "vrelkit/primevrel/response.hpp"
#include "vrelkit/primevrel/site.hpp"
#include "vrelkit/sync_client.hpp"

namespace vrelkit::primevrel {

// The request topic of the core service.
inline constexpr const char* kSentrelRequestTopic = "pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1";

// The pause before the notify router's next run: `base` after the first failure, doubling with each
// failure that follows up to 60 x `base`, and `base` again after a run that lasted 60 x `base`.
// With the default base of 1 s: 1, 2, 4, ... 32, 60, 60 s, reset after a run of a minute.
//
//   RestartBackoff b;                  // not thread-safe: one per router thread
//   auto pause = b.Next(runDuration);  // 1s, then 2s, ...
class RestartBackoff {
 public:
  explicit RestartBackoff(std::chrono::milliseconds base = std::chrono::seconds(1)) : base_(base), next_(base) {}
  // The pause after a run that lasted `run`.
  std::chrono::milliseconds Next(std::chrono::steady_clock::duration run);

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds next_;
};

struct ApiClientConfig {
  std::string cloudService;  // when set, answers are expected on the cloud backend's topic
};
using ApiClientOption = std::function<void(ApiClientConfig&)>;
ApiClientOption WithCloudService(std::string cloudService);

// A subscriber that is called instead of queued: on the notify router thread, for every notification,
// after the cache took it. Nothing is ever refused, so a subscriber that only has to learn that
// something changed (and does the work in its own time) misses nothing, however fast the changes come.
// It must return at once and must not register subscribers: the router, and through it the transport's
// delivery, waits for it. What it throws ends the router's run, as any failure inside a run does.
using NotifyListener = std::function<void(const Notify&)>;

class ApiClient {
 public:
  // Prefer NewApiClient, which also performs the initial load.
  ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Asks for "thing", "device", "room" and "area" (all eight components with apps sync); with
  // `fromCache`, the cache (reloaded once when empty) or "cache is empty".
  Result<std::shared_ptr<const Site>> GetSite(bool fromCache);
  // Asks for "device" only; an answer without a decodable "device" list gives an empty list.
  Result<std::vector<Device>> GetDevices(bool fromCache);
  // Loads the site into the cache, trying maxTry times (at least once) with pauses of 5*n s.
  Error ReloadSiteToCache(int maxTry);
  // True when the cache holds a site, after one reload attempt if it was empty.
  bool ValidateAndReloadSiteCache();
  // True when the cache's devices, things, rooms and areas are all empty.
  bool IsCacheEmpty() const;
  std::shared_ptr<const Site> CachedSite() const;

  // Adds or replaces a subscriber queue; it receives a copy of every notification (or only those its
  // filter selects).
  void RegisterChannel(const std::string& name, NotifyChPtr ch);
  void RegisterChannelWithFilter(const std::string& name, NotifyChPtr ch, NotifyFilter filter);
  // Adds or replaces a listener; it is called with every notification.
  void RegisterListener(const std::string& name, NotifyListener listener);
  // Starts the notify router thread and returns at once; later calls do nothing.
  void StartNotifyRouter();
  // Applies one notification to the cache.
  void UpdateSite(const Notify& n);

  // Where answers are expected: pt:j1/mt:rsp/rt:app/rn:<client id>/ad:1, or the cloud backend's topic.
  Address responseAddress() const;
  // One "get" request for the components; the answer envelope or the exchange's error.
  Result<std::optional<VrelMessage>> sendGetRequest(const std::vector<std::string>& components);

  // The full component set (shortcuts, house, modes, services too). Off in this system.
  void SetSentrelAppsSyncEnabled(bool enabled);
  void SetCloudService(std::string cloudService);

  // Test seams: the request time-out (5 s), the pause between reload attempts (an interruptible wait by
  // default), and a hook run for every notification inside the router run (a throw ends the run).
  void SetRequestTimeout(std::chrono::milliseconds timeout);
  void SetPauseFunc(std::function<void(std::chrono::milliseconds)> pause);
  void SetNotifyHook(std::function<void(const Notify&)> hook);
  // The first pause before a notify router restart (1 s); call before StartNotifyRouter.
  void SetRestartPauseBase(std::chrono::milliseconds base);

 private:
  void notifyRouter(std::stop_token stop);
  void forward(const Notify& n);
  void pause(std::chrono::milliseconds d);
  // Waits `d` or until the client goes away; the reload seam does not apply.
  void waitOrStop(std::chrono::milliseconds d);

  const std::string clientID_;
  std::shared_ptr<MqttTransport> mqttTransport_;
  SyncClient sClient_;

  mutable std::mutex mu_;  // the cache, its flag and the settings below
  std::shared_ptr<const Site> siteCache_;
  bool isCacheEnabled_ = false;
  bool isSentrelAppsSyncEnabled_ = false;
  std::string cloudService_;
  std::chrono::milliseconds requestTimeout_{std::chrono::seconds(5)};
  std::function<void(std::chrono::milliseconds)> pauseFunc_;
  std::function<void(const Notify&)> notifyHook_;
  std::chrono::milliseconds restartPauseBase_{std::chrono::seconds(1)};

  mutable std::shared_mutex notifChMux_;
  std::map<std::string, NotifyChPtr> notifySubChannels_;
  std::map<std::string, NotifyFilter> subFilters_;
  std::map<std::string, NotifyListener> listeners_;

  std::mutex routerMu_;
  bool isNotifyRouterStarted_ = false;
  MessageChPtr inMsgChan_;
  std::stop_source stop_;
  std::jthread routerThread_;
};

// Creates a client; with `loadSiteToCache` it loads the site into the cache at once (3 attempts,
// errors logged). Options apply after that load.
std::unique_ptr<ApiClient> NewApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                                        bool loadSiteToCache, const std::vector<ApiClientOption>& options = {});

}  // namespace vrelkit::primevrel
