/*
 * Plays the app's user screen over MQTT, matching each reply to its request by comparing "corid"
 * with the request's "uid". The bus callback collects replies under mu_ and cv_ wakes the call
 * that waits in Request. WaitForApp, Configure and Activate are built on Request, and SetUp runs
 * them in that order under one shared deadline. Start has to succeed first, since it connects and
 * subscribes to the reply topic.
 */
#include "screen.hpp"

#include <algorithm>
#include <utility>

#include "sentrel_standin.hpp"

namespace hubsim {

using namespace std::chrono_literals;

nlohmann::ordered_json DefaultForm() {
  nlohmann::ordered_json hours = nlohmann::ordered_json::array();
  for (int h = 0; h < 24; ++h) hours.push_back(std::to_string(h));
  return {{"meter_id", "707057500000000001"},
          {"provider_id", "nordlys"},
          {"lat", "59.91"},
          {"lon", "10.75"},
          {"installer_id", "installer-1"},
          {"flex_code", "flex-1"},
          {"max_flex", "10000"},
          {"flex_devices", {"flex_2", "flex_3", "flex_4", "flex_5", "flex_11"}},
          {"available_times", hours}};
}

// The callback captures this and uses mu_, cv_ and replies_. bus_ is declared last in the class,
// so it is built after them and destroyed before them, which ends its thread while they still
// exist.
Screen::Screen(std::string brokerUri, Printer print, std::string clientId)
    : print_(std::move(print)),
      bus_(std::move(brokerUri), std::move(clientId), {kScreenTopic},
           [this](const std::string&, const std::string& payload) { onMessage(payload); }) {}

std::string Screen::Start() { return bus_.Start(); }
void Screen::Stop() { bus_.Stop(); }

void Screen::onMessage(const std::string& payload) {
  auto e = nlohmann::json::parse(payload, nullptr, false);
  // Text that is not JSON parses to a discarded value and stops here too. Request calls value() on
  // stored replies, which throws on a non-object.
  if (!e.is_object()) return;
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(e));
  cv_.notify_all();
}

void Screen::Abort() {
  std::lock_guard lock(mu_);
  // Nothing resets the flag, so later waits also end at once.
  aborted_ = true;
  cv_.notify_all();
}

bool Screen::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's final value, so true means the full time passed without an
  // abort.
  return !cv_.wait_for(lock, d, [&] { return aborted_; });
}

std::vector<std::string> Screen::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::optional<nlohmann::json> Screen::Request(const std::string& type, const nlohmann::ordered_json& val,
                                              std::chrono::milliseconds deadline) {
  const std::string request = standin::Envelope(type, "quelvar", val, "", kScreenTopic, "screen");
  // Envelope makes the uid itself, so it is read back from the finished text.
  const std::string uid = nlohmann::json::parse(request)["uid"].get<std::string>();
  {
    std::lock_guard lock(mu_);
    sent_.push_back(request);
  }
  // mu_ is free while publishing so that onMessage can store a reply. One that arrives before the
  // wait below begins is not lost, because the predicate scans replies_ before sleeping.
  if (!bus_.Publish(kAppCommandTopic, request)) return std::nullopt;
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> reply;
  cv_.wait_for(lock, deadline, [&] {
    if (aborted_) return true;
    for (const auto& r : replies_) {
      if (r.value("corid", "") == uid) {
        reply = r;
        return true;
      }
    }
    return false;
  });
  return reply;
}

std::optional<nlohmann::json> Screen::WaitForApp(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The time is checked between attempts only, so an attempt begun just before the end can still
  // run its full 2 s.
  while (std::chrono::steady_clock::now() < end) {
    if (auto r = Request("cmd.app.get_state", nullptr, 2s)) return r->value("val", nlohmann::json());
    if (!pause(500ms)) break;  // not sent (broker away) or not answered yet
  }
  return std::nullopt;
}

std::optional<nlohmann::json> Screen::Configure(const nlohmann::ordered_json& form, std::chrono::milliseconds deadline) {
  auto r = Request("cmd.config.extended_set", form, deadline);
  if (!r) return std::nullopt;
  return r->value("val", nlohmann::json());
}

std::optional<nlohmann::json> Screen::Activate(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::optional<nlohmann::json> last;
  while (std::chrono::steady_clock::now() < end) {
    if (auto r = Request("cmd.quelvar.activate", nullptr, 10s)) {
      // A refusal is kept so that the caller can show its error text when time runs out. Without
      // any reply the result stays empty.
      last = r->value("val", nlohmann::json());
      if (last->is_object() && last->value("op_status", "") == "ok") return last;
    }
    if (!pause(3s)) break;
  }
  return last;
}

bool Screen::SetUp(const nlohmann::ordered_json& form, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Gives each step what the earlier ones left over: with 90 s in total, 20 s spent waiting and 15
  // s configuring, Activate gets 55 s. The clamp keeps an overrun from becoming a negative wait.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  auto state = WaitForApp(left());
  if (!state) {
    print_("screen: the app does not answer");
    return false;
  }
  print_("screen: app is " + state->value("app", std::string("?")) + "; saving the settings form (meter " +
         form.value("meter_id", "") + ", loads " + form.value("flex_devices", nlohmann::ordered_json::array()).dump() + ")");
  auto report = Configure(form, left());
  if (!report || !report->is_object()) {
    print_("screen: no answer to the settings form");
    return false;
  }
  const nlohmann::json appState = report->value("app_state", nlohmann::json::object());
  print_("screen: settings " + report->value("op_status", std::string("?")) + ", app " +
         appState.value("app", std::string("?")) + ", " + appState.value("config", std::string("?")));
  if (report->value("op_status", "") != "ok") return false;
  print_("screen: pressing Activate");
  auto button = Activate(left());
  if (!button || !button->is_object()) {
    print_("screen: no answer to Activate");
    return false;
  }
  const bool ok = button->value("op_status", "") == "ok";
  print_(ok ? "screen: activated" : "screen: activation refused: " + button->value("error_text", std::string()));
  return ok;
}

}  // namespace hubsim
