// The hub's app screen: what the user's settings form and buttons send to the app, and the replies.
//
//   hubsim::Screen screen(broker, print);
//   screen.Start();
//   screen.WaitForApp(60s);                        // "cmd.app.get_state" until the app answers
//   auto report = screen.Configure(form, 90s);     // "cmd.config.extended_set" -> "evt.app.config_report"
//   auto button = screen.Activate(60s);            // "cmd.quelvar.activate", repeated while refused
//
// Requests go to the app's command topic with "resp_to" set to the screen's own topic; a reply is the
// message there whose "corid" is the request's "uid".
//
// Thread-safety: one request at a time; replies arrive on the MQTT library's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_client.hpp"

namespace hubsim {

inline constexpr const char* kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1";
inline constexpr const char* kScreenTopic = "pt:j1/mt:rsp/rt:app/rn:screen/ad:1";

// The settings form as a household fills it in: the site's main meter, the loads 2, 3, 4, 5 and 11,
// every hour offered.
nlohmann::ordered_json DefaultForm();

class Screen {
 public:
  using Printer = std::function<void(const std::string&)>;

  Screen(std::string brokerUri, Printer print, std::string clientId = "hubsim-screen");
  std::string Start();
  void Stop();

  // Sends one request; the reply envelope, or none after the deadline.
  std::optional<nlohmann::json> Request(const std::string& type, const nlohmann::ordered_json& val,
                                        std::chrono::milliseconds deadline);
  // Asks for the app's state every 2 s until it answers; its states object, or none.
  std::optional<nlohmann::json> WaitForApp(std::chrono::milliseconds deadline);
  // The configuration request; the reply's value, or none.
  std::optional<nlohmann::json> Configure(const nlohmann::ordered_json& form, std::chrono::milliseconds deadline);
  // Activation, asked again every 3 s while it is refused (the app may not know the meter yet); the
  // last reply's value, or none.
  std::optional<nlohmann::json> Activate(std::chrono::milliseconds deadline);
  // The whole first set-up: wait for the app, configure, activate. True when both were accepted.
  bool SetUp(const nlohmann::ordered_json& form, std::chrono::milliseconds deadline);

  // Ends every wait at once, now and later (at shutdown).
  void Abort();

  // Every request sent, as sent.
  std::vector<std::string> Sent() const;

 private:
  void onMessage(const std::string& payload);
  // Sleeps; false when aborted.
  bool pause(std::chrono::milliseconds d);

  Printer print_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> replies_;
  std::vector<std::string> sent_;
  bool aborted_ = false;
  standin::BusClient bus_;
};

}  // namespace hubsim
