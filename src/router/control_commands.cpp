// The app screen's flexibility controls (activate, deactivate, a manual dispatch and reconnect), the
// commands that send the configuration to the backend or ask for the diagnostic report, and the
// backend's answer to a registration. All run on the inbound thread, one message at a time.
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "model/app_replies.hpp"
#include "router/app_reply.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {
constexpr const char* kNotRegistered = "The installation is not registered: save the settings again";
}  // namespace

std::optional<std::string> VrelRouter::notReady(bool needActivated) {
  const bool hasMeter = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) { return d.MainHanMeter != nullptr; });
  if (!hasMeter) return "Han Meter Not Found";
  const auto [chosen, activated] = configs_->Update([](const model::ConfigValues& v) {
    return std::pair{v.FlexDevices && !v.FlexDevices->empty(), v.Activated};
  });
  if (!chosen) return "You must select at least one flexible device";
  if (needActivated && !activated) return "You must activate first";
  return std::nullopt;
}

void VrelRouter::replyButton(const vrelkit::VrelMessage& request, const std::string& errorText) {
  model::ButtonActionResponse r{request.Type, "ok", "ok", "", ""};
  if (!errorText.empty()) {
    r.OperationStatus = "error";
    r.Next = "config";
    r.ErrorText = errorText;
  }
  auto msg = vrelkit::NewObjectMessage("evt.app.config_action_report", kAppService, r, std::nullopt, std::nullopt,
                                       &request);
  if (msg.err) return;  // texts only: cannot fail
  reply(request, tagged(std::move(msg.value)));
}

bool VrelRouter::reloadCredentials() {
  const auto [deviceID, signature] = configs_->Update([](const model::ConfigValues& v) {
    return std::pair{v.WeltoDeviceID, v.Signature};
  });
  dudevazar_->SetCredentials(deviceID, signature);
  return !deviceID.empty() && !signature.empty();
}

void VrelRouter::onActivate(const vrelkit::Message& msg) {
  spdlog::info("Activation started");
  if (auto why = notReady(false)) return replyButton(*msg.Payload, *why);
  // The credentials of the file, which a failed configuration request took from the engine: without
  // them the workers could only poll the company in vain.
  if (!reloadCredentials()) {
    spdlog::error("Activation refused: {}", kNotRegistered);
    return replyButton(*msg.Payload, kNotRegistered);
  }
  // Saved first: an activation the file does not hold would be undone by the next start.
  spdlog::debug("Saving the new activated status to config file");
  if (!saveConfig([](model::ConfigValues& v) { v.Activated = true; })) return replyButton(*msg.Payload, kSaveFailed);
  appLifecycle_.SetConfigState("CONFIGURED");
  ResetEnableStates();
  // On "RUNNING" the state loop makes the device subscriptions and starts the report workers, if it was
  // waiting for it (RunStateLoopOnce); nothing here starts them directly.
  appLifecycle_.SetAppState("RUNNING");
  replyButton(*msg.Payload, "");
}

void VrelRouter::onDeactivate(const vrelkit::Message& msg) {
  spdlog::info("Deactivation started");
  if (dudevazar_->Session().Running()) {
    return replyButton(*msg.Payload, "Cannot be deactivated during dispatch");
  }
  spdlog::debug("Saving the new inactive status to config file");
  if (!saveConfig([](model::ConfigValues& v) { v.Activated = false; })) return replyButton(*msg.Payload, kSaveFailed);
  const bool registered = reloadCredentials();
  ResetEnableStates();
  // Without credentials the app stays as it is (not configured): running would only poll in vain.
  if (registered) {
    appLifecycle_.SetConfigState("CONFIGURED");
    appLifecycle_.SetAppState("RUNNING");
  }
  replyButton(*msg.Payload, "");
}

void VrelRouter::switchEnabledDevices(bool on, std::vector<dudevazar::FlexDevice> extra) {
  // Copies taken under the device lock; the commands go out without it.
  std::vector<dudevazar::FlexDevice> devices = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) {
    std::vector<dudevazar::FlexDevice> enabled;
    if (d.Flexdevices) {
      for (const auto& f : *d.Flexdevices) {
        if (f->Enabled) enabled.push_back(*f);
      }
    }
    return enabled;
  });
  for (auto& f : extra) devices.push_back(std::move(f));
  for (const auto& f : devices) {
    spdlog::info("{} : ({}) : {} ", on ? "Turning ON" : "Turning OFF", f.DeviceID, f.Alias);
    auto command = f.GetMessage(on);
    if (!command) continue;
    // PublishToTopic reports a transport that is not connected; Publish would hide it.
    if (auto err = mqt_->PublishToTopic(command->second.Serialize(), command->first)) spdlog::error("{}", err.Text());
  }
}

void VrelRouter::onDispatch(const vrelkit::Message& msg) {
  spdlog::info("Dispatch command received");
  if (auto why = notReady(true)) return replyButton(*msg.Payload, *why);
  // A manual switch-off: no flex session starts, so the guard against the user stays off.
  switchEnabledDevices(false);
  replyButton(*msg.Payload, "");
}

void VrelRouter::onReconnect(const vrelkit::Message& msg) {
  spdlog::info("Reconnect command received");
  if (auto why = notReady(true)) return replyButton(*msg.Payload, *why);
  // The devices a session switched off that are no longer enabled come back with the enabled ones.
  switchEnabledDevices(true, dudevazar_->EndSessionByReconnect());
  replyButton(*msg.Payload, "");
}

void VrelRouter::onSendConfigs(const vrelkit::Message& msg, bool fullSync) {
  spdlog::info("Sending configurations to backend");
  const vrelkit::Error err = fullSync ? SendBackendConfigFullSync() : SendBackendInfo();
  vrelkit::StrMap status{{"status", "ok"}, {"error", ""}};
  if (err) {
    spdlog::error("Failed to send configurations with error : {}", err.Text());
    status = {{"status", "error"}, {"error", err.Text()}};
  }
  const vrelkit::VrelMessage& request = *msg.Payload;
  reply(request, tagged(vrelkit::NewStrMapMessage(fullSync ? "evt.quelvar.config_full_sync"
                                                           : "evt.quelvar.config_report_status",
                                                  kAppService, std::move(status), std::nullopt, std::nullopt,
                                                  &request)));
  spdlog::debug("Configurations were sent to backend");
}

void VrelRouter::onDiagnosticReport(const vrelkit::Message& msg) {
  spdlog::info("Diagnosis report requested");
  const vrelkit::VrelMessage& request = *msg.Payload;
  // The engine's diagnostic form: its device data and error text, never its settings or credentials.
  auto report = vrelkit::NewObjectMessage("evt.quelvar.diagnostic_report", kAppService, *dudevazar_, std::nullopt,
                                          std::nullopt, &request);
  if (report.err) {
    spdlog::error("{}", report.err.Text());
    return;
  }
  reply(request, tagged(std::move(report.value)));
  spdlog::debug("Diagnosis report is sent");
}

VrelRouter::RegistrationAnswer VrelRouter::registrationAnswer() const {
  std::lock_guard g(registrationMu_);
  return registration_;
}

void VrelRouter::onRegistrationReport(const vrelkit::Message& msg) {
  spdlog::info("Report from CloudDudeVazar");
  const auto decoded = DecodeResponseToHub(*msg.Payload);
  if (decoded.err) {
    spdlog::error("Parse error . Error:{}", decoded.err.Text());
    return;
  }
  const ResponseToHub& answer = decoded.value;
  {
    std::lock_guard g(registrationMu_);
    ++registration_.count;
    registration_.success = answer.Success;
    registration_.error = answer.Success ? "" : answer.ErrorMessage;
  }
  if (answer.Success) {
    spdlog::info("Success status from CloudDudeVazar");
    if (!answer.SasKey.empty()) {
      // Saved at once: a restart before some later save must not lose the registration. Credentials
      // that cannot be saved are not used either, so the app never runs on what the file lacks.
      if (saveConfig([&](model::ConfigValues& v) {
            v.WeltoDeviceID = answer.HubDeviceID;
            v.Signature = answer.SasKey;
          })) {
        dudevazar_->SetCredentials(answer.HubDeviceID, answer.SasKey);
      }
    }
    dudevazar_->WithDeviceData([](dudevazar::DeviceData& d) { d.ErrorMessage.clear(); });
    return;
  }
  spdlog::info("Failure status from CloudDudeVazar");
  dudevazar_->WithDeviceData([&](dudevazar::DeviceData& d) { d.ErrorMessage = answer.ErrorMessage; });
  logging::LogWith(spdlog::level::err, "Response is NOT successful", {{"error", answer.ErrorMessage}});
}

}  // namespace quelvar::router
