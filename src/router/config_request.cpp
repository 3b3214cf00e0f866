// The configuration request of the app screen ("cmd.config.extended_set"): the values are checked and
// saved, the installation is registered with the backend (or its registration updated), and after
// the backend's answer (or 45 s without one) the app is declared configured and running, or not
// configured with the reason.
//
// The work runs on a thread of its own, so the inbound thread stays free to take the backend's answer
// meanwhile; one request at a time, a request arriving while one runs is dropped.
//
// A request with a value longer than the settings' bounds (model::CheckSetting), or whose values cannot
// be saved, is refused as a whole: nothing is stored, the reply says "error" and the states stay as
// they are.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "model/app_replies.hpp"
#include "router/thread_helpers.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {

// "7070575000" and eight decimal digits.
constexpr std::string_view kMeterPrefix = "7070575000";
constexpr std::size_t kMeterLength = 18;

// The record for the debug line, without the broker password and the shared key.
std::string withoutCredentials(const model::ConfigValues& v) {
  auto file = model::EncodeConfigValues(v);
  if (file.err) return file.err.Text();
  auto doc = nlohmann::ordered_json::parse(file.value, nullptr, false);
  if (doc.is_discarded()) return "";
  doc.erase("mqtt_server_password");
  doc.erase("signature");
  return doc.dump();
}

// The first value of the form that is too long to be stored; none when every one may be.
vrelkit::Error formTooLong(const model::ConfigValues& in) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"Meter ID", &in.MeterID},       {"Provider ID", &in.ProviderID}, {"Latitude", &in.Latitude},
      {"Longitude", &in.Longitude},    {"Installer ID", &in.InstallerID}, {"Flex code", &in.FlexCode},
      {"Max flex", &in.MaxFlex},
  };
  for (const auto& [name, value] : texts) {
    if (auto err = model::CheckSetting(name, *value)) return err;
  }
  if (auto err = model::CheckSetting("Flex devices", in.FlexDevices)) return err;
  return model::CheckSetting("Available times", in.AvailableTimes);
}

}  // namespace

vrelkit::Result<model::ConfigValues> DecodeConfigRequest(const vrelkit::VrelMessage& msg) {
  nlohmann::json doc;
  if (auto err = msg.GetObjectValue(doc)) return {{}, vrelkit::Error("not JSON")};
  if (!doc.is_object()) return {{}, vrelkit::Error("not an object")};
  model::ConfigValues values;
  std::string bytes;
  try {
    bytes = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return {{}, vrelkit::Error("not JSON")};
  }
  if (auto err = model::DecodeConfigValues(bytes, values)) return {{}, err};
  return {std::move(values), {}};
}

void VrelRouter::onConfigRequest(const vrelkit::Message& msg) {
  spdlog::debug("New configurations request");
  bool idle = false;
  if (!isConfiguring_.compare_exchange_strong(idle, true)) {
    spdlog::info("Configuration request is dropped.Another configuration is in progress");
    return;
  }
  try {
    startConfigTask(msg);
  } catch (const std::exception& e) {
    // No thread, so nobody else clears the flag: later requests must not all be dropped.
    isConfiguring_ = false;
    spdlog::error("Configuration task could not start: {}", e.what());
  }
}

void VrelRouter::startConfigTask(const vrelkit::Message& msg) {
  if (options_.onConfigTaskStart) options_.onConfigTaskStart();
  // The previous thread has given up isConfiguring; it may still be republishing the manifest, which
  // goes out before this request starts. The new thread waits for it, not the inbound thread, which
  // must stay free to deliver what that manifest waits for (the hub core's device list).
  std::jthread previous = std::move(configTask_);
  configTask_ = std::jthread([this, msg, previous = std::move(previous)](std::stop_token stop) mutable {
    if (previous.joinable()) previous.join();
    bool success = false;
    {
      // The request is over once its outcome is known: a request sent as soon as the reply arrives is
      // taken, not dropped as one that came during this one. Its work waits for this thread (above).
      struct Held {
        std::atomic<bool>& flag;
        bool held = true;
        void Release() {
          if (std::exchange(held, false)) flag = false;
        }
        ~Held() { Release(); }
      } held{isConfiguring_};
      catchAll("Configuration task", [&] { success = configure(msg, stop, [&] { held.Release(); }); });
    }
    // After the reply and outside the request: a new request is taken while the manifest is built.
    if (success && !stop.stop_requested()) catchAll("Configuration task", [&] { RepublishManifest(); });
  });
}

bool VrelRouter::configure(const vrelkit::Message& msg, std::stop_token stop, const std::function<void()>& decided) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  const auto decoded = DecodeConfigRequest(request);
  const model::ConfigValues& in = decoded.value;
  if (decoded.err) {
    // Its outcome is known: a request sent once this line is out is taken, not dropped as one that
    // came during this one.
    decided();
    spdlog::error("Can't parse configuration object");
    return false;
  }

  // The report, with the states as they are when it is sent.
  auto sendReport = [&](bool success) {
    decided();
    auto report = vrelkit::NewObjectMessage(
        "evt.app.config_report", "quelvar",
        model::ConfigReport{success ? "ok" : "error", model::StatesOf(appLifecycle_)}, std::nullopt, std::nullopt,
        &request);
    if (!report.err) {
      report.value.Source = "quelvar-app";
      reply(request, report.value);
    }
  };
  // A request that cannot be taken at all: nothing is stored, the states stay as they are, and the
  // reason is left as the engine's error text.
  auto refuse = [&](const std::string& reason) {
    dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) { d.ErrorMessage = reason; });
    sendReport(false);
    return false;
  };

  dudevazar_->WithDeviceData([](dudevazar::DeviceData& d) { d.ErrorMessage.clear(); });
  if (auto tooLong = formTooLong(in)) {
    spdlog::error("{}", tooLong.Text());
    return refuse(tooLong.Text());
  }
  // The problem found last; the engine's text is set from it once the record's lock is released.
  std::string problem;
  bool changed = false;
  const bool saved = saveConfig([&](model::ConfigValues& v) {
    if (!in.MeterID.empty() && in.MeterID != v.MeterID) {
      spdlog::debug("Entered Meter ID: {}", in.MeterID);
      if (in.MeterID.size() != kMeterLength || !in.MeterID.starts_with(kMeterPrefix)) {
        problem = "Meter ID must 18 digits number";
        spdlog::error("{}", problem);
      } else if (in.MeterID.find_first_not_of("0123456789", kMeterPrefix.size()) != std::string::npos) {
        problem = "Meter ID must be full digits";
        spdlog::error("{}", problem);
      } else {
        v.MeterID = in.MeterID;
        changed = true;
      }
    }
    if (!in.ProviderID.empty() && in.ProviderID != v.ProviderID) {
      spdlog::debug("Entered Provider ID: {}", in.ProviderID);
      v.ProviderID = in.ProviderID;
      changed = true;
    }
    // A position that is not a number is not stored, but still counts as a change.
    auto position = [&](const std::string& entered, std::string& stored, const char* bad, const char* good) {
      if (entered.empty() || entered == stored) return;
      if (auto f = getFloat(std::string_view(entered)); f.err) {
        problem = bad;
        logging::LogWith(spdlog::level::warn, problem, {{"error", f.err.Text()}});
      } else {
        spdlog::debug("{}{}", good, entered);
        stored = entered;
      }
      changed = true;
    };
    position(in.Latitude, v.Latitude, "Latitude isn't in correct format", "Entered Latitude: ");
    position(in.Longitude, v.Longitude, "Longitude isn't in correct format", "Entered Longitude: ");
    if (in.InstallerID.empty()) {
      problem = "Installer ID cannot be empty";
      spdlog::error("{}", problem);
    } else if (in.InstallerID != v.InstallerID) {
      spdlog::debug("Entered Installer ID: {}", in.InstallerID);
      v.InstallerID = in.InstallerID;
      changed = true;
    }
    if (!in.FlexCode.empty() && in.FlexCode != v.FlexCode) {
      v.FlexCode = in.FlexCode;
      changed = true;
    }
    if (!in.MaxFlex.empty() && in.MaxFlex != v.MaxFlex) {
      v.MaxFlex = in.MaxFlex;
      changed = true;
    }
    // The choices as received, always; an absent list is stored absent.
    v.FlexDevices = in.FlexDevices;
    v.AvailableTimes = in.AvailableTimes;
  });
  // Unsaved, nothing of the request was taken: going on would register what the file does not hold.
  if (!saved) return refuse(kSaveFailed);
  if (!problem.empty()) dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) { d.ErrorMessage = problem; });

  // The backend's answer comes later, as a registration report; a failure to send shows as no answer.
  // The answers counted before the request tell its own answer from earlier ones.
  const uint64_t answersBefore = registrationAnswer().count;
  bool sent = false;
  if ((changed && problem.empty()) || !configs_->IsConfigured()) {
    (void)SendBackendInfo();
    sent = true;
  }

  const bool chosenInRequest = in.FlexDevices && !in.FlexDevices->empty();
  std::optional<RegistrationAnswer> answer;
  for (int check = 1; check <= options_.configChecks; ++check) {
    if (waitOrStop(options_.configCheckInterval, stop)) return false;
    if (options_.onConfigCheck) options_.onConfigCheck(check);
    if (const RegistrationAnswer a = registrationAnswer(); a.count != answersBefore) answer = a;
    // Credentials stored before the request are not the backend's answer to it.
    const bool registered = configs_->Update(
        [](const model::ConfigValues& v) { return !v.Signature.empty() && !v.WeltoDeviceID.empty(); });
    // Without a chosen device the request fails whatever the backend says.
    if (answer || (registered && (!sent || !chosenInRequest)) || !problem.empty()) break;
  }

  ResetEnableStates();
  const model::ConfigValues cfg = configs_->Get();
  dudevazar_->SetAvailability(cfg.AvailableTimes.value_or(std::vector<std::string>{}));
  dudevazar_->SetMaxFlexDuration(cfg.MaxFlexDuration);
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("App reconfigured . New parameters : {}", withoutCredentials(cfg));
  }

  const bool chosen = cfg.FlexDevices && !cfg.FlexDevices->empty();
  // The request's own findings decide, not the shared error text, which the backend's answer or a
  // device refresh may clear meanwhile.
  std::string reason = problem;
  if (reason.empty() && answer && !answer->success) {
    reason = answer->error.empty() ? "Backend refused the registration" : answer->error;
  }
  if (reason.empty()) {
    reason = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) { return d.ErrorMessage; });
  }
  const bool success = !cfg.WeltoDeviceID.empty() && !cfg.Signature.empty() && chosen && reason.empty();
  if (success) {
    appLifecycle_.SetConfigState("CONFIGURED");
    appLifecycle_.SetAppState("RUNNING");
    appLifecycle_.SetConnectionState("CONNECTED");
    dudevazar_->SetCredentials(cfg.WeltoDeviceID, cfg.Signature);
  } else {
    if (reason.empty()) {
      if (!cfg.WeltoDeviceID.empty() || !cfg.Signature.empty()) {
        if (!chosen) {
          reason = "You must select at least one device or deactivate.";
        } else if (!dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) { return d.MainHanMeter != nullptr; })) {
          reason = "Han Meter NOT found.";
        }
      } else {
        reason = "Backend is not responding";
      }
    }
    dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) { d.ErrorMessage = reason; });
    appLifecycle_.SetConfigState("NOT_CONFIGURED");
    appLifecycle_.SetAppState("NOT_CONFIGURED", model::EventParams{{"last_error_text", reason}});
    dudevazar_->SetCredentials("", "");
  }

  sendReport(success);
  return success;
}

}  // namespace quelvar::router
