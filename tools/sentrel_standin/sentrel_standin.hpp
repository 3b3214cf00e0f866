// A stand-in for the hub's core service ("sentrel") on a real MQTT broker.
//
// The core service cannot run off the hub, so tests and the simulated hub use this one. It speaks the
// core's "pd7" protocol exactly as our client expects it, and nothing more:
//
//   - It subscribes to "pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1" and answers every "cmd.pd7.request" whose
//     "val" "cmd" is "get" with an "evt.pd7.response" envelope on the request's "resp_to", whose "corid"
//     is the request's "uid" and whose "val" "param" holds the requested components of its site (a
//     component it does not hold is left out). Other commands get "success" false.
//   - `PublishNotify` publishes an "evt.pd7.notify" change on "pt:j1/mt:evt/rt:app/rn:sentrel/ad:1"
//     and, for "add"/"edit"/"delete" of a listed component, applies the change to its own site first,
//     so later requests see it.
//   - For failure tests it can stay silent, answer with another envelope type, or answer with a "val"
//     given as raw text; every request it receives is recorded. To play a slow core it can hold its
//     answers: each is made when the request comes, from the site as it is then, and sent on release.
//
// The site is a JSON object keyed by component name ("device", "thing", "room", "area", "house",
// "shortcut", "mode", "timer", "service"), usually loaded from tests/data/site.json.
//
//   standin::SentrelStandin core(broker.Uri(), standin::LoadSite(QUELVAR_TEST_DATA "/site.json"));
//   ASSERT_EQ(core.Start(), "");
//   core.PublishNotify("delete", "device", nullptr, 5);
//
// Thread-safety: every member may be called from any thread; requests are answered on the MQTT
// library's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_client.hpp"

namespace standin {

inline constexpr const char* kSentrelRequestTopic = "pt:j1/mt:cmd/rt:app/rn:sentrel/ad:1";
inline constexpr const char* kSentrelNotifyTopic = "pt:j1/mt:evt/rt:app/rn:sentrel/ad:1";

// Reads a site file; throws std::runtime_error when it cannot be read or parsed.
nlohmann::json LoadSite(const std::filesystem::path& file);

struct ReceivedRequest {
  std::string topic;
  std::string payload;    // the envelope exactly as received
  nlohmann::json envelope;  // parsed (discarded if the payload is not JSON)
};

class SentrelStandin {
 public:
  SentrelStandin(std::string brokerUri, nlohmann::json site, std::string clientId = "sentrel-standin");
  ~SentrelStandin();
  SentrelStandin(const SentrelStandin&) = delete;
  SentrelStandin& operator=(const SentrelStandin&) = delete;

  // Connects and subscribes; returns an error text, empty on success.
  std::string Start();
  void Stop();

  // Records requests but answers none.
  void SetSilent(bool silent);
  // While held, answers are made as requests come but kept; releasing sends those kept, in order.
  void SetHoldAnswers(bool hold);
  // The "type" of answers ("evt.pd7.response" by default).
  void SetAnswerType(std::string type);
  // Answers every request with this text as its "val", verbatim (none: the normal answer).
  void SetRawAnswerVal(std::optional<std::string> val);

  // Applies the change to the own site (add/edit/delete of device, thing, room, area, shortcut, timer)
  // and publishes the notification. `id` is the "id" member (the record's id for a delete).
  void PublishNotify(const std::string& cmd, const std::string& component, const nlohmann::json& param,
                     const nlohmann::json& id = nullptr);
  // Publishes any payload on any topic (QoS 1).
  void PublishRaw(const std::string& topic, const std::string& payload);

  std::vector<ReceivedRequest> Requests() const;
  // Waits until at least n requests were received; false after the deadline.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const;
  nlohmann::json Site() const;
  const std::string& BrokerUri() const { return brokerUri_; }

 private:
  void onMessage(const std::string& topic, const std::string& payload);
  std::string answerFor(const std::string& corid, const nlohmann::json& request);
  void publish(const std::string& topic, const std::string& payload);

  std::string brokerUri_;
  std::unique_ptr<BusClient> client_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  nlohmann::json site_;
  std::vector<ReceivedRequest> requests_;
  bool silent_ = false;
  bool hold_ = false;
  std::vector<std::pair<std::string, std::string>> held_;  // topic, answer
  std::string answerType_ = "evt.pd7.response";
  std::optional<std::string> rawAnswerVal_;
};

// An envelope as the hub's services write it, keys in wire order ("resp_to" and "src" left out when empty).
std::string Envelope(const std::string& type, const std::string& serv, const nlohmann::ordered_json& val,
                     const std::string& corid, const std::string& respTo = "", const std::string& src = "sentrel");
// The same with "val" given as raw JSON text, written verbatim.
std::string EnvelopeWithRawVal(const std::string& type, const std::string& serv, const std::string& rawVal,
                               const std::string& corid, const std::string& respTo = "",
                               const std::string& src = "sentrel");
// The general form: any "val_t", with "val" and "props" given as raw JSON text ("null" for none).
std::string RawEnvelope(const std::string& type, const std::string& serv, const std::string& valType,
                        const std::string& rawVal, const std::string& rawProps, const std::string& corid,
                        const std::string& respTo, const std::string& src);

}  // namespace standin
