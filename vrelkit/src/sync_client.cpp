#include "vrelkit/sync_client.hpp"

#include <thread>

#include <spdlog/spdlog.h>

#include "vrelkit/uuid.hpp"

namespace vrelkit {

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport) : mqttTransport_(std::move(transport)) {}

void SyncClient::EnableConnectionPool(std::shared_ptr<MqttConnectionPool> pool) {
  mqttConnPool_ = std::move(pool);
  isConnPoolEnabled_ = mqttConnPool_ != nullptr;
}

void SyncClient::AddSubscription(const std::string& topic) {
  if (Error err = mqttTransport_->Subscribe(topic)) spdlog::error("<SyncClient> error subscribing to topic:{}", err);
}

Result<std::optional<VrelMessage>> SyncClient::SendVrelWithTopicResponse(
    const std::string& requestTopic, const VrelMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, int timeoutSec) {
  return sendVrelWithTopicResponse(requestTopic, request, responseTopic, responseService, responseType,
                                   std::chrono::seconds(timeoutSec), false);
}

Result<std::optional<VrelMessage>> SyncClient::sendVrelWithTopicResponse(
    const std::string& requestTopic, const VrelMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, std::chrono::milliseconds timeout,
    bool autoSubscribe) {
  auto inbound = std::make_shared<MessageCh>(10);
  const std::string name = NewUUID();
  std::shared_ptr<MqttTransport> transport;
  int64_t connId = 0;
  const bool subscribeResponse = autoSubscribe && !responseTopic.empty();

  auto cleanUp = [&] {
    if (subscribeResponse && transport) {
      if (Error err = transport->Unsubscribe(responseTopic))
        spdlog::error("<SyncClient> error unsubscribing from topic:{}", err);
    }
    if (transport) {
      // Unregistered before closed: the transport never offers a message to a closed channel.
      transport->UnregisterChannel(name);
      inbound->Close();
      if (isConnPoolEnabled_) mqttConnPool_->ReturnConnection(connId);
    }
  };

  if (isConnPoolEnabled_) {
    BorrowedConnection borrowed = mqttConnPool_->BorrowConnection();
    connId = borrowed.id;
    transport = borrowed.transport;
    if (borrowed.err) {
      cleanUp();
      return {std::nullopt, borrowed.err};
    }
  } else {
    transport = mqttTransport_;
  }

  transport->RegisterChannel(name, inbound);
  auto responses = startResponseListener(inbound, request, responseTopic, responseService, responseType, timeout);
  if (subscribeResponse) {
    if (Error err = transport->Subscribe(responseTopic))
      spdlog::error("<SyncClient> error subscribing to topic:{}", err);
  }
  if (Error err = transport->PublishToTopic(requestTopic, request))
    spdlog::error("<SyncClient> error publishing to topic:{}", err);

  Result<std::optional<VrelMessage>> result;
  if (auto response = responses->ReceiveFor(timeout)) {
    result.value = **response;
  } else {
    spdlog::info("<SyncClient> No response from queue for {}", std::chrono::duration<double>(timeout).count());
    result.err = Error("request timed out");
  }
  cleanUp();
  return result;
}

std::shared_ptr<SyncClient::ResponseCh> SyncClient::startResponseListener(
    MessageChPtr inbound, const VrelMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, std::chrono::milliseconds timeout) {
  spdlog::debug("<SyncClient> Msg listener is started");
  auto responses = std::make_shared<ResponseCh>(0);
  // Detached: it ends when the exchange closes the inbound channel, at the latest one time-out later
  // when it was offering a response that nobody took. It owns everything it touches.
  std::thread([inbound, responses, requestUID = request.UID, responseTopic, responseService, responseType,
               timeout] {
    while (auto msg = inbound->Receive()) {
      const std::shared_ptr<const VrelMessage>& env = (*msg)->Payload;
      if (!env) continue;
      const bool expected =
          env->Type == responseType && env->Service == responseService && (*msg)->Topic == responseTopic;
      if (expected || env->CorrelationID == requestUID) (void)responses->SendFor(env, timeout);
    }
  }).detach();
  return responses;
}

}  // namespace vrelkit
