/*
 * Serves a site held in memory over MQTT and announces changes to it. A request enters through
 * onMessage on the MQTT library's thread, is recorded, and is answered by answerFor from the site
 * as it stands; the answer is then sent, or kept while answers are held. PublishNotify changes
 * that same site before it publishes. The site, the recorded requests and the switches for failure
 * tests share mu_, which is released before anything is published.
 */
#include "sentrel_standin.hpp"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "program.hpp"

namespace standin {

namespace {

std::string newUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The generator is shared by every thread that builds an envelope, and it is not safe to use
  // from two at once.
  std::lock_guard lock(mu);
  std::uint64_t hi = rng(), lo = rng();
  // Bits 12 to 15 become 4, so a hi ending in abcd gives the third group 4bcd. In lo the top two
  // bits become 10, so a leading f turns into b and the fourth group starts with 8, 9, a or b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                     lo & 0xffffffffffffULL);
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  // Cutting to whole seconds first keeps %S from printing a fraction.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(now));
}

bool isListed(const std::string& component) {
  return component == "device" || component == "thing" || component == "room" || component == "area" ||
         component == "shortcut" || component == "timer";
}

// Position of the record with this id in the site's list, or -1.
long indexOf(const nlohmann::json& list, const nlohmann::json& id) {
  // A null or text id matches nothing, so a record without a numeric id counts as new.
  if (!list.is_array() || !id.is_number()) return -1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& rec = list[i];
    // Comparing as double lets 5 match 5.0, whichever way the JSON wrote the number.
    if (rec.is_object() && rec.contains("id") && rec["id"].is_number() && rec["id"].get<double>() == id.get<double>()) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Changes one listed component of the site; the caller holds mu_. "add" and "edit" act alike: a
// known id is replaced in place and an unknown one is appended, so repeating an "add" makes no
// duplicate of a record with a numeric id. "delete" looks at id and not at param, and an unknown
// id changes nothing.
void applyChange(nlohmann::json& site, const std::string& cmd, const std::string& component, const nlohmann::json& param,
                 const nlohmann::json& id) {
  if (!isListed(component)) return;
  nlohmann::json& list = site[component];
  // Indexing a missing component has just created it as null. It becomes an empty list even for a
  // "delete", and a later "get" then returns [] for it where it was left out before.
  if (!list.is_array()) list = nlohmann::json::array();
  if (cmd == "add" || cmd == "edit") {
    if (!param.is_object()) return;
    long i = indexOf(list, param.value("id", nlohmann::json()));
    if (i < 0) {
      list.push_back(param);
    } else {
      list[i] = param;
    }
  } else if (cmd == "delete") {
    long i = indexOf(list, id);
    if (i >= 0) list.erase(list.begin() + i);
  }
}

}  // namespace

nlohmann::json LoadSite(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json site = nlohmann::json::parse(text.str(), nullptr, false);
  // Parsing does not throw here, so broken JSON and valid JSON of another kind both end in this
  // error.
  if (!site.is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
  return site;
}

std::string RawEnvelope(const std::string& type, const std::string& serv, const std::string& valType,
                        const std::string& rawVal, const std::string& rawProps, const std::string& corid,
                        const std::string& respTo, const std::string& src) {
  // Quotes and escapes one string as JSON. rawVal and rawProps bypass it and are joined in as they
  // are, so a test can send a "val" that is not valid JSON.
  auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string e = "{\"type\":" + text(type) + ",\"serv\":" + text(serv) + ",\"val_t\":" + text(valType) +
                  ",\"val\":" + rawVal + ",\"tags\":null,\"props\":" + rawProps +
                  ",\"ver\":\"1\",\"corid\":" + text(corid);
  if (!respTo.empty()) e += ",\"resp_to\":" + text(respTo);
  if (!src.empty()) e += ",\"src\":" + text(src);
  e += ",\"ctime\":" + text(nowText()) + ",\"uid\":" + text(newUuid()) + "}";
  return e;
}

std::string EnvelopeWithRawVal(const std::string& type, const std::string& serv, const std::string& rawVal,
                               const std::string& corid, const std::string& respTo, const std::string& src) {
  return RawEnvelope(type, serv, "object", rawVal, "null", corid, respTo, src);
}

std::string Envelope(const std::string& type, const std::string& serv, const nlohmann::ordered_json& val,
                     const std::string& corid, const std::string& respTo, const std::string& src) {
  return EnvelopeWithRawVal(type, serv, val.dump(), corid, respTo, src);
}

// brokerUri_ is declared before client_, so it is already filled when the client is built from it.
// The callback cannot run until Start begins the network loop, by which time site_ is set.
SentrelStandin::SentrelStandin(std::string brokerUri, nlohmann::json site, std::string clientId)
    : brokerUri_(std::move(brokerUri)),
      client_(std::make_unique<BusClient>(brokerUri_, clientId, std::vector<std::string>{kSentrelRequestTopic},
                                          [this](const std::string& topic, const std::string& payload) {
                                            onMessage(topic, payload);
                                          })),
      site_(std::move(site)) {
}

// client_ is declared before mu_ and site_ and so is destroyed after them. Stopping here ends the
// network thread before the members its callback uses are gone.
SentrelStandin::~SentrelStandin() { Stop(); }

std::string SentrelStandin::Start() {
  return client_->Start();
}

void SentrelStandin::Stop() {
  if (client_) client_->Stop();
}

void SentrelStandin::SetSilent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void SentrelStandin::SetHoldAnswers(bool hold) {
  std::vector<std::pair<std::string, std::string>> release;
  {
    std::lock_guard lock(mu_);
    hold_ = hold;
    // Swapping empties held_ under the lock, so a second release does not send the same answers
    // again.
    if (!hold) release.swap(held_);
  }
  for (const auto& [topic, answer] : release) publish(topic, answer);
}

void SentrelStandin::SetAnswerType(std::string type) {
  std::lock_guard lock(mu_);
  answerType_ = std::move(type);
}

void SentrelStandin::SetRawAnswerVal(std::optional<std::string> val) {
  std::lock_guard lock(mu_);
  rawAnswerVal_ = std::move(val);
}

void SentrelStandin::PublishNotify(const std::string& cmd, const std::string& component, const nlohmann::json& param,
                                   const nlohmann::json& id) {
  {
    // The site changes before the notification goes out, so a peer that reacts with a "get" at
    // once already reads the new state. Components that applyChange does not list leave the site
    // alone but are still announced.
    std::lock_guard lock(mu_);
    applyChange(site_, cmd, component, param, id);
  }
  nlohmann::ordered_json val;
  val["errors"] = nullptr;
  val["cmd"] = cmd;
  val["component"] = component;
  val["param"] = param;
  val["changes"] = nullptr;
  val["success"] = true;
  val["id"] = id;
  publish(kSentrelNotifyTopic, Envelope("evt.pd7.notify", "sentrel", val, ""));
}

void SentrelStandin::PublishRaw(const std::string& topic, const std::string& payload) { publish(topic, payload); }

std::vector<ReceivedRequest> SentrelStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool SentrelStandin::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // Counts from construction, since requests_ is never cleared; a caller waiting for one more has
  // to pass the current size plus one.
  return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

nlohmann::json SentrelStandin::Site() const {
  std::lock_guard lock(mu_);
  return site_;
}

void SentrelStandin::publish(const std::string& topic, const std::string& payload) {
  // Not connected: the peer sees a silent core, which is what a test of that case wants.
  (void)client_->Publish(topic, payload, std::chrono::milliseconds(0));
}

// Runs on the MQTT library's thread; publishing from here does not wait.
void SentrelStandin::onMessage(const std::string& topic, const std::string& payload) {
  ReceivedRequest req{topic, payload, nlohmann::json::parse(payload, nullptr, false)};
  std::string respTo, answer;
  {
    std::lock_guard lock(mu_);
    // Recording comes before every check, so WaitForRequests also counts messages that get no
    // answer, such as non-JSON text or requests met with silence.
    requests_.push_back(req);
    cv_.notify_all();
    const auto& e = req.envelope;
    if (silent_ || !e.is_object() || e.value("type", "") != "cmd.pd7.request") return;
    respTo = e.value("resp_to", "");
    if (respTo.empty()) return;
    answer = answerFor(e.value("uid", ""), e.value("val", nlohmann::json()));
    if (hold_) {
      held_.emplace_back(respTo, std::move(answer));
      return;
    }
  }
  publish(respTo, answer);
}

// The answer envelope for one request; called with mu_ held.
std::string SentrelStandin::answerFor(const std::string& corid, const nlohmann::json& request) {
  // A raw value replaces the whole normal answer, whatever the command was.
  if (rawAnswerVal_) return EnvelopeWithRawVal(answerType_, "sentrel", *rawAnswerVal_, corid);
  std::string cmd = request.is_object() ? request.value("cmd", "") : "";
  bool ok = cmd == "get";
  nlohmann::ordered_json param = nlohmann::ordered_json::object();
  if (ok && request.contains("param") && request["param"].is_object()) {
    for (const auto& c : request["param"].value("components", nlohmann::json::array())) {
      // With components ["device","x"] and a site holding only "device", param gets that one key
      // and the answer is still a success.
      if (c.is_string() && site_.contains(c.get<std::string>())) param[c.get<std::string>()] = site_[c.get<std::string>()];
    }
  }
  nlohmann::ordered_json val;
  val["errors"] = ok ? nlohmann::ordered_json() : nlohmann::ordered_json("unsupported command");
  val["cmd"] = cmd;
  val["param"] = param;
  // Echoed with whatever JSON type the request used, or null when absent.
  val["requestId"] = request.is_object() ? request.value("requestId", nlohmann::json()) : nlohmann::json();
  val["success"] = ok;
  val["id"] = nullptr;
  return Envelope(answerType_, "sentrel", val, corid);
}

}  // namespace standin
