// The order queue of the flexibility company: one poll fetches at most one order, acts on it, answers
// it and removes it from the queue, in that order.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar {

namespace {
constexpr int kDeleteAttempts = 60;
// Answers the company could not take are kept for later polls, up to this many (the oldest go first).
constexpr std::size_t kMaxOwedAnswers = 20;
}  // namespace

void DudeVazar::oweAnswer(const WeltoResponse& response) {
  auto body = vrelkit::ToJson(response);
  if (body.err) return;  // plain texts always encode
  if (owedAnswers.size() >= kMaxOwedAnswers) {
    spdlog::error("The answer to order {} is dropped: {} answers are waiting for the company already",
                  owedAnswers.front().requestID, kMaxOwedAnswers);
    owedAnswers.pop_front();
  }
  owedAnswers.push_back({response.RequestID, std::move(body.value)});
}

void DudeVazar::sendOwedAnswers(std::stop_token stop) {
  while (!owedAnswers.empty() && !stop.stop_requested()) {
    orderBeat();
    const WeltoPostResult r = welto->SendSensorBytes(owedAnswers.front().body);
    if (r.err && !r.Refused()) return;  // still failing: the next answered poll tries again
    if (r.err) {
      spdlog::error("The company refused the answer to order {} with {}, dropped", owedAnswers.front().requestID,
                    r.err.Text());
    } else {
      spdlog::info("The answer to order {} is sent late", owedAnswers.front().requestID);
    }
    owedAnswers.pop_front();
  }
}

vrelkit::Error DudeVazar::RunWeltoOrders(std::stop_token stop) {
  if (!welto) return vrelkit::Error("no flexibility-service client");
  auto reply = welto->FetchOrder();
  if (reply.err && reply.value.status == 0) {
    spdlog::error("{}", reply.err.Text());
    return reply.err;
  }
  const long status = reply.value.status;
  // The company is there again: what it could not take before may follow.
  if (outbox && (status == 200 || status == 204)) outbox->CompanyAnswered();
  if (status == 204) {
    sendOwedAnswers(stop);
    return {};
  }
  if (status != 200) return vrelkit::Error::Format("welto error: {}", status);
  spdlog::info("Welto queue is not empty");
  // The body is the company's text: the signature is cut out of whatever of it reaches the log.
  const std::string signature = GetSignature();
  if (reply.err) {
    spdlog::error("{}", WithoutSecret(reply.err.Text(), signature));
    return reply.err;
  }
  spdlog::debug("incomming json: {}", WithoutSecret(reply.value.body, signature));

  auto command = DecodeWeltoCommand(reply.value.body);
  if (command.err) {
    vrelkit::Error err(WithoutSecret(command.err.Text(), signature));
    spdlog::error("{}", err.Text());
    return err;
  }
  if (!command.value || command.value->ClassName != "Command") return {};
  std::string etag = std::move(reply.value.etag);

  orderBeat();
  updateFlexState(command.value->CommandName);

  orderBeat();
  WeltoResponse response;
  response.DeviceID = GetWeltoDeviceID();
  response.RequestID = command.value->RequestID;
  if (auto err = welto->SendResponseMessage(response)) {
    // The company's answer to its order is a report like the others: it is not dropped for an outage.
    spdlog::error("Error when sending response: {}", err.Text());
    oweAnswer(response);
  }

  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  // A stop ends the attempts: the company offers an order that was not deleted again.
  for (int attempt = 0; attempt < kDeleteAttempts && !stop.stop_requested(); ++attempt) {
    orderBeat();
    auto err = welto->SendDeleteMessage(etag);
    if (!err) break;
    spdlog::error("Delete message returned error {}", err.Text());
    if (!clock->WaitFor(weltoDeletePause, stop)) break;
  }
  sendOwedAnswers(stop);
  return {};
}

}  // namespace quelvar::dudevazar
