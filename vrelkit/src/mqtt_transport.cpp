#include "vrelkit/mqtt_transport.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <utility>

#include <spdlog/spdlog.h>

#include "vrelkit/clock.hpp"
#include "vrelkit/files.hpp"
#include "vrelkit/utils/topic.hpp"

namespace vrelkit {

namespace {

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Seconds as the log lines print them: whole numbers without a fraction.
double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

Error errorOf(const std::exception& e) { return Error(e.what()); }

constexpr int kMaxQueuedRequests = 100000;
// The longest wait between connection attempts, the library's and the background ones alike.
constexpr std::chrono::milliseconds kMaxReconnectPause = std::chrono::minutes(10);


// The directory, the separator and the name, also when the name is empty ("dir/"); a name alone when
// there is no directory.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return std::filesystem::path(name).lexically_normal().string();
  return std::filesystem::path(dir + "/" + name).lexically_normal().string();
}

// The library's own words for a refused call, without its numeric prefix.
std::string reasonOf(const mqtt::exception& e) {
  std::string reason = e.get_error_str();
  return reason.empty() ? e.what() : reason;
}

std::string openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Checks that the certificate and the key read and belong together, so that a bad pair is reported
// here rather than as an anonymous handshake failure at connect time.
Error checkKeyPair(const std::string& certPath, const std::string& keyPath) {
  Result<std::string> cert = ReadFile(certPath);
  if (cert.err) return cert.err;
  Result<std::string> key = ReadFile(keyPath);
  if (key.err) return key.err;
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> cbio(BIO_new_mem_buf(cert.value.data(), static_cast<int>(cert.value.size())),
                                                 &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!x509) return Error(openSslError("tls: failed to find any PEM data in certificate input"));
  std::unique_ptr<BIO, decltype(&BIO_free)> kbio(BIO_new_mem_buf(key.value.data(), static_cast<int>(key.value.size())),
                                                 &BIO_free);
  // An empty passphrase callback result: encrypted keys fail here instead of prompting on a terminal.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(kbio.get(), nullptr, noPassword, nullptr),
                                                           &EVP_PKEY_free);
  if (!pkey) return Error(openSslError("tls: failed to find any PEM data in key input"));
  if (X509_check_private_key(x509.get(), pkey.get()) != 1)
    return Error(openSslError("tls: private key does not match public key"));
  return {};
}

}  // namespace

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
  // The library has no separate ping or write time-out: a dead peer is found by the keep-alive.
  serverURI_ = serverURI;
  clientID_ = clientID;
  mqttOptions_.set_mqtt_version(MQTTVERSION_3_1_1);
  mqttOptions_.set_clean_session(cleanSession);
  mqttOptions_.set_keep_alive_interval(std::chrono::seconds(30));
  mqttOptions_.set_connect_timeout(std::chrono::seconds(30));
  mqttOptions_.set_automatic_reconnect(std::chrono::seconds(1), kMaxReconnectPause);
  if (!username.empty()) mqttOptions_.set_user_name(username);
  if (!password.empty()) mqttOptions_.set_password(password);
  createClient();
  deliveryThread_ = std::jthread([this](std::stop_token stop) { deliveryLoop(stop); });
  connectThread_ = std::jthread([this](std::stop_token stop) { connectLoop(stop); });
}

void MqttTransport::createClient() {
  if (client_) {
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // Not connecting yet (ConfigureTls runs before Start): nothing can call back meanwhile.
    }
  }
  // The library refuses a publication once its queue of outgoing requests holds the buffer limit,
  // connected or not; its default of 100 drops ordinary bursts, so allow far more. Raising the limit
  // turns on buffering while disconnected, which would send a switch command or a request minutes
  // late after a reconnection: off again, so that a publication during an outage fails at once.
  mqtt::create_options options(MQTTVERSION_3_1_1, kMaxQueuedRequests);
  options.set_send_while_disconnected(false);
  try {
    client_ = std::make_unique<mqtt::async_client>(serverURI_, clientID_, options, nullptr);
  } catch (const mqtt::exception& e) {
    // An address the library cannot use (an unknown scheme, a leading blank): quoted as written.
    client_.reset();
    clientErr_ = Error::Format("broker address \"{}\" refused: {}", serverURI_, reasonOf(e));
    return;
  } catch (const std::exception& e) {
    client_.reset();
    clientErr_ = Error::Format("broker address \"{}\" refused: {}", serverURI_, e.what());
    return;
  }
  clientErr_ = {};
  client_->set_message_callback([this](mqtt::const_message_ptr msg) { onMessage(msg); });
  client_->set_connected_handler([this](const std::string&) { onConnectSignal(); });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    try {
      if (connectionLost_) connectionLost_(cause);
    } catch (const std::exception& e) {
      spdlog::error("<MqttAd> Connection lost handler CRASHED with error :{}", e.what());
    } catch (...) {
      spdlog::error("<MqttAd> Connection lost handler CRASHED with error :{}", "unknown exception");
    }
  });
}

MqttTransport::~MqttTransport() {
  stop_.request_stop();
  deliveryThread_.request_stop();
  connectThread_.request_stop();
  // The connect thread may be using the client: let it finish first.
  if (connectThread_.joinable()) connectThread_.join();
  if (client_) {
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // Refused while a connection attempt is under way: the callbacks then stay until the client is
      // destroyed below, while every member they touch is still alive.
    }
    try {
      if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
      // Going away anyway.
    }
  }
  if (deliveryThread_.joinable()) deliveryThread_.join();
  client_.reset();
  if (!trustStoreFile_.empty()) std::remove(trustStoreFile_.c_str());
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

bool MqttTransport::IsConnected() const { return client_ && client_->is_connected(); }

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
  // Retrying cannot help an address the library refused.
  if (!client_) return clientErr_;
  Error last;
  for (int n = 1; n < startFailRetryCount_; n++) {
    try {
      client_->connect(mqttOptions_)->wait();
      return {};
    } catch (const std::exception& e) {
      last = errorOf(e);
    }
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    if (!SleepFor(retryPauseUnit_ * (n * n), stop_.get_token())) return last;
  }
  if (last) {
    // The library reconnects by itself only once a connection has succeeded: until then it is ours to
    // do, or the service would stay deaf when it starts before its broker.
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

void MqttTransport::onConnectSignal() {
  // Re-subscribing waits for the broker's answer, which arrives on the library's own thread: do it on
  // ours. One pending signal is enough, a later connection finds the same topics.
  std::lock_guard lock(connectMu_);
  connectedPending_ = true;
  keepConnecting_ = false;
  connectCv_.notify_all();
}

bool MqttTransport::connectOnce(std::stop_token stop) {
  if (!client_) return false;
  try {
    mqtt::token_ptr tok = client_->connect(mqttOptions_);
    // Looking up now and then only lets the transport be destroyed during a long connect time-out.
    while (!tok->wait_for(std::chrono::seconds(1))) {
      if (stop.stop_requested()) return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("<MqttAd> Connection failed :{}", e.what());
    return false;
  }
}

void MqttTransport::connectLoop(std::stop_token stop) {
  std::unique_lock lock(connectMu_);
  while (!stop.stop_requested()) {
    if (connectedPending_) {
      connectedPending_ = false;
      lock.unlock();
      try {
        onConnect();
      } catch (const std::exception& e) {
        spdlog::error("<MqttAd> onConnect CRASHED with error :{}", e.what());
      }
      lock.lock();
    } else if (keepConnecting_) {
      lock.unlock();
      const bool connected = connectOnce(stop);
      lock.lock();
      if (connected) {
        // The connected handler restores the subscriptions; the library's own reconnection takes over.
        keepConnecting_ = false;
        continue;
      }
      const std::chrono::milliseconds pause = reconnectPause_;
      spdlog::info("<MqttAd> Still no connection with MQTT broker , retrying after {} sec.... ", seconds(pause));
      reconnectPause_ = std::min(pause * 2, kMaxReconnectPause);
      connectCv_.wait_for(lock, stop, pause, [&] { return connectedPending_ || !keepConnecting_; });
    } else {
      connectCv_.wait(lock, stop, [&] { return connectedPending_ || keepConnecting_; });
    }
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
  std::vector<std::string> names;
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [topic, q] : subs_) {
    names.push_back(topic);
    qos.push_back(q);
  }
  auto topics = mqtt::string_collection::create(std::move(names));
  try {
    // No time-out: the broker answers or the connection drops, which fails the request. Looking up
    // now and then only lets the transport be destroyed meanwhile.
    mqtt::token_ptr tok = client_->subscribe(topics, qos);
    std::stop_token stop = stop_.get_token();
    while (!tok->wait_for(std::chrono::seconds(1)) && !stop.stop_requested()) {
    }
  } catch (const std::exception& e) {
    spdlog::error("Can't subscribe. Error :{}", e.what());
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
  if (!client_) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", clientErr_);
    return clientErr_;
  }
  bool acknowledged = false;
  try {
    acknowledged = client_->subscribe(full, subQos_)->wait_for(ackTimeout_);
  } catch (const mqtt::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    // Not refused, only not connected, or the connection went while the request was out (operation
    // incomplete): the next connection subscribes to the recorded topic. Holding subMutex meanwhile
    // keeps that connection's re-subscription from missing it.
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED || e.get_return_code() == MQTTASYNC_OPERATION_INCOMPLETE) {
      subs_[full] = subQos_;
    }
    return errorOf(e);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    return errorOf(e);
  }
  if (!acknowledged) {
    spdlog::error("<MqttAd> Subscribe operation timed out");
    // No answer because the connection is gone: as above, the next connection subscribes to it.
    if (!client_->is_connected()) subs_[full] = subQos_;
    return Error("subscribe timed out");
  }
  subs_[full] = subQos_;
  return {};
}

Error MqttTransport::Unsubscribe(const std::string& topic) {
  return unsubscribeFull(AddGlobalPrefixToTopic(globalPrefix(), topic));
}

Error MqttTransport::unsubscribeFull(const std::string& full) {
  std::lock_guard lock(subMutex_);
  spdlog::debug("<MqttAd> Unsubscribing from topic:{}", full);
  if (!client_) return clientErr_;
  bool acknowledged = false;
  try {
    acknowledged = client_->unsubscribe(full)->wait_for(ackTimeout_);
  } catch (const std::exception& e) {
    return errorOf(e);
  }
  if (!acknowledged) {
    spdlog::error("<MqttAd> Unsubscribe operation timed out");
    return Error("unsubscribe timed out");
  }
  subs_.erase(full);
  return {};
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

void MqttTransport::onMessage(const mqtt::const_message_ptr& msg) {
  // On the library's thread, with the library's lock held: nothing here may wait.
  try {
    const std::string& received = msg->get_topic();
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", received);
    const std::size_t size = msg->get_payload_str().size();
    if (const std::size_t limit = maxPayloadSize_; size > limit) {
      spdlog::error("<MqttAd> Payload too large, dropped. Topic :{} size :{} bytes , limit :{} bytes", received, size,
                    limit);
      return;
    }
    if (std::string prefix = globalPrefix(); !isBlank(prefix)) {
      deliver(DetachGlobalPrefixFromTopic(received).Topic, msg);
    } else {
      deliver(received, msg);
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", "unknown exception");
  }
}

void MqttTransport::deliver(const std::string& topic, const mqtt::const_message_ptr& msg) {
  Result<Address> addr = NewAddressFromString(topic);
  if (addr.err) {
    spdlog::error("<MqttAd> Error processing address :{}", addr.err);
    return;
  }
  const bool isJ1 = addr.value.PayloadType == "j1";
  std::shared_ptr<const VrelMessage> envelope;
  Error decodeErr;
  if (isJ1) {
    auto decoded = NewMessageFromBytes(msg->get_payload_ref().ptr());
    decodeErr = decoded.err;
    if (decoded.value) envelope = std::make_shared<const VrelMessage>(std::move(*decoded.value));
  }
  // What a message holds on to, as counted against the hand-over bound of each channel it waits for.
  const std::size_t bytes = topic.size() + msg->get_payload_str().size();

  // Offering never waits, so holding the lock here only orders delivery against registration:
  // once UnregisterChannel returns, nothing more is put into that channel.
  std::lock_guard lock(channelRegMux_);
  if (msgHandler_) {
    if (decodeErr) {
      spdlog::debug("{}", msg->get_payload_str());
      spdlog::error("<MqttAd> Error processing payload :{}", decodeErr);
      return;
    }
    msgHandler_(topic, addr.value, envelope.get(), msg->get_payload_str());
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
        m->RawPayload = msg->get_payload_str();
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

// A topic taken from a peer's record may hold a wildcard; publishing to it would make the broker drop
// the connection, and every publication after it until the reconnection would be lost unseen.
static Error checkPublishTopic(const std::string& topic) {
  if (topic.find_first_of("+#") != std::string::npos) {
    return Error("wildcards are not allowed in a publish topic: " + topic);
  }
  return {};
}

Error MqttTransport::Publish(Address address, const VrelMessage& message) {
  Result<std::string> payload = message.SerializeToJson();
  std::string topic = address.Serialize();
  if (std::string prefix = globalPrefix(); !isBlank(prefix)) topic = AddGlobalPrefixToTopic(prefix, topic);
  if (payload.err) return payload.err;
  if (Error err = checkPublishTopic(topic)) return err;
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (!client_) return {};
  try {
    client_->publish(topic, payload.value.data(), payload.value.size(), pubQos_, false);
  } catch (const std::exception&) {
    // The outcome of a publication is not looked at: callers of Publish fire and forget.
  }
  return {};
}

Error MqttTransport::PublishToTopic(const std::string& topic, const VrelMessage& message) {
  Result<std::string> payload = message.SerializeToJson();
  if (payload.err) return payload.err;
  std::string full = topic;
  if (std::string prefix = globalPrefix(); !isBlank(prefix)) full = AddGlobalPrefixToTopic(prefix, full);
  if (Error err = checkPublishTopic(full)) return err;
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", full);
  if (!client_) return clientErr_;
  try {
    client_->publish(full, payload.value.data(), payload.value.size(), pubQos_, false);
  } catch (const std::exception& e) {
    return errorOf(e);
  }
  return {};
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

  mqtt::ssl_options ssl;
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);  // the broker's name must match its certificate
  if (isAws) ssl.set_alpn_protos({"x-amzn-mqtt-ca"});

  // The library reads the trusted authorities from one file: gather them.
  Result<std::string> roots = ReadFile(joinPath(certDir, "root-ca-1.pem"));
  if (roots.err) return roots.err;
  for (const char* optional : {"root-ca-2.pem", "root-ca-3.pem"}) {
    Result<std::string> more = ReadFile(joinPath(certDir, optional));
    if (!more.err) roots.value += "\n" + more.value;
  }
  std::string storePath = trustStoreFile_;
  if (storePath.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrelkit-ca-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return Error::Format("create trust store: {}", std::strerror(errno));
    close(fd);
    storePath = tmpl;
  }
  {
    std::ofstream out(storePath, std::ios::binary | std::ios::trunc);
    out << roots.value;
    if (!out) return Error::Format("write trust store {}: {}", storePath, std::strerror(errno));
  }
  trustStoreFile_ = storePath;
  ssl.set_trust_store(storePath);
  spdlog::info("CA certificates are loaded.");

  if (!isBlank(certPath)) {
    Result<std::string> cert = ReadFile(certPath);
    if (cert.err) return cert.err;
    spdlog::info("Certificate is loaded.");
  }
  if (!keyPath.empty()) {
    if (certPath.empty()) return Error("key specified but cert is not specified");
    if (Error err = checkKeyPair(certPath, keyPath)) return err;
    ssl.set_key_store(certPath);
    ssl.set_private_key(keyPath);
  }
  mqttOptions_.set_ssl(std::move(ssl));
  createClient();
  return {};
}

}  // namespace vrelkit
