// The order queue of the flexibility company: one poll fetches at most one order, acts on it, answers
// it and removes it from the queue, in that order.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "dudevazar/dudevazar.hpp"

namespace quelvar::dudevazar {

namespace {
constexpr int kDeleteAttempts = 60;
}  // namespace

void DudeVazar::sendOwedAnswer(std::stop_token stop) {
  if (!owedAnswer || stop.stop_requested()) return;
  orderBeat();
  const WeltoPostResult r = welto->SendResponseMessage(*owedAnswer);
  if (r.err && !r.Refused()) return;  // still failing: the next answered poll tries again
  if (r.err) {
    spdlog::error("The company refused the answer to order {} with {}, dropped", owedAnswer->RequestID, r.err.Text());
  } else {
    spdlog::info("The answer to order {} is sent late", owedAnswer->RequestID);
  }
  owedAnswer.reset();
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
    sendOwedAnswer(stop);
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

  // The answer kept for an earlier order goes first, so that the company hears the answers in the
  // order of its orders; once it has handed out a later one, the earlier answer is over. The same order
  // handed out again (its deletion failed) gets its answer now, once.
  if (owedAnswer && owedAnswer->RequestID != command.value->RequestID) {
    sendOwedAnswer(stop);
    if (owedAnswer) {
      spdlog::error("The answer to order {} is dropped: the company has handed out order {} since",
                    owedAnswer->RequestID, command.value->RequestID);
    }
  }
  owedAnswer.reset();

  orderBeat();
  WeltoResponse response;
  response.DeviceID = GetWeltoDeviceID();
  response.RequestID = command.value->RequestID;
  if (const WeltoPostResult r = welto->SendResponseMessage(response); r.err) {
    spdlog::error("Error when sending response: {}", r.err.Text());
    // The company did not take it (no reply, 408, 429, 5xx): it follows after a poll it answers.
    if (!r.Refused()) owedAnswer = std::move(response);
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
  sendOwedAnswer(stop);
  return {};
}

}  // namespace quelvar::dudevazar
