// The app screen's management commands: manifest and state, factory reset and system reconnect, the
// configuration report and the single settings (log level, baseline days, trust factor, position and
// installer). All run on the inbound thread, one message at a time.
//
// A request value of the wrong kind is ignored without a reply (the manifest request alone logs it); a
// text longer than the settings' bound is refused with a warning and no reply. The baseline days are
// taken only where the engine can use them (model::UsableNDays); the trust factor in the open interval.
// A change is made only once it is saved: a save that fails is logged ("Can't save config file : ...")
// and the command then does nothing more, as for a refused value (no reply). The file keeps mode 0600
// and no reply ever carries the broker password or the shared key.
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging/log.hpp"
#include "model/app_replies.hpp"
#include "router/app_reply.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {

// The name a level is logged with: the request's text in lower case, "warn" named "warning".
std::string levelName(std::string_view text) {
  std::string name;
  for (char c : text) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "warn" ? "warning" : name;
}

// A refused trust factor as the warn line shows it: no decimals, ties to even, at least two digits
// wide and zero-padded (0 gives 00, 1.5 gives 02); the values that are not numbers as NaN, +Inf, -Inf.
std::string refusedTrust(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:02.0f}", v);
}

}  // namespace

std::optional<std::string> VrelRouter::configReplyJson() {
  auto json = model::ConfigReplyJson(configs_->Get());
  if (json.err) {
    spdlog::error("{}", json.err.Text());
    return std::nullopt;
  }
  return std::move(json.value);
}

void VrelRouter::onGetManifest(const vrelkit::Message& msg) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  auto mode = request.GetStringValue();
  if (mode.err) {
    spdlog::error("Incorrect request format ");
    return;
  }
  auto manifest = GetManifest();
  if (manifest.err) spdlog::error("{}", manifest.err.Text());
  if (mode.value == "manifest_state" && manifest.value) {
    manifest.value->AppState = model::StatesOf(appLifecycle_);
    if (auto config = configReplyJson()) manifest.value->ConfigState.Record = std::move(*config);
  }
  vrelkit::VrelMessage answer;
  if (manifest.value) {
    auto built = vrelkit::NewObjectMessage("evt.app.manifest_report", kAppService, *manifest.value, std::nullopt,
                                           std::nullopt, &request);
    if (built.err) spdlog::error("{}", built.err.Text());
    answer = built.err ? vrelkit::NewObjectMessage("evt.app.manifest_report", kAppService, nlohmann::json(nullptr),
                                                   std::nullopt, std::nullopt, &request)
                       : std::move(built.value);
  } else {
    answer = vrelkit::NewObjectMessage("evt.app.manifest_report", kAppService, nlohmann::json(nullptr), std::nullopt,
                                       std::nullopt, &request);
  }
  reply(request, tagged(std::move(answer)));
}

void VrelRouter::onGetState(const vrelkit::Message& msg) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  auto states = vrelkit::NewObjectMessage("evt.app.manifest_report", kAppService, model::StatesOf(appLifecycle_),
                                          std::nullopt, std::nullopt, &request);
  if (!states.err) reply(request, tagged(std::move(states.value)));
}

void VrelRouter::onFactoryReset(const vrelkit::Message& msg) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  // The file keeps everything, so a restart configures the app again; only the running engine forgets.
  dudevazar_->SetCredentials("", "");
  appLifecycle_.SetConfigState("NOT_CONFIGURED");
  appLifecycle_.SetAppState("NOT_CONFIGURED");
  appLifecycle_.SetAuthState("NOT_AUTHENTICATED");
  auto r = vrelkit::NewObjectMessage("evt.app.config_action_report", kAppService,
                                     model::ButtonActionResponse{"cmd.app.factory_reset", "ok", "config", "", ""},
                                     std::nullopt, std::nullopt, &request);
  if (!r.err) reply(request, tagged(std::move(r.value)));
}

void VrelRouter::onSystemReconnect(const vrelkit::Message& msg) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  model::SystemEvent configured;
  configured.Name = "CONFIGURED";
  appLifecycle_.Publish(std::move(configured));
  auto r = vrelkit::NewObjectMessage("evt.app.config_action_report", kAppService,
                                     model::ButtonActionResponse{"cmd.system.reconnect", "ok", "config", "", ""},
                                     std::nullopt, std::nullopt, &request);
  if (!r.err) reply(request, tagged(std::move(r.value)));
}

void VrelRouter::onGetExtendedReport(const vrelkit::Message& msg) {
  const vrelkit::VrelMessage& request = *msg.Payload;
  auto config = configReplyJson();
  if (!config) return;
  reply(request, tagged(vrelkit::NewObjectMessage("evt.config.extended_report", kAppService,
                                                  vrelkit::RawJson{std::move(*config)}, std::nullopt, std::nullopt,
                                                  &request)));
}

void VrelRouter::onSetLogLevel(const vrelkit::Message& msg) {
  auto text = msg.Payload->GetStringValue();
  if (text.err || !logging::ParseLogLevel(text.value)) return;
  if (!saveConfig([&](model::ConfigValues& v) { v.LogLevel = text.value; })) return;
  logging::SetLogLevel(text.value);
  spdlog::info("Log level updated to = {}", levelName(text.value));
}

void VrelRouter::onSetNDays(const vrelkit::Message& msg) {
  auto n = msg.Payload->GetIntValue();
  if (n.err) return;
  // A value that does not read as a whole number arrives as 0, which this refuses as well.
  if (!model::UsableNDays(n.value)) {
    logging::LogWith(spdlog::level::err, "Incorrect request format ",
                     {{"error", "n_days must be a whole number of at least 1"}});
    return;
  }
  if (!saveConfig([&](model::ConfigValues& v) { v.Ndays = n.value; })) return;
  dudevazar_->SetNDays(n.value);
  spdlog::info("NDays configuration is changed to {}", n.value);
}

void VrelRouter::onGetTrustPercent(const vrelkit::Message& msg) {
  const double trust = configs_->Update([](const model::ConfigValues& v) { return v.TrustPercent; });
  reply(*msg.Payload, vrelkit::NewFloatMessage("evt.trustpercent.get", kAppService, trust));
}

void VrelRouter::onSetTrustPercent(const vrelkit::Message& msg) {
  auto trust = msg.Payload->GetFloatValue();
  if (trust.err) return;
  const double t = trust.value;
  // The open interval: 1 is the engine's own default, but a household's factor is set below it.
  if (!(t > 0 && t < 1)) {
    spdlog::warn("Trust cannot be set to {}", refusedTrust(t));
    return;
  }
  if (!saveConfig([&](model::ConfigValues& v) { v.TrustPercent = t; })) return;
  dudevazar_->SetTrustPercent(t);
  spdlog::info("Trust Percent configuration is changed to {:f}", t);
  reply(*msg.Payload, vrelkit::NewFloatMessage("evt.trustpercent.set", kAppService, t));
}

void VrelRouter::onGetText(const vrelkit::Message& msg, std::string model::ConfigValues::*member,
                           const char* replyType) {
  std::string value = configs_->Update([&](const model::ConfigValues& v) { return v.*member; });
  reply(*msg.Payload, vrelkit::NewStringMessage(replyType, kAppService, std::move(value)));
}

void VrelRouter::onSetText(const vrelkit::Message& msg, std::string model::ConfigValues::*member, const char* name,
                           const char* replyType) {
  auto text = msg.Payload->GetStringValue();
  if (text.err) return;
  if (auto tooLong = model::CheckSetting(name, text.value)) {
    spdlog::warn("{}", tooLong.Text());
    return;
  }
  if (!saveConfig([&](model::ConfigValues& v) { v.*member = text.value; })) return;
  reply(*msg.Payload, vrelkit::NewStringMessage(replyType, kAppService, std::move(text.value)));
}

}  // namespace quelvar::router
