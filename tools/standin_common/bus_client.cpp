/*
 * Wraps a mosquitto client whose network loop runs on its own thread. Start connects and waits
 * until the first subscriptions are confirmed, incoming messages go to the handler, and Publish
 * can wait for acknowledgements. The static callbacks get the object back through the user pointer
 * and update the shared counters under mu_, waking waiters through cv_.
 */
#include "bus_client.hpp"

#include <mosquitto.h>

#include <stdexcept>
#include <utility>

namespace standin {

namespace {

// The library must be initialised before any client is created, so this runs during static
// initialisation.
const int kLibraryReady = mosquitto_lib_init();

}  // namespace

BusClient::BusClient(std::string brokerUri, std::string clientId, std::vector<std::string> topics, Handler handler,
                     BusTls tls)
    : handler_(std::move(handler)), topics_(std::move(topics)) {
  (void)kLibraryReady;
  std::string rest = brokerUri.substr(brokerUri.find("://") == std::string::npos ? 0 : brokerUri.find("://") + 3);
  if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host_ = rest.substr(0, colon);
    port_ = std::stoi(rest.substr(colon + 1));
  } else {
    host_ = rest;
  }
  client_ = mosquitto_new(clientId.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed for " + clientId);
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Reconnect delays grow in even steps from 1 to 5 s.
  mosquitto_reconnect_delay_set(client_, 1, 5, false);
  mosquitto_max_inflight_messages_set(client_, 0);  // bursts go out at once
  if (!tls.caFile.empty()) {
    mosquitto_tls_set(client_, tls.caFile.c_str(), nullptr, tls.certFile.empty() ? nullptr : tls.certFile.c_str(),
                      tls.keyFile.empty() ? nullptr : tls.keyFile.c_str(), nullptr);
  }
  mosquitto_connect_callback_set(client_, &BusClient::onConnect);
  mosquitto_subscribe_callback_set(client_, &BusClient::onSubscribe);
  mosquitto_publish_callback_set(client_, &BusClient::onPublish);
  mosquitto_message_callback_set(client_, [](mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<BusClient*>(obj);
    // The handler runs without mu_ held, so it can call Publish, which takes that lock.
    if (self->handler_) {
      self->handler_(m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
    }
  });
}

BusClient::~BusClient() {
  // The network thread has to end before the client it works on is destroyed.
  Stop();
  mosquitto_destroy(client_);
}

void BusClient::onConnect(mosquitto* m, void* obj, int rc) {
  auto* self = static_cast<BusClient*>(obj);
  if (rc != 0) return;
  // A clean session lost its subscriptions with the connection: take them again.
  std::lock_guard lock(self->mu_);
  if (!self->topics_.empty()) {
    std::vector<char*> subs;
    for (auto& t : self->topics_) subs.push_back(t.data());
    int mid = -1;
    if (mosquitto_subscribe_multiple(m, &mid, static_cast<int>(subs.size()), subs.data(), 1, 0, nullptr) ==
        MOSQ_ERR_SUCCESS)
      self->pendingSubscriptions_.insert(mid);
  }
  // Set under the same lock as the pending id, so Start cannot see a connection with nothing
  // pending before the subscription is registered.
  self->connected_ = true;
  self->cv_.notify_all();
}

void BusClient::onSubscribe(mosquitto*, void* obj, int mid, int, const int*) {
  auto* self = static_cast<BusClient*>(obj);
  std::lock_guard lock(self->mu_);
  self->pendingSubscriptions_.erase(mid);
  self->cv_.notify_all();
}

void BusClient::onPublish(mosquitto*, void* obj, int) {
  auto* self = static_cast<BusClient*>(obj);
  std::lock_guard lock(self->mu_);
  if (self->unacked_ > 0) --self->unacked_;
  self->cv_.notify_all();
}

std::string BusClient::Start() {
  int rc = mosquitto_connect(client_, host_.c_str(), port_, 60);
  if (rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
  rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) return mosquitto_strerror(rc);
  // Set once the loop runs, so after a timeout below Stop still has a thread to end, while after
  // an earlier failure it does nothing.
  started_ = true;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_ && pendingSubscriptions_.empty(); }))
    return "not connected and subscribed in 10 s";
  return "";
}

void BusClient::Stop() {
  if (!started_) return;
  started_ = false;
  // Disconnecting first lets the loop finish; the unforced stop then waits for its thread.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
}

bool BusClient::Subscribe(const std::string& topic) {
  std::unique_lock lock(mu_);
  // Stored first so that onConnect takes the topic again after a reconnect.
  topics_.push_back(topic);
  int mid = -1;
  if (mosquitto_subscribe(client_, &mid, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
  // mu_ is held since before the request, so onSubscribe cannot erase the id before it is
  // inserted.
  pendingSubscriptions_.insert(mid);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !pendingSubscriptions_.contains(mid); });
}

bool BusClient::Publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds wait) {
  std::size_t before;
  {
    std::lock_guard lock(mu_);
    // Counted before sending, because the acknowledgement can arrive before mosquitto_publish
    // returns. With 2 outstanding, before is 2, the count becomes 3, and the wait lasts until it
    // is back at 2.
    before = unacked_++;
  }
  if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
      MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mu_);
    if (unacked_ > 0) --unacked_;
    return false;
  }
  // False after a timeout does not withdraw the message, which the library has already accepted.
  return wait.count() == 0 || WaitForAcks(before, wait);
}

bool BusClient::WaitForAcks(std::size_t atMost, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return unacked_ <= atMost; });
}

}  // namespace standin
