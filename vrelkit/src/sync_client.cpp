/*
 * Turns publish/subscribe messaging into a blocking request and reply. Each exchange puts its own
 * inbound channel on a transport, starts a listener thread that picks matching messages out of
 * that channel, publishes the request, then waits on a second channel for the first match, a
 * timeout or process stop. The transport is the client's own or, with pooling on, one borrowed for
 * that exchange.
 */
#include "vrelkit/sync_client.hpp"

#include <thread>

#include <spdlog/spdlog.h>

#include "vrelkit/process_stop.hpp"
#include "vrelkit/uuid.hpp"

namespace vrelkit {

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport) : mqttTransport_(std::move(transport)) {}

void SyncClient::EnableConnectionPool(std::shared_ptr<MqttConnectionPool> pool) {
  mqttConnPool_ = std::move(pool);
  // A null pool turns pooling off. Switch only between exchanges: the flag is read once to borrow
  // and again in the cleanup to return.
  isConnPoolEnabled_ = mqttConnPool_ != nullptr;
}

void SyncClient::AddSubscription(const std::string& topic) {
  if (Error err = mqttTransport_->Subscribe(topic)) spdlog::error("<SyncClient> error subscribing to topic:{}", err);
}

Result<std::optional<VrelMessage>> SyncClient::SendVrelWithTopicResponse(
    const std::string& requestTopic, const VrelMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, int timeoutSec) {
  // With autoSubscribe false nothing is subscribed here, so the response topic must already be
  // subscribed on the transport in use.
  return sendVrelWithTopicResponse(requestTopic, request, responseTopic, responseService, responseType,
                                   std::chrono::seconds(timeoutSec), false);
}

Result<std::optional<VrelMessage>> SyncClient::sendVrelWithTopicResponse(
    const std::string& requestTopic, const VrelMessage& request, const std::string& responseTopic,
    const std::string& responseService, const std::string& responseType, std::chrono::milliseconds timeout,
    bool autoSubscribe) {
  auto inbound = std::make_shared<MessageCh>(10);
  // The unique name keeps concurrent exchanges on one transport apart.
  const std::string name = NewUUID();
  std::shared_ptr<MqttTransport> transport;
  int64_t connId = 0;
  const bool subscribeResponse = autoSubscribe && !responseTopic.empty();
  std::shared_ptr<ResponseCh> responses;
  std::jthread listener;

  // Runs on both exits. Closing `inbound` ends the listener's read loop and closing `responses`
  // frees a blocked send; both must precede the join, which would otherwise wait on a thread still
  // blocked.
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
    // A listener still offering a response that nobody will take gives up at once.
    if (responses) responses->Close();
    if (listener.joinable()) listener.join();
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

  // The channel and listener are in place before subscribing and publishing, so even an immediate
  // reply is caught.
  transport->RegisterChannel(name, inbound);
  responses = std::make_shared<ResponseCh>(0);
  listener = startResponseListener(inbound, responses, request, responseTopic, responseService, responseType, timeout);
  if (subscribeResponse) {
    if (Error err = transport->Subscribe(responseTopic))
      spdlog::error("<SyncClient> error subscribing to topic:{}", err);
  }
  // A failed publish is only logged; the wait below still runs, normally to its timeout.
  if (Error err = transport->PublishToTopic(requestTopic, request))
    spdlog::error("<SyncClient> error publishing to topic:{}", err);

  Result<std::optional<VrelMessage>> result;
  // An empty result means either timeout or stop, so the stop state is checked next to choose the
  // error.
  if (auto response = responses->ReceiveFor(timeout, ProcessStopToken())) {
    result.value = **response;
  } else if (ProcessStopping()) {
    result.err = Error("request abandoned: the service is stopping");
  } else {
    spdlog::info("<SyncClient> No response from queue for {}", std::chrono::duration<double>(timeout).count());
    result.err = Error("request timed out");
  }
  cleanUp();
  return result;
}

std::jthread SyncClient::startResponseListener(MessageChPtr inbound, std::shared_ptr<ResponseCh> responses,
                                               const VrelMessage& request, const std::string& responseTopic,
                                               const std::string& responseService, const std::string& responseType,
                                               std::chrono::milliseconds timeout) {
  spdlog::debug("<SyncClient> Msg listener is started");
  // It reads until the exchange closes the inbound channel; it owns everything it touches.
  return std::jthread([inbound, responses, requestUID = request.UID, responseTopic, responseService, responseType,
                       timeout] {
    while (auto msg = inbound->Receive()) {
      const std::shared_ptr<const VrelMessage>& env = (*msg)->Payload;
      if (!env) continue;
      // The topic is compared as exact text, without wildcard matching.
      const bool expected =
          env->Type == responseType && env->Service == responseService && (*msg)->Topic == responseTopic;
      // Either test suffices: a reply on another topic passes if its CorrelationID equals the
      // request's UID.
      if (expected || env->CorrelationID == requestUID) (void)responses->SendFor(env, timeout);
    }
  });
}

}  // namespace vrelkit
