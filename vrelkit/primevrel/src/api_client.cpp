/*
 * Requests site records from the core service over MQTT, keeps the site as a shared snapshot and
 * updates that snapshot from change notifications. A read either sends a request and waits for its
 * answer or returns the snapshot, loading it first when it holds no records. A background thread
 * receives notifications, applies each one to a copy of the snapshot, swaps the copy in and then
 * passes the notification to the hook, the channels and the listeners. Snapshot and settings are
 * guarded by `mu_`, the router's state by `routerMu_` and the subscribers by `notifChMux_`.
 * Subscribers get nothing until `StartNotifyRouter` has been called.
 */
#include "vrelkit/primevrel/api_client.hpp"

#include <algorithm>

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include "vrelkit/clock.hpp"

namespace vrelkit::primevrel {

// Returns the pause before the next restart and doubles the stored one, up to 60 times the base.
// With a base of 1 s, short runs give 1, 2, 4, 8, 16, 32, 60, 60 s; a run of at least 60 s brings
// the next pause back to 1 s.
std::chrono::milliseconds RestartBackoff::Next(std::chrono::steady_clock::duration run) {
  const auto limit = base_ * 60;
  if (run >= limit) next_ = base_;  // a run that held for a while: the fault was not a loop
  const auto pause = next_;
  next_ = std::min(next_ * 2, limit);
  return pause;
}

ApiClientOption WithCloudService(std::string cloudService) {
  return [cloudService = std::move(cloudService)](ApiClientConfig& c) { c.cloudService = cloudService; };
}

ApiClient::ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport)
    : clientID_(std::move(clientID)),
      mqttTransport_(std::move(transport)),
      sClient_(NewSyncClient(mqttTransport_)),
      siteCache_(std::make_shared<Site>()) {}

// The join comes before `routerMu_` is taken because the router thread locks that mutex itself;
// joining with it held could wait forever. The client must not be destroyed from a hook or
// listener, since these run on the thread being joined.
ApiClient::~ApiClient() {
  stop_.request_stop();
  if (routerThread_.joinable()) routerThread_.join();
  std::lock_guard lock(routerMu_);
  // The inbound channel is set only once a router run has begun, so a client that never started
  // one has nothing to unregister.
  if (inMsgChan_) mqttTransport_->UnregisterChannel(clientID_);
}

// A failed first load is only logged and the client is still returned. The load blocks the caller:
// three failed attempts add pauses of 5, 10 and 15 s, 30 s in all, on top of the requests' own
// timeouts.
std::unique_ptr<ApiClient> NewApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                                        bool loadSiteToCache, const std::vector<ApiClientOption>& options) {
  auto client = std::make_unique<ApiClient>(std::move(clientID), std::move(transport));
  if (loadSiteToCache) {
    if (Error err = client->ReloadSiteToCache(3)) spdlog::error("<PV-API> Error reloading cache: {}", err.Text());
  }
  ApiClientConfig config;
  for (const auto& option : options) option(config);
  client->SetCloudService(config.cloudService);
  return client;
}

void ApiClient::SetSentrelAppsSyncEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  isSentrelAppsSyncEnabled_ = enabled;
}

void ApiClient::SetCloudService(std::string cloudService) {
  std::lock_guard lock(mu_);
  cloudService_ = std::move(cloudService);
}

void ApiClient::SetRequestTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  requestTimeout_ = timeout;
}

void ApiClient::SetPauseFunc(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(mu_);
  pauseFunc_ = std::move(pause);
}

void ApiClient::SetNotifyHook(std::function<void(const Notify&)> hook) {
  std::lock_guard lock(mu_);
  notifyHook_ = std::move(hook);
}

void ApiClient::SetRestartPauseBase(std::chrono::milliseconds base) {
  std::lock_guard lock(mu_);
  restartPauseBase_ = base;
}

// Chooses where answers are sent: a non-empty cloud service name selects the cloud address,
// otherwise the client's own id forms an app address.
Address ApiClient::responseAddress() const {
  std::lock_guard lock(mu_);
  Address a;
  a.MsgType = "rsp";
  if (!cloudService_.empty()) {
    a.ResourceType = "cloud";
    a.ResourceName = "backend-service";
    a.ResourceAddress = cloudService_;
  } else {
    a.ResourceType = "app";
    a.ResourceName = clientID_;
    a.ResourceAddress = "1";
  }
  return a;
}

Result<std::optional<VrelMessage>> ApiClient::sendGetRequest(const std::vector<std::string>& components) {
  Address requestAddress;
  requestAddress.MsgType = "cmd";
  requestAddress.ResourceType = "app";
  requestAddress.ResourceName = "sentrel";
  requestAddress.ResourceAddress = "1";
  std::string requestTopic = requestAddress.Serialize();
  // Serialised once, so that the subscription, the message's response topic and the wait below
  // agree even if `SetCloudService` runs in between.
  std::string responseTopic = responseAddress().Serialize();
  // Every request subscribes again: cheap for the broker, and it survives a lost subscription.
  sClient_.AddSubscription(responseTopic);

  Request request;
  request.Cmd = "get";
  request.Param = RequestParam{0, components};
  Result<VrelMessage> msg = NewObjectMessage("cmd.pd7.request", "sentrel", request);
  if (msg.err) return {{}, msg.err};
  msg.value.ResponseToTopic = responseTopic;
  msg.value.Source = clientID_;
  std::chrono::milliseconds timeout;
  {
    // Copied out so that `mu_` is not held during the wait for the answer, which would block cache
    // readers and the router.
    std::lock_guard lock(mu_);
    timeout = requestTimeout_;
  }
  // Empty expected service and type: only the "corid" can match the answer.
  return sClient_.sendVrelWithTopicResponse(requestTopic, msg.value, responseTopic, "", "", timeout, false);
}

namespace {
Result<Response> askFor(ApiClient& c, const std::vector<std::string>& components) {
  auto answer = c.sendGetRequest(components);
  if (answer.err) return {{}, answer.err};
  // No error but no message either means that the wait ended without an answer; this turns it into
  // an error so that callers have one failure path.
  if (!answer.value) return {{}, Error("request timed out")};
  return VrelToResponse(*answer.value);
}
}  // namespace

Result<std::shared_ptr<const Site>> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    if (ValidateAndReloadSiteCache()) return {CachedSite(), {}};
    return {{}, Error("cache is empty")};
  }
  bool appsSync;
  {
    std::lock_guard lock(mu_);
    appsSync = isSentrelAppsSyncEnabled_;
  }
  std::vector<std::string> components = {"thing", "device", "room", "area"};
  // Without apps sync the request covers just the four kinds that `ApplyNotify` then maintains.
  // Lists that were not asked for stay empty in the resulting site.
  if (appsSync) components = {"thing", "device", "room", "area", "shortcut", "house", "mode", "service"};
  Result<Response> response = askFor(*this, components);
  if (response.err) return {{}, response.err};
  auto site = std::make_shared<const Site>(SiteFromResponse(response.value));
  std::lock_guard lock(mu_);
  // With the cache disabled the fresh site goes to the caller alone and the snapshot is left as it
  // was.
  if (isCacheEnabled_) siteCache_ = site;
  return {site, {}};
}

Result<std::vector<Device>> ApiClient::GetDevices(bool fromCache) {
  if (fromCache) {
    bool enabled;
    {
      std::lock_guard lock(mu_);
      enabled = isCacheEnabled_;
    }
    // The flag is tested first, so a disabled cache fails at once without a reload attempt.
    if (enabled && ValidateAndReloadSiteCache()) return {CachedSite()->Devices, {}};
    return {{}, Error("cache is empty")};
  }
  Result<Response> response = askFor(*this, {"device"});
  if (response.err) return {{}, response.err};
  return {response.value.GetDevices(), {}};
}

// Tries up to `maxTry` times, pausing 5 s times the attempt number after each failure. Success
// enables the cache; failure of all attempts disables it but leaves the old snapshot in place.
Error ApiClient::ReloadSiteToCache(int maxTry) {
  if (maxTry < 1) maxTry = 1;  // a reload is at least one attempt
  Result<std::shared_ptr<const Site>> site;
  for (int n = 1; n <= maxTry; ++n) {
    spdlog::debug("<PV-API> Reloading site into the cache.Attempt {}", n);
    site = GetSite(false);
    if (!site.err) {
      spdlog::debug("<PV-API> Site loaded successfully");
      break;
    }
    spdlog::error("<PV-API> site sync error :{}", site.err.Text());
    pause(std::chrono::seconds(5 * n));
  }
  if (site.err) {
    {
      std::lock_guard lock(mu_);
      isCacheEnabled_ = false;
    }
    spdlog::error("<PV-API>: {}", site.err.Text());
    return site.err;
  }
  {
    std::lock_guard lock(mu_);
    isCacheEnabled_ = true;
    // `GetSite` stores its result only when the cache was already enabled, so this assignment is
    // what fills it on a first load.
    siteCache_ = site.value;
  }
  spdlog::debug("<PV-API> Site info successfully loaded to cache");
  return {};
}

// Returns whether the snapshot holds records, after one reload attempt if it did not. A site that
// really has none looks the same as an unloaded one, so every call asks the core again.
bool ApiClient::ValidateAndReloadSiteCache() {
  if (!IsCacheEmpty()) return true;
  spdlog::debug("<PV-API> Empty site cache.Reloading...");
  if (Error err = ReloadSiteToCache(1)) spdlog::error("<PV-API> Error reloading cache: {}", err.Text());
  return !IsCacheEmpty();
}

bool ApiClient::IsCacheEmpty() const {
  std::lock_guard lock(mu_);
  const Site& s = *siteCache_;
  // Only these four lists count; a snapshot with nothing but shortcuts or modes is treated as
  // empty.
  return s.Devices.empty() && s.Things.empty() && s.Rooms.empty() && s.Areas.empty();
}

std::shared_ptr<const Site> ApiClient::CachedSite() const {
  std::lock_guard lock(mu_);
  // The caller shares ownership, so the site stays valid after later updates replace the snapshot.
  return siteCache_;
}

void ApiClient::pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> f;
  {
    std::lock_guard lock(mu_);
    f = pauseFunc_;
  }
  // Runs on a copy, outside `mu_`, so the function may call the client's setters. It replaces the
  // wait completely, including its interruption by the destructor.
  if (f) return f(d);
  waitOrStop(d);
}

void ApiClient::waitOrStop(std::chrono::milliseconds d) {
  // Interrupted by the destructor so that a client can go away during a pause.
  (void)SleepFor(d, stop_.get_token());
}

// Copy, edit and swap happen under one lock, so no other writer's snapshot can be lost in between.
// If the edit throws, the old snapshot remains.
void ApiClient::UpdateSite(const Notify& n) {
  std::lock_guard lock(mu_);
  // Copy on write: sites already handed out stay as they were.
  auto next = std::make_shared<Site>(*siteCache_);
  ApplyNotify(*next, n, isSentrelAppsSyncEnabled_);
  siteCache_ = std::move(next);
}

void ApiClient::RegisterChannel(const std::string& name, NotifyChPtr ch) {
  std::unique_lock lock(notifChMux_);
  notifySubChannels_[name] = std::move(ch);
}

void ApiClient::RegisterChannelWithFilter(const std::string& name, NotifyChPtr ch, NotifyFilter filter) {
  std::unique_lock lock(notifChMux_);
  notifySubChannels_[name] = std::move(ch);
  subFilters_[name] = std::move(filter);
}

void ApiClient::RegisterListener(const std::string& name, NotifyListener listener) {
  std::unique_lock lock(notifChMux_);
  listeners_[name] = std::move(listener);
}

void ApiClient::StartNotifyRouter() {
  std::lock_guard lock(routerMu_);
  // A second call does nothing, which keeps it to one router thread per client.
  if (isNotifyRouterStarted_) return;
  isNotifyRouterStarted_ = true;
  std::chrono::milliseconds base;
  {
    std::lock_guard settings(mu_);
    // Read once at the start; a later `SetRestartPauseBase` does not affect a running router.
    base = restartPauseBase_;
  }
  routerThread_ = std::jthread([this, base] {
    std::stop_token stop = stop_.get_token();
    RestartBackoff backoff(base);
    while (!stop.stop_requested()) {
      const auto started = std::chrono::steady_clock::now();
      notifyRouter(stop);
      if (stop.stop_requested()) break;
      const auto pause = backoff.Next(std::chrono::steady_clock::now() - started);
      spdlog::info("<PV-API> Notify router pauses {} before restarting", pause);
      // Uses the interruptible wait directly, so a function set with `SetPauseFunc` has no
      // influence on restarts.
      waitOrStop(pause);
      if (stop.stop_requested()) break;
      spdlog::info("<PV-API> Restarting notify router");
    }
    spdlog::info("<PV-API> Notify router stopped ");
  });
}

// One run: a fresh inbound channel, the subscription, then notification after notification until a
// failure or a stop ends it.
void ApiClient::notifyRouter(std::stop_token stop) {
  try {
    auto ch = std::make_shared<MessageCh>(10);
    {
      std::lock_guard lock(routerMu_);
      inMsgChan_ = ch;
    }
    mqttTransport_->RegisterChannel(clientID_, ch);
    if (Error err = mqttTransport_->Subscribe(kSentrelEventTopic)) {
      spdlog::error("<PV-API> error subscribing to the sentrel event topic: {}", err.Text());
    }
    while (auto msg = ch->Receive(stop)) {
      if (stop.stop_requested()) return;
      const Message& m = **msg;
      // The channel has no filter: it sees all traffic of the transport.
      if (m.Topic != kSentrelEventTopic || !m.Payload) continue;
      Result<Notify> n = VrelToNotify(m);
      if (n.err) {
        spdlog::debug("<PV-API> Can't cast to Notify. Err:{}", n.err.Text());
        continue;
      }
      // The snapshot is updated before anyone is told, so a subscriber that reads `CachedSite` on
      // receipt finds the change already applied.
      UpdateSite(n.value);
      std::function<void(const Notify&)> hook;
      {
        std::lock_guard lock(mu_);
        hook = notifyHook_;
      }
      if (hook) hook(n.value);
      forward(n.value);
    }
  } catch (const std::exception& e) {
    spdlog::error("<PV-API> notify router CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<PV-API> notify router CRASHED with error :{}", "unknown exception");
  }
}

void ApiClient::forward(const Notify& n) {
  {
    std::lock_guard lock(routerMu_);
    if (!isNotifyRouterStarted_) return;
  }
  // Held shared through all sends and listener calls. A listener must therefore not register
  // channels or listeners, as that needs the same mutex exclusively, and a slow one delays the
  // notifications behind it.
  std::shared_lock lock(notifChMux_);
  for (const auto& [name, ch] : notifySubChannels_) {
    if (auto f = subFilters_.find(name); f != subFilters_.end()) {
      if (f->second.Cmd != n.Cmd || f->second.Component != n.Component) continue;
    }
    // Never wait: a slow subscriber must not stall the router or, through it, the transport.
    if (!ch->TrySend(n)) spdlog::warn("<PV-API> Send channel {} is blocked ", name);
  }
  for (const auto& [name, listener] : listeners_) {
    if (listener) listener(n);
  }
}

}  // namespace vrelkit::primevrel
