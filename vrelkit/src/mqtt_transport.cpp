#include "vrelkit/mqtt_transport.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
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
#include <sstream>

#include <spdlog/spdlog.h>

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

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error::Format("open {}: {}", path, std::strerror(errno))};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {{}, Error::Format("read {}: {}", path, std::strerror(errno))};
  return {s.str(), {}};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (name.empty()) return {};
  return (std::filesystem::path(dir) / name).lexically_normal().string();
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
  Result<std::string> cert = readFile(certPath);
  if (cert.err) return cert.err;
  Result<std::string> key = readFile(keyPath);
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
  if (client_) client_->disable_callbacks();
  // The library refuses a publication once its queue of outgoing requests holds the buffer limit,
  // connected or not; its default of 100 drops ordinary bursts, so allow far more.
  client_ = std::make_unique<mqtt::async_client>(serverURI_, clientID_,
                                                 mqtt::create_options(MQTTVERSION_3_1_1, kMaxQueuedRequests), nullptr);
  client_->set_message_callback([this](mqtt::const_message_ptr msg) { enqueueMessage(std::move(msg)); });
  client_->set_connected_handler([this](const std::string&) { onConnectSignal(); });
  client_->set_connection_lost_handler([this](const std::string& cause) {
    if (connectionLost_) connectionLost_(cause);
  });
}

MqttTransport::~MqttTransport() {
  stop_.request_stop();
  deliveryThread_.request_stop();
  connectThread_.request_stop();
  // Closing first frees the library's thread if it is waiting for room in the buffer.
  inbound_.Close();
  // The connect thread may be using the client: let it finish first.
  if (connectThread_.joinable()) connectThread_.join();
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

bool MqttTransport::IsConnected() const { return client_->is_connected(); }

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
  Error last;
  for (int n = 1; n < startFailRetryCount_; n++) {
    try {
      client_->connect(mqttOptions_)->wait();
      return {};
    } catch (const std::exception& e) {
      last = errorOf(e);
    }
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_token stop = stop_.get_token();
    cv.wait_for(lock, stop, retryPauseUnit_ * (n * n), [] { return false; });
    if (stop.stop_requested()) return last;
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
  bool acknowledged = false;
  try {
    acknowledged = client_->subscribe(full, subQos_)->wait_for(ackTimeout_);
  } catch (const mqtt::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    // Not refused, only not connected: the next connection subscribes to the recorded topic. Holding
    // subMutex meanwhile keeps that connection's re-subscription from missing it.
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) subs_[full] = subQos_;
    return errorOf(e);
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    return errorOf(e);
  }
  if (!acknowledged) {
    spdlog::error("<MqttAd> Subscribe operation timed out");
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
  subChannels_[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageChPtr ch, VrelFilter filter) {
  std::lock_guard lock(channelRegMux_);
  subChannels_[name] = std::move(ch);
  subFilters_[name] = std::move(filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageChPtr ch, FilterFunc filter) {
  std::lock_guard lock(channelRegMux_);
  subChannels_[name] = std::move(ch);
  subFilterFuncs_[name] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lock(channelRegMux_);
  subChannels_.erase(name);
  subFilters_.erase(name);
  subFilterFuncs_.erase(name);
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(channelRegMux_);
  msgHandler_ = std::move(handler);
}

// ---- delivery ----------------------------------------------------------------------------------------

void MqttTransport::enqueueMessage(mqtt::const_message_ptr msg) {
  // Blocks the library's thread only while the buffer of 100 is full.
  (void)inbound_.Send(std::move(msg));
}

void MqttTransport::deliveryLoop(std::stop_token stop) {
  // Messages still buffered when the transport goes away are dropped.
  while (!stop.stop_requested()) {
    auto msg = inbound_.Receive(stop);
    if (!msg) break;
    onMessage(*msg);
  }
}

void MqttTransport::onMessage(const mqtt::const_message_ptr& msg) {
  try {
    const std::string& received = msg->get_topic();
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", received);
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

  // Holding the lock for the whole delivery keeps a channel from being unregistered (and then closed by
  // its owner) while a message is being offered to it.
  std::lock_guard lock(channelRegMux_);
  if (msgHandler_) {
    if (decodeErr) {
      spdlog::debug("{}", msg->get_payload_str());
      spdlog::error("<MqttAd> Error processing payload :{}", decodeErr);
      return;
    }
    msgHandler_(topic, addr.value, envelope.get(), msg->get_payload_str());
  }
  for (const auto& [name, ch] : subChannels_) {
    if (!isChannelInterested(name, topic, addr.value, envelope.get())) continue;
    auto m = std::make_shared<Message>();
    m->Topic = topic;
    m->Addr = addr.value;
    if (isJ1) {
      m->Payload = envelope;
    } else {
      m->RawPayload = msg->get_payload_str();
    }
    if (!ch->SendFor(std::move(m), receiveChTimeout_)) {
      spdlog::info("<MqttAd> Channel is not read for {}", seconds(receiveChTimeout_));
    }
  }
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

Error MqttTransport::Publish(Address address, const VrelMessage& message) {
  Result<std::string> payload = message.SerializeToJson();
  std::string topic = address.Serialize();
  if (std::string prefix = globalPrefix(); !isBlank(prefix)) topic = AddGlobalPrefixToTopic(prefix, topic);
  if (payload.err) return payload.err;
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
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
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", full);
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
  Result<std::string> roots = readFile(joinPath(certDir, "root-ca-1.pem"));
  if (roots.err) return roots.err;
  for (const char* optional : {"root-ca-2.pem", "root-ca-3.pem"}) {
    Result<std::string> more = readFile(joinPath(certDir, optional));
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
    Result<std::string> cert = readFile(certPath);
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
