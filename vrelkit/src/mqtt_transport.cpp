#include "vrelkit/mqtt_transport.hpp"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "vrelkit/clock.hpp"
#include "vrelkit/files.hpp"
#include "vrelkit/heartbeat.hpp"
#include "vrelkit/process_stop.hpp"
#include "vrelkit/utils/topic.hpp"

namespace vrelkit {

namespace {

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Seconds as the log lines print them: whole numbers without a fraction.
double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The texts callers, logs and replies have always carried for these failures.
constexpr const char* kDisconnected = "MQTT error [-3]: Disconnected";
constexpr const char* kConnectFailure = "MQTT error [-1]: TCP/TLS connect failure";
constexpr const char* kNoTls = "MQTT error [-6]: Invalid (NULL) parameter";
constexpr const char* kSubscriptionRefused = "MQTT error [128]";

constexpr int kKeepAliveSeconds = 30;
// The pauses before taking up a lost connection again, doubling from the first to the longest; also the
// longest of the background connecting after a failed Start.
constexpr std::chrono::milliseconds kFirstReconnectPause = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kMaxReconnectPause = std::chrono::minutes(10);
// How long the network thread waits on the socket at most: publications wake it earlier.
constexpr int kLoopWaitMs = 1000;
// While connecting it looks up more often, so that the transport can be destroyed meanwhile.
constexpr int kConnectLoopWaitMs = 100;

struct BrokerAddress {
  std::string host;
  int port = 0;
  bool tls = false;
};

// The forms the transport accepts: "tcp://" and "mqtt://" (port 1883 by default), "ssl://" and
// "mqtts://" (TLS, port 8883 by default), or "host[:port]" without a scheme (plain). An IPv6 host
// goes in brackets; a path after the host is ignored. A scheme is matched as written, so a leading
// blank or capitals make it unknown.
Result<BrokerAddress> parseBrokerAddress(std::string_view uri) {
  BrokerAddress a;
  a.port = 1883;
  if (auto end = uri.find("://"); end != std::string_view::npos) {
    const std::string_view scheme = uri.substr(0, end);
    if (scheme == "ssl" || scheme == "mqtts") {
      a.tls = true;
      a.port = 8883;
    } else if (scheme == "ws" || scheme == "wss") {
      return {{}, Error("WebSocket connections are not supported")};
    } else if (scheme != "tcp" && scheme != "mqtt") {
      return {{}, Error("Invalid protocol scheme")};
    }
    uri.remove_prefix(end + 3);
  }
  uri = uri.substr(0, uri.find('/'));
  std::string_view port;
  if (!uri.empty() && uri.front() == '[') {
    const auto close = uri.find(']');
    if (close == std::string_view::npos) return {{}, Error("Invalid IPv6 address")};
    a.host = std::string(uri.substr(1, close - 1));
    const std::string_view rest = uri.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {{}, Error("Invalid port")};
      port = rest.substr(1);
    }
  } else if (auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(uri.substr(0, colon));
    port = uri.substr(colon + 1);
  } else {
    a.host = std::string(uri);
  }
  if (a.host.empty()) return {{}, Error("Missing host")};
  if (!port.empty() || (uri.size() > 0 && uri.back() == ':')) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return {{}, Error("Invalid port")};
    a.port = n;
  }
  return {std::move(a), {}};
}

// The directory, the separator and the name, also when the name is empty ("dir/"); a name alone when
// there is no directory.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  return std::filesystem::path(dir + "/" + name).lexically_normal().string();
}

std::string openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
Bio memoryBio(const std::string& bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
}

// Checks that the certificate and the key read and belong together, so that a bad pair is reported
// here rather than as an anonymous handshake failure at connect time.
Error checkKeyPair(const std::string& certPath, const std::string& keyPath) {
  Result<std::string> cert = ReadFile(certPath);
  if (cert.err) return cert.err;
  Result<std::string> key = ReadFile(keyPath);
  if (key.err) return key.err;
  ERR_clear_error();
  Bio cbio = memoryBio(cert.value);
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!x509) return Error(openSslError("tls: failed to find any PEM data in certificate input"));
  Bio kbio = memoryBio(key.value);
  // An empty passphrase callback result: encrypted keys fail here instead of prompting on a terminal.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(kbio.get(), nullptr, noPassword, nullptr),
                                                           &EVP_PKEY_free);
  if (!pkey) return Error(openSslError("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(x509.get(), pkey.get()) != 1)
    return Error(openSslError("tls: private key does not match public key"));
  return {};
}

// Trusts every PEM certificate in `pem`.
void addTrusted(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  Bio bio = memoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
}

}  // namespace

// The MQTT library's side of the transport. Every connection attempt gets a client of its own: the
// library keeps a QoS 1 publication refused while disconnected, and one in flight when a connection
// drops, and sends it after the next connection; a fresh client has nothing to send late.
struct MqttTransport::Link {
  BrokerAddress broker;
  std::string clientID, username, password;
  bool cleanSession = true;
  SSL_CTX* tls = nullptr;  // ours; each client takes a reference of its own

  std::shared_mutex mu;  // shared: a call into the client; exclusive: replacing it (network thread)
  mosquitto* client = nullptr;

  ~Link() {
    if (client) mosquitto_destroy(client);
    if (tls) SSL_CTX_free(tls);
  }

  // Calls `f` with the client while the transport is connected; MOSQ_ERR_NO_CONN otherwise.
  template <typename F>
  int call(const std::atomic<bool>& connected, F&& f) {
    std::shared_lock lock(mu);
    if (!client || !connected) return MOSQ_ERR_NO_CONN;
    return f(client);
  }
};

// The library's callbacks, all on the network thread inside mosquitto_loop. Nothing may be thrown
// through the library's C frames.
struct LinkCallbacks {
  static MqttTransport& of(void* obj) { return *static_cast<MqttTransport*>(obj); }
  template <typename F>
  static void guarded(const char* what, F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> {} CRASHED with error :{}", what, e.what());
    } catch (...) {
      spdlog::error("<MqttAd> {} CRASHED with error :{}", what, "unknown exception");
    }
  }
  static void connack(mosquitto*, void* obj, int rc) {
    guarded("onConnack", [&] { of(obj).onConnack(rc); });
  }
  static void disconnect(mosquitto*, void* obj, int rc) {
    guarded("onDisconnect", [&] { of(obj).onDisconnect(rc); });
  }
  static void subscribed(mosquitto*, void* obj, int mid, int count, const int* granted) {
    const bool refused = std::any_of(granted, granted + count, [](int q) { return q == 0x80; });
    guarded("onAck", [&] { of(obj).onAck(mid, refused); });
  }
  static void unsubscribed(mosquitto*, void* obj, int mid) {
    guarded("onAck", [&] { of(obj).onAck(mid, false); });
  }
  static void message(mosquitto*, void* obj, const mosquitto_message* m) {
    // onMessage catches and logs whatever fails inside it.
    of(obj).onMessage(m->topic, m->payload, static_cast<std::size_t>(m->payloadlen));
  }
};

void defaultConnectionLastHandler(const std::string& cause) {
  spdlog::error("connection lost with MQTT broker . Error : {}", cause);
}

MqttTransport::MqttTransport(const std::string& serverURI, const std::string& clientID, const std::string& username,
                             const std::string& password, bool cleanSession, int subQos, int pubQos)
    : subQos_(subQos), pubQos_(pubQos) {
  connectionLost_ = [this](const std::string& cause) { onConnectionLost(cause); };
  init(serverURI, clientID, username, password, cleanSession);
}

MqttTransport::MqttTransport(MqttConnectionConfigs configs)
    : connectionLost_(configs.ConnectionLost ? configs.ConnectionLost : defaultConnectionLastHandler),
      subQos_(configs.SubQos),
      pubQos_(configs.PubQos),
      globalTopicPrefix_(configs.GlobalTopicPrefix),
      certDir_(configs.CertDir) {
  if (configs.StartFailRetryCount != 0) startFailRetryCount_ = configs.StartFailRetryCount;
  if (configs.ReceiveChTimeout != 0) receiveChTimeout_ = std::chrono::seconds(configs.ReceiveChTimeout);
  if (configs.MaxPayloadSize != 0) maxPayloadSize_ = configs.MaxPayloadSize;
  init(configs.ServerURI, configs.ClientID, configs.Username, configs.Password, configs.CleanSession);
  if (!configs.PrivateKeyFileName.empty() && !configs.CertFileName.empty()) {
    if (Error err = ConfigureTls(configs.PrivateKeyFileName, configs.CertFileName, configs.CertDir, configs.IsAws))
      spdlog::error("Certificate loading error :{}", err);
  }
}

void MqttTransport::init(const std::string& serverURI, const std::string& clientID, const std::string& username,
                         const std::string& password, bool cleanSession) {
  static const int libraryReady = mosquitto_lib_init();
  (void)libraryReady;
  serverURI_ = serverURI;
  clientID_ = clientID;
  Result<BrokerAddress> broker = parseBrokerAddress(serverURI);
  if (broker.err) {
    // Quoted as written: a stray blank is the usual cause.
    clientErr_ = Error::Format("broker address \"{}\" refused: {}", serverURI, broker.err);
  } else {
    link_ = std::make_unique<Link>();
    link_->broker = std::move(broker.value);
    link_->clientID = clientID;
    link_->username = username;
    link_->password = password;
    link_->cleanSession = cleanSession;
  }
  // Named, so that a profile or a debugger tells them apart.
  deliveryThread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mqtt-delivery");
    deliveryLoop(stop);
  });
  connectThread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mqtt-connect");
    connectLoop(stop);
  });
  networkThread_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "mqtt-network");
    networkLoop(stop);
  });
}

MqttTransport::~MqttTransport() {
  stop_.request_stop();
  deliveryThread_.request_stop();
  connectThread_.request_stop();
  // A goodbye to the broker: the network thread writes it, and the connection ends (2 s at most).
  if (link_ && link_->call(connected_, [](mosquitto* c) { return mosquitto_disconnect(c); }) == MOSQ_ERR_SUCCESS) {
    std::unique_lock lock(connectMu_);
    connectCv_.wait_for(lock, std::chrono::seconds(2), [&] { return !connected_; });
  }
  networkThread_.request_stop();
  if (connectThread_.joinable()) connectThread_.join();
  if (networkThread_.joinable()) networkThread_.join();
  if (deliveryThread_.joinable()) deliveryThread_.join();
  link_.reset();
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, int subQos, int pubQos) {
  return std::make_shared<MqttTransport>(serverURI, clientID, username, password, cleanSession, subQos, pubQos);
}

std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs,
                                                           const std::vector<MqttConfigOption>& options) {
  for (const auto& option : options)
    if (option) option(configs);
  return std::make_shared<MqttTransport>(std::move(configs));
}

bool MqttTransport::IsConnected() const { return connected_; }

std::map<std::string, int> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subMutex_);
  return subs_;
}

std::string MqttTransport::globalPrefix() const {
  std::shared_lock lock(globalTopicPrefixMux_);
  return globalTopicPrefix_;
}

// ---- connecting --------------------------------------------------------------------------------------

Error MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  // Retrying cannot help an address that was refused.
  if (!link_) return clientErr_;
  Error last;
  for (int n = 1; n < startFailRetryCount_; n++) {
    {
      std::unique_lock lock(connectMu_);
      attemptWanted_ = true;
      attemptOutcome_.reset();
      connectCv_.notify_all();
      if (!connectCv_.wait(lock, stop_.get_token(), [&] { return attemptOutcome_.has_value(); })) return last;
      last = *std::exchange(attemptOutcome_, std::nullopt);
    }
    if (!last) return {};
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    if (!SleepFor(retryPauseUnit_ * (n * n), stop_.get_token())) return last;
  }
  if (last) {
    // Until a first connection the network thread goes on trying in the background, or the service
    // would stay deaf when it starts before its broker.
    std::lock_guard lock(connectMu_);
    keepConnecting_ = true;
    reconnectPause_ = reconnectPauseBase_;
    connectCv_.notify_all();
  }
  return last;
}

void MqttTransport::SetReconnectPauseBase(std::chrono::milliseconds base) {
  std::lock_guard lock(connectMu_);
  reconnectPauseBase_ = base;
}

void MqttTransport::networkLoop(std::stop_token stop) {
  // Every message arrives through this loop: a hang here leaves the service deaf. It beats at each turn
  // of the library's loop and is idle in its pauses; a connection attempt may take the connect time-out.
  auto beat = Heartbeats::Global().Register("MQTT network loop",
                                            2 * std::chrono::milliseconds(kLoopWaitMs) + connectTimeout_.load() +
                                                std::chrono::seconds(30));
  std::chrono::milliseconds lostPause = kFirstReconnectPause;
  std::unique_lock lock(connectMu_);
  while (!stop.stop_requested()) {
    beat();
    const bool asked = attemptWanted_;
    if (!asked && !keepConnecting_ && !everConnected_) {
      beat.Idle();
      connectCv_.wait(lock, stop, [&] { return attemptWanted_ || keepConnecting_; });
      continue;
    }
    lock.unlock();
    Error err;
    try {
      err = connectOnce(stop);
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> Network CRASHED with error :{}", e.what());
      err = Error(kConnectFailure);
    }
    if (!err) {
      {
        std::lock_guard relock(connectMu_);
        if (asked) {
          attemptWanted_ = false;
          attemptOutcome_ = Error();
        }
        keepConnecting_ = false;
        everConnected_ = true;
        connectCv_.notify_all();
      }
      lostPause = kFirstReconnectPause;
      // Serving until the connection drops; the library calls back from inside its loop.
      mosquitto* client = link_->client;  // replaced by this thread only
      int loopRc = MOSQ_ERR_SUCCESS;
      while (!stop.stop_requested() && connected_) {
        beat();
        if ((loopRc = mosquitto_loop(client, kLoopWaitMs, 1)) != MOSQ_ERR_SUCCESS) break;
      }
      // A failure the library reports without closing the connection ends it all the same.
      if (connected_) onDisconnect(loopRc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : loopRc);
      lock.lock();
      const std::chrono::milliseconds pause = lostPause;
      lostPause = std::min(lostPause * 2, kMaxReconnectPause);
      beat.Idle();
      connectCv_.wait_for(lock, stop, pause, [&] { return attemptWanted_; });
      continue;
    }
    spdlog::debug("<MqttAd> Connection failed :{}", err);
    lock.lock();
    if (asked) {
      attemptWanted_ = false;
      attemptOutcome_ = err;
      connectCv_.notify_all();
    } else if (keepConnecting_) {
      const std::chrono::milliseconds pause = reconnectPause_;
      spdlog::info("<MqttAd> Still no connection with MQTT broker , retrying after {} sec.... ", seconds(pause));
      reconnectPause_ = std::min(pause * 2, kMaxReconnectPause);
      beat.Idle();
      connectCv_.wait_for(lock, stop, pause, [&] { return attemptWanted_ || !keepConnecting_; });
    } else {
      const std::chrono::milliseconds pause = lostPause;
      lostPause = std::min(lostPause * 2, kMaxReconnectPause);
      beat.Idle();
      connectCv_.wait_for(lock, stop, pause, [&] { return attemptWanted_; });
    }
  }
}

Error MqttTransport::connectOnce(std::stop_token stop) {
  Link& link = *link_;
  {
    std::unique_lock lock(link.mu);
    if (link.client) mosquitto_destroy(link.client);
    link.client = nullptr;
    if (link.broker.tls && !link.tls) return Error(kNoTls);
    mosquitto* c = mosquitto_new(link.clientID.empty() ? nullptr : link.clientID.c_str(), link.cleanSession, this);
    if (c == nullptr) return Error::Format("MQTT client: {}", std::strerror(errno));
    link.client = c;
    mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // This thread runs the client's loop; a call from another thread queues its packet and wakes it.
    mosquitto_threaded_set(c, true);
    mosquitto_connect_callback_set(c, &LinkCallbacks::connack);
    mosquitto_disconnect_callback_set(c, &LinkCallbacks::disconnect);
    mosquitto_subscribe_callback_set(c, &LinkCallbacks::subscribed);
    mosquitto_unsubscribe_callback_set(c, &LinkCallbacks::unsubscribed);
    mosquitto_message_callback_set(c, &LinkCallbacks::message);
    if (!link.username.empty()) {
      mosquitto_username_pw_set(c, link.username.c_str(), link.password.empty() ? nullptr : link.password.c_str());
    }
    if (link.broker.tls) {
      // Exactly our context: the library adds no defaults of its own.
      mosquitto_int_option(c, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      mosquitto_void_option(c, MOSQ_OPT_SSL_CTX, link.tls);
    }
  }
  connack_ = -1;
  // An address that drops packets must not hold an attempt, and so Start, longer.
  const auto deadline = std::chrono::steady_clock::now() + connectTimeout_.load();
  int rc = mosquitto_connect_async(link.client, link.broker.host.c_str(), link.broker.port, kKeepAliveSeconds);
  while (rc == MOSQ_ERR_SUCCESS && connack_ < 0) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    rc = mosquitto_loop(link.client, kConnectLoopWaitMs, 1);
  }
  if (connack_ == 0) return {};
  if (connack_ > 0) return Error::Format("MQTT error [{}]: CONNACK return code", connack_);
  if (rc != MOSQ_ERR_SUCCESS) {
    spdlog::debug("<MqttAd> Connection failed :{}", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
  }
  return Error(kConnectFailure);
}

void MqttTransport::onConnack(int rc) {
  connack_ = rc;
  if (rc != 0) return;
  connected_ = true;
  // Re-subscribing waits for the broker's answer, which this thread reads: it is done on the connect
  // thread. One pending signal is enough, a later connection finds the same topics.
  std::lock_guard lock(connectMu_);
  connectedPending_ = true;
  connectCv_.notify_all();
}

void MqttTransport::onDisconnect(int rc) {
  {
    // Nothing more is answered on this connection.
    std::lock_guard lock(ackMu_);
    ++connection_;
    acks_.clear();
    abandoned_.clear();
  }
  ackCv_.notify_all();
  if (!connected_.exchange(false)) return;  // an attempt that failed
  {
    std::lock_guard lock(connectMu_);  // for the destructor's wait on our goodbye
  }
  connectCv_.notify_all();
  if (stop_.stop_requested()) return;  // our own goodbye
  try {
    if (connectionLost_) connectionLost_(mosquitto_strerror(rc));
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Connection lost handler CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> Connection lost handler CRASHED with error :{}", "unknown exception");
  }
}

void MqttTransport::onAck(int mid, bool refused) {
  {
    std::lock_guard lock(ackMu_);
    // The late answer to a request given up on: a later request may get the same id.
    if (abandoned_.erase(mid) > 0) return;
    acks_[mid] = refused;
  }
  ackCv_.notify_all();
}

std::uint64_t MqttTransport::currentConnection() {
  std::lock_guard lock(ackMu_);
  return connection_;
}

MqttTransport::Ack MqttTransport::waitForAck(int mid, std::uint64_t connection, std::chrono::milliseconds timeout) {
  std::stop_token stop = stop_.get_token();
  // The service's stop ends the wait too: a broker that does not answer must not hold the stop.
  std::stop_callback onProcessStop(ProcessStopToken(), [this] {
    std::lock_guard lock(ackMu_);
    ackCv_.notify_all();
  });
  std::unique_lock lock(ackMu_);
  auto answered = [&] { return acks_.contains(mid) || connection_ != connection || ProcessStopping(); };
  ackCv_.wait_for(lock, stop, timeout, answered);
  if (connection_ != connection) return Ack::kLost;
  if (auto it = acks_.find(mid); it != acks_.end()) {
    const bool refused = it->second;
    acks_.erase(it);
    return refused ? Ack::kRefused : Ack::kGranted;
  }
  abandoned_.insert(mid);
  if (stop.stop_requested() || ProcessStopping()) return Ack::kStopped;
  return Ack::kTimedOut;
}

void MqttTransport::connectLoop(std::stop_token stop) {
  std::unique_lock lock(connectMu_);
  while (!stop.stop_requested()) {
    connectCv_.wait(lock, stop, [&] { return connectedPending_; });
    if (!connectedPending_) continue;
    connectedPending_ = false;
    lock.unlock();
    try {
      onConnect();
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> onConnect CRASHED with error :{}", e.what());
    }
    lock.lock();
  }
}

void MqttTransport::onConnect() {
  restoreSubscriptions();
  std::lock_guard lock(listenersMu_);
  for (const auto& [id, fn] : connectListeners_) {
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> connect listener CRASHED with error :{}", e.what());
    }
  }
}

int MqttTransport::AddConnectListener(std::function<void()> fn) {
  std::lock_guard lock(listenersMu_);
  const int id = ++lastListenerID_;
  connectListeners_.emplace(id, std::move(fn));
  return id;
}

void MqttTransport::RemoveConnectListener(int id) {
  std::lock_guard lock(listenersMu_);
  connectListeners_.erase(id);
}

void MqttTransport::restoreSubscriptions() {
  std::lock_guard lock(subMutex_);
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  if (subs_.empty()) return;
  // One request per QoS (in practice one): the library asks one QoS for every topic of a request.
  std::map<int, std::vector<char*>> byQos;
  for (auto& [topic, q] : subs_) byQos[q].push_back(const_cast<char*>(topic.c_str()));
  for (auto& entry : byQos) {
    const int qos = entry.first;
    std::vector<char*>& topics = entry.second;
    const std::uint64_t connection = currentConnection();
    int mid = 0;
    const int rc = link_->call(connected_, [&](mosquitto* c) {
      return mosquitto_subscribe_multiple(c, &mid, static_cast<int>(topics.size()), topics.data(), qos, 0, nullptr);
    });
    // The topics stay recorded whatever the answer: the next connection asks for them again. The wait
    // holds subMutex_, so it is bounded like any other.
    Ack ack = rc == MOSQ_ERR_SUCCESS ? waitForAck(mid, connection, ackTimeout_) : Ack::kLost;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
      spdlog::error("Can't subscribe. Error :{}", mosquitto_strerror(rc));
    } else if (ack == Ack::kLost) {
      spdlog::error("Can't subscribe. Error :{}", kDisconnected);
    } else if (ack == Ack::kRefused) {
      spdlog::error("Can't subscribe. Error :{}", kSubscriptionRefused);
    } else if (ack == Ack::kTimedOut) {
      spdlog::error("Can't subscribe. Error :{}", "subscribe timed out");
    }
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
}

// ---- subscriptions -----------------------------------------------------------------------------------

Error MqttTransport::Subscribe(const std::string& topic) {
  if (isBlank(topic)) return {};
  std::lock_guard lock(subMutex_);
  std::string full = AddGlobalPrefixToTopic(globalPrefix(), topic);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", full);
  if (!link_) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", clientErr_);
    return clientErr_;
  }
  const std::uint64_t connection = currentConnection();
  int mid = 0;
  const int rc = link_->call(connected_, [&](mosquitto* c) { return mosquitto_subscribe(c, &mid, full.c_str(), subQos_); });
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    Error err(mosquitto_strerror(rc));
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", err);
    return err;
  }
  switch (rc == MOSQ_ERR_NO_CONN ? Ack::kLost : waitForAck(mid, connection, ackTimeout_)) {
    case Ack::kGranted:
      subs_[full] = subQos_;
      return {};
    case Ack::kRefused:
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", kSubscriptionRefused);
      return Error(kSubscriptionRefused);
    case Ack::kLost:
    case Ack::kStopped:
      // Not refused, only not connected or cut off before the answer: the next connection subscribes
      // to the recorded topic. Holding subMutex meanwhile keeps its re-subscription from missing it.
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", kDisconnected);
      subs_[full] = subQos_;
      return Error(kDisconnected);
    case Ack::kTimedOut:
      break;
  }
  spdlog::error("<MqttAd> Subscribe operation timed out");
  // No answer because the connection is gone: as above, the next connection subscribes to it.
  if (!connected_) subs_[full] = subQos_;
  return Error("subscribe timed out");
}

Error MqttTransport::Unsubscribe(const std::string& topic) {
  return unsubscribeFull(AddGlobalPrefixToTopic(globalPrefix(), topic));
}

Error MqttTransport::unsubscribeFull(const std::string& full) {
  std::lock_guard lock(subMutex_);
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", full);
  if (!link_) return clientErr_;
  const std::uint64_t connection = currentConnection();
  int mid = 0;
  const int rc = link_->call(connected_, [&](mosquitto* c) { return mosquitto_unsubscribe(c, &mid, full.c_str()); });
  if (rc == MOSQ_ERR_NO_CONN) return Error(kDisconnected);
  if (rc != MOSQ_ERR_SUCCESS) return Error(mosquitto_strerror(rc));
  switch (waitForAck(mid, connection, ackTimeout_)) {
    case Ack::kGranted:
    case Ack::kRefused:
      subs_.erase(full);
      return {};
    case Ack::kLost:
    case Ack::kStopped:
      return Error(kDisconnected);
    case Ack::kTimedOut:
      break;
  }
  spdlog::error("<MqttAd> Unsubscribe operation timed out");
  return Error("unsubscribe timed out");
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics;
  {
    std::lock_guard lock(subMutex_);
    for (const auto& [topic, qos] : subs_) topics.push_back(topic);
  }
  for (const auto& topic : topics) {
    // The recorded topics carry the prefix already; Unsubscribe would add it a second time.
    if (Error err = unsubscribeFull(topic)) spdlog::error("unsubscribing from topic: {}", err);
  }
}

// ---- channels ----------------------------------------------------------------------------------------

void MqttTransport::RegisterChannel(const std::string& name, MessageChPtr ch) {
  std::lock_guard lock(channelRegMux_);
  registerLocked(name, std::move(ch));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageChPtr ch, VrelFilter filter) {
  std::lock_guard lock(channelRegMux_);
  registerLocked(name, std::move(ch));
  subFilters_[name] = std::move(filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageChPtr ch, FilterFunc filter) {
  std::lock_guard lock(channelRegMux_);
  registerLocked(name, std::move(ch));
  subFilterFuncs_[name] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lock(channelRegMux_);
  if (auto it = subChannels_.find(name); it != subChannels_.end()) {
    retire(*it->second);
    subChannels_.erase(it);
  }
  subFilters_.erase(name);
  subFilterFuncs_.erase(name);
}

void MqttTransport::registerLocked(const std::string& name, MessageChPtr ch) {
  auto& entry = subChannels_[name];
  // The same channel again (to change its filter) keeps what is waiting for it.
  if (entry && entry->ch == ch) return;
  if (entry) retire(*entry);
  entry = std::make_shared<ChannelEntry>();
  entry->name = name;
  entry->ch = std::move(ch);
}

void MqttTransport::retire(ChannelEntry& entry) {
  // Its owner may close it next: nothing more goes in, what waits for it is dropped. The delivery
  // thread holds handOverMu_ while it offers, so none of it is under way past this point.
  std::lock_guard lock(handOverMu_);
  entry.queue.clear();
  entry.bytes = 0;
  entry.headSince.reset();
  entry.dropped = 0;
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(channelRegMux_);
  msgHandler_ = std::move(handler);
}

void MqttTransport::SetHandOverLimits(std::size_t messages, std::size_t bytes) {
  std::lock_guard lock(handOverMu_);
  handOverMessages_ = messages;
  handOverBytes_ = bytes;
}

void MqttTransport::SetReceiveChTimeout(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(handOverMu_);
    receiveChTimeout_ = timeout;
  }
  deliveryWake_->Raise();
}

// ---- delivery ----------------------------------------------------------------------------------------

void MqttTransport::onMessage(std::string_view received, const void* payload, std::size_t size) {
  // On the network thread, inside the library's loop: nothing here may wait.
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", received);
    if (const std::size_t limit = maxPayloadSize_; size > limit) {
      spdlog::error("<MqttAd> Payload too large, dropped. Topic :{} size :{} bytes , limit :{} bytes", received, size,
                    limit);
      return;
    }
    // The library frees its buffer on return; a decoded envelope keeps views into this copy.
    auto bytes = std::make_shared<const std::string>(static_cast<const char*>(payload), size);
    if (std::string prefix = globalPrefix(); !isBlank(prefix)) {
      deliver(DetachGlobalPrefixFromTopic(received).Topic, std::move(bytes));
    } else {
      deliver(std::string(received), std::move(bytes));
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", "unknown exception");
  }
}

void MqttTransport::deliver(const std::string& topic, std::shared_ptr<const std::string> payload) {
  Result<Address> addr = NewAddressFromString(topic);
  if (addr.err) {
    spdlog::error("<MqttAd> Error processing address :{}", addr.err);
    return;
  }
  const bool isJ1 = addr.value.PayloadType == "j1";
  std::shared_ptr<const VrelMessage> envelope;
  Error decodeErr;
  if (isJ1) {
    auto decoded = NewMessageFromBytes(payload);
    decodeErr = decoded.err;
    if (decoded.value) envelope = std::make_shared<const VrelMessage>(std::move(*decoded.value));
  }
  // What a message holds on to, as counted against the hand-over bound of each channel it waits for.
  const std::size_t bytes = topic.size() + payload->size();

  // Offering never waits, so holding the lock here only orders delivery against registration:
  // once UnregisterChannel returns, nothing more is put into that channel.
  std::lock_guard lock(channelRegMux_);
  if (msgHandler_) {
    if (decodeErr) {
      spdlog::debug("{}", *payload);
      spdlog::error("<MqttAd> Error processing payload :{}", decodeErr);
      return;
    }
    msgHandler_(topic, addr.value, envelope.get(), *payload);
  }
  // One read-only Message serves every channel that wants it.
  std::shared_ptr<const Message> shared;
  for (const auto& [name, entry] : subChannels_) {
    if (!isChannelInterested(name, topic, addr.value, envelope.get())) continue;
    if (!shared) {
      auto m = std::make_shared<Message>();
      m->Topic = topic;
      m->Addr = addr.value;
      if (isJ1) {
        m->Payload = envelope;
      } else {
        m->RawPayload = *payload;
      }
      shared = std::move(m);
    }
    offer(entry, shared, bytes);
  }
}

void MqttTransport::offer(const std::shared_ptr<ChannelEntry>& entry, std::shared_ptr<const Message> m,
                          std::size_t bytes) {
  enum { queued, dropped, caughtUp } outcome;
  std::size_t waiting = 0, waitingBytes = 0;
  std::uint64_t droppedInAll = 0;
  {
    std::lock_guard lock(handOverMu_);
    // Straight in when nothing waits for the channel and it has room, else behind what waits.
    if (entry->queue.empty() && (entry->ch->TrySend(m) || entry->ch->IsClosed())) {
      if (entry->dropped == 0) return;
      // An overload with nothing waiting (a bound of 0) ends here rather than in the delivery thread.
      outcome = caughtUp;
      droppedInAll = std::exchange(entry->dropped, 0);
    } else if (entry->queue.size() < handOverMessages_ && entry->bytes + bytes <= handOverBytes_) {
      const bool first = entry->queue.empty();
      entry->queue.push_back({std::move(m), bytes});
      entry->bytes += bytes;
      if (!first) return;
      backlogged_.push_back(entry);
      outcome = queued;
    } else {
      ++handOverDrops_;
      // One line per overload; the total follows once the channel has caught up.
      if (entry->dropped++ > 0) return;
      outcome = dropped;
      waiting = entry->queue.size();
      waitingBytes = entry->bytes;
    }
  }
  switch (outcome) {
    case queued:
      deliveryWake_->Raise();  // the first message waiting for this channel
      break;
    case dropped:
      spdlog::error("<MqttAd> Channel hand-over full, message dropped. Channel :{} topic :{} waiting :{} messages , {} bytes",
                    entry->name, m->Topic, waiting, waitingBytes);
      break;
    case caughtUp:
      logCaughtUp(entry->name, droppedInAll);
      break;
  }
}

void MqttTransport::logCaughtUp(const std::string& name, std::uint64_t dropped) {
  spdlog::error("<MqttAd> Channel hand-over caught up. Channel :{} dropped :{} messages", name, dropped);
}

void MqttTransport::deliveryLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    try {
      deadline = deliverWaiting();
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> Delivery CRASHED with error :{}", e.what());
    }
    // Woken by a new hand-over, by room in a watched channel, by the time-out of a waiting message or a stop.
    deliveryWake_->WaitUntil(deadline, stop);
  }
}

std::chrono::steady_clock::time_point MqttTransport::deliverWaiting() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  int timedOut = 0;
  std::chrono::milliseconds timeout;
  std::vector<std::pair<std::string, std::uint64_t>> caughtUp;
  {
    std::lock_guard lock(handOverMu_);
    const Clock::time_point now = Clock::now();
    timeout = receiveChTimeout_;
    for (auto it = backlogged_.begin(); it != backlogged_.end();) {
      ChannelEntry& e = **it;
      while (!e.queue.empty()) {
        ChannelEntry::Pending& head = e.queue.front();
        const bool done = e.ch->TrySendOrWatch(head.msg, deliveryWake_);
        if (!done && e.ch->IsClosed()) {
          // Closed by its owner: it refuses everything that still waits for it.
          e.queue.clear();
          e.bytes = 0;
          e.headSince.reset();
          break;
        }
        if (!done) {
          if (!e.headSince) e.headSince = now;
          if (now - *e.headSince < timeout) {
            deadline = std::min(deadline, *e.headSince + timeout);
            break;
          }
          ++timedOut;
        }
        e.bytes -= head.bytes;
        e.queue.pop_front();
        e.headSince.reset();
      }
      if (e.queue.empty()) {
        if (e.dropped > 0) caughtUp.emplace_back(e.name, e.dropped);
        e.dropped = 0;
        it = backlogged_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (int i = 0; i < timedOut; ++i) spdlog::info("<MqttAd> Channel is not read for {}", seconds(timeout));
  for (const auto& [name, dropped] : caughtUp) logCaughtUp(name, dropped);
  return deadline;
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const VrelMessage* msg) {
  if (auto f = subFilterFuncs_.find(name); f != subFilterFuncs_.end() && f->second) {
    try {
      return f->second(topic, addr, msg);
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> Filter CRASHED with error :{}", e.what());
      return false;
    } catch (...) {
      spdlog::error("<MqttAd> Filter CRASHED with error :{}", "unknown exception");
      return false;
    }
  }
  auto it = subFilters_.find(name);
  if (it == subFilters_.end()) return true;
  const VrelFilter& filter = it->second;
  if (!utils::RouteIncludesTopic(filter.Topic, topic)) return false;
  if (msg == nullptr) return true;
  return (msg->Service == filter.Service || filter.Service == "*") &&
         (msg->Type == filter.Interface || filter.Interface == "*");
}

// ---- publishing --------------------------------------------------------------------------------------

// A topic taken from a peer's record or request may hold a wildcard, or be too deep or too long;
// publishing to it would make the broker drop the connection, and every publication after it until the
// reconnection would be lost unseen.
static Error checkPublishTopic(const std::string& topic) { return utils::CheckPublishTopic(topic); }

Error MqttTransport::publish(const std::string& topic, const std::string& payload) {
  // Refused here while not connected: the library would keep a QoS 1 message and send it late.
  const int rc = link_->call(connected_, [&](mosquitto* c) {
    return mosquitto_publish(c, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), pubQos_, false);
  });
  if (rc == MOSQ_ERR_SUCCESS) return {};
  if (rc == MOSQ_ERR_NO_CONN) return Error(kDisconnected);
  return Error(mosquitto_strerror(rc));
}

Error MqttTransport::Publish(Address address, const VrelMessage& message) {
  Result<std::string> payload = message.SerializeToJson();
  std::string topic = address.Serialize();
  if (std::string prefix = globalPrefix(); !isBlank(prefix)) topic = AddGlobalPrefixToTopic(prefix, topic);
  if (payload.err) return payload.err;
  if (Error err = checkPublishTopic(topic)) return err;
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (!link_) return {};
  // The outcome is not looked at: callers of Publish fire and forget.
  (void)publish(topic, payload.value);
  return {};
}

Error MqttTransport::PublishToTopic(const std::string& topic, const VrelMessage& message) {
  Result<std::string> payload = message.SerializeToJson();
  if (payload.err) return payload.err;
  std::string full = topic;
  if (std::string prefix = globalPrefix(); !isBlank(prefix)) full = AddGlobalPrefixToTopic(prefix, full);
  if (Error err = checkPublishTopic(full)) return err;
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", full);
  if (!link_) return clientErr_;
  return publish(full, payload.value);
}

Error MqttTransport::RespondToRequest(const VrelMessage& request, const VrelMessage& response) {
  if (request.ResponseToTopic.empty()) return Error("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

// ---- TLS ---------------------------------------------------------------------------------------------

Error MqttTransport::ConfigureTls(const std::string& privateKeyFileName, const std::string& certFileName,
                                  const std::string& certDir, bool isAws) {
  certDir_ = certDir;
  const std::string keyPath = joinPath(certDir, privateKeyFileName);
  const std::string certPath = joinPath(certDir, certFileName);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return Error(openSslError("tls: no context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (isAws) {
    static constexpr unsigned char kAlpn[] = "\x0ex-amzn-mqtt-ca";
    SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1);
  }

  Result<std::string> roots = ReadFile(joinPath(certDir, "root-ca-1.pem"));
  if (roots.err) return roots.err;
  for (const char* optional : {"root-ca-2.pem", "root-ca-3.pem"}) {
    Result<std::string> more = ReadFile(joinPath(certDir, optional));
    if (!more.err) roots.value += "\n" + more.value;
  }
  addTrusted(ctx.get(), roots.value);
  spdlog::info("CA certificates are loaded.");

  if (!isBlank(certPath)) {
    Result<std::string> cert = ReadFile(certPath);
    if (cert.err) return cert.err;
    spdlog::info("Certificate is loaded.");
  }
  if (!keyPath.empty()) {
    if (certPath.empty()) return Error("key specified but cert is not specified");
    if (Error err = checkKeyPair(certPath, keyPath)) return err;
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPath.c_str()) != 1)
      return Error(openSslError("tls: client certificate"));
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error(openSslError("tls: private key"));
  }
  if (!link_) return {};
  // The broker's name, or its address, must match its certificate.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  const std::string& host = link_->broker.host;
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  ERR_clear_error();
  std::unique_lock lock(link_->mu);
  if (link_->tls) SSL_CTX_free(link_->tls);
  link_->tls = ctx.release();
  return {};
}

}  // namespace vrelkit
