// Manifest generation: the template of the app screen filled in with what depends on the running
// system, for the manifest request and, unasked, after a configuration change.
//
// Nothing is cached: every manifest reruns discovery and downloads the provider registry again, so the
// screen always shows the devices and providers of the moment.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/https_host.hpp"
#include "logging/log.hpp"
#include "model/app_replies.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {
namespace {

using nlohmann::json;

// Goes in front of whichever hint GetManifest picks. Its closing newline puts the hint's first
// list item on a line of its own.
constexpr std::string_view kHintStart =
    "Using Quelvar application you can easily make savings on your energy consumption. But first you need to be "
    "sure that you have:\n";
constexpr std::string_view kHintNoMeter =
    "- HAN sensor connected with the Keldra\n- installed Tallyvard application for energy statistics\n- at least few "
    "data reported in energy statistics from your HAN sensor";
// Used when there is no main meter but discovery left candidates in PossibleHanMeters: the sensor
// exists and only its subtype has to be set, unlike in kHintNoMeter.
constexpr std::string_view kHintCandidateMeter =
    "- set the HAN sensor as main_elec subtype in HAN sensor settings\n- installed Tallyvard application for energy "
    "statistics\n- at least few data reported in energy statistics from your HAN sensor";
constexpr std::string_view kHintNoDevices =
    "-at least one device that can be controlled is connected to the Keldra and reported data in energy statistics";

// One entry of a select list. The caption is stored unchanged under both language keys, so nothing
// is translated here.
json choice(std::string val, const std::string& caption) {
  return json{{"val", std::move(val)}, {"label", json{{"en", caption}, {"no", caption}}}};
}

}  // namespace

// Turns the registry array into select choices, all or nothing: one malformed entry fails the
// whole list. Check err before using value, which may already hold the entries converted before
// the bad one.
vrelkit::Result<json> DecodeProviders(std::string_view body) {
  vrelkit::Result<json> r;
  // With exceptions switched off, a syntax error comes back as a discarded value, which has to be
  // tested before anything else is asked of the document.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    r.err = vrelkit::Error("the registry file is not JSON");
    return r;
  }
  if (!doc.is_array()) {
    r.err = vrelkit::Error("the registry file is not an array");
    return r;
  }
  r.value = json::array();
  for (const auto& entry : doc) {
    // Both texts start empty, so a null entry, or a member that is absent or null, still yields a
    // choice with blanks in it. Only a wrong type is an error.
    std::string fields[2];
    if (!entry.is_null()) {
      if (!entry.is_object()) {
        r.err = vrelkit::Error("a registry entry is not an object");
        return r;
      }
      const char* keys[2] = {"providerId", "providerName"};
      for (int i = 0; i < 2; ++i) {
        auto it = entry.find(keys[i]);
        if (it == entry.end() || it->is_null()) continue;
        if (!it->is_string()) {
          r.err = vrelkit::Error::Format("registry member \"{}\" is not a string", keys[i]);
          return r;
        }
        fields[i] = it->get<std::string>();
      }
    }
    r.value.push_back(choice(std::move(fields[0]), fields[1]));
  }
  return r;
}

RegistryOptions RegistryOptionsFromEnv() {
  RegistryOptions o;
  o.url = http::EnvOr("QUELVAR_REGISTRY_URL", kRegistryDefaultUrl);
  o.caFile = http::CaFileFromEnv();
  return o;
}

// The choices are built while the device data is locked and hold copies of the alias, so the list
// stays valid after the lock is released.
json VrelRouter::getFlexibleDeviceCheckboxes() {
  json list = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) {
    json l = json::array();
    if (!d.Flexdevices) return l;
    for (const auto& f : *d.Flexdevices) {
      // Devices with issues are not offered. A device with ID 12 gets the value "flex_12" and its
      // alias as the caption.
      if (!f->HasIssues) l.push_back(choice(fmt::format("flex_{}", f->DeviceID), f->Alias));
    }
    return l;
  });
  // Null rather than an empty array, also when every device has issues: GetManifest tests for null
  // to choose the hint about missing devices.
  return list.empty() ? json(nullptr) : list;
}

// The values run from "0" to "23", each naming the hour in which its slot starts: 7 gives "7:00 -
// 8:00". The last slot is written out because hour + 1 would read "24:00".
json VrelRouter::getAvailableTimeCheckboxes() {
  json list = json::array();
  for (int hour = 0; hour < 24; ++hour) {
    list.push_back(choice(std::to_string(hour), hour == 23 ? std::string("23:00 - 0:00")
                                                           : fmt::format("{}:00 - {}:00", hour, hour + 1)));
  }
  return list;
}

// Each failure is logged and returns null, so a registry that cannot be reached leaves the
// provider list empty but does not stop the manifest.
json VrelRouter::getProviderIDs() {
  if (registryUrlError_) {
    logging::LogWith(spdlog::level::err, "Cannot get providers", {{"error", registryUrlError_.Text()}});
    return nullptr;
  }
  http::HttpRequest request;
  request.url = registryBase_ + std::string(kRegistryPath);
  auto reply = registryHttp_->Do(request);
  // An error without a status is logged as an error here; one that comes with a status falls
  // through to the warning below. Both end in null.
  if (reply.err && reply.value.status == 0) {
    logging::LogWith(spdlog::level::err, "Cannot get providers", {{"error", reply.err.Text()}});
    return nullptr;
  }
  // Judged by the body alone, whatever the status: only the registry array gives a list. A body that
  // broke off or was cut at the limit does not decode.
  if (reply.err) {
    logging::LogWith(spdlog::level::warn, "Cannot parse providers", {{"error", reply.err.Text()}});
    return nullptr;
  }
  auto providers = DecodeProviders(reply.value.body);
  if (providers.err) {
    logging::LogWith(spdlog::level::warn, "Cannot parse providers", {{"error", providers.err.Text()}});
    return nullptr;
  }
  return std::move(providers.value);
}

// Has three outcomes: err when the template cannot be loaded, a manifest on success, and neither
// of the two when filling it in throws. Callers must therefore test the optional even when err is
// clear.
vrelkit::Result<std::optional<model::Manifest>> VrelRouter::GetManifest() {
  vrelkit::Result<std::optional<model::Manifest>> r;
  // Comes before any device data is read: the checkboxes and the hint below are taken from what
  // this leaves in the engine.
  reloadDevicesAndSetFlexible();
  ResetEnableStates();

  const std::string path = model::JoinPath(configs_->WorkDir(), "defaults", "app-manifest.json");
  model::Manifest manifest;
  auto loadErr = manifest.LoadFromFile(path);
  spdlog::debug("{}", path);
  if (loadErr) {
    r.err = vrelkit::Error::Format("Failed to load manifest file .Error : {}", loadErr.Text());
    return r;
  }

  try {
    manifest.AppState = model::StatesOf(appLifecycle_);
    auto config = model::ConfigReplyJson(configs_->Get());
    // Thrown to reach the catch below, so an unusable configuration record ends like any other
    // failure while filling in the template.
    if (config.err) throw std::runtime_error(config.err.Text());
    manifest.ConfigState.Record = std::move(config.value);

    // Built once and used twice, for the device selection and for the hint, so the two cannot
    // disagree within one manifest.
    const json flexible = getFlexibleDeviceCheckboxes();
    if (manifest.Configs) {
      for (auto& c : *manifest.Configs) {
        if (c.ID == "flex_devices") {
          c.UI.Select = flexible;
        } else if (c.ID == "available_times") {
          c.UI.Select = getAvailableTimeCheckboxes();
        } else if (c.ID == "provider_id") {
          c.UI.Select = getProviderIDs();
        }
      }
    }

    const bool configured = configs_->IsConfigured();
    const bool activated = configs_->Update([](const model::ConfigValues& v) { return v.Activated; });
    if (manifest.UIBlocks) {
      // Both facts are read under one lock, so they describe the same moment.
      const auto [hasMeter, candidates] = dudevazar_->WithDeviceData([](const dudevazar::DeviceData& d) {
        return std::pair{d.MainHanMeter != nullptr, d.PossibleHanMeters && !d.PossibleHanMeters->empty()};
      });
      for (auto& b : *manifest.UIBlocks) {
        if (b.ID == "actions") {
          b.Hidden = !configured;
        } else if (b.ID == "settings") {
          std::string_view hint;
          // A missing meter comes before missing devices: with neither present, only the meter
          // hint is shown. With both present the hint stays empty and the template's own text is
          // kept.
          if (!hasMeter) {
            hint = candidates ? kHintCandidateMeter : kHintNoMeter;
          } else if (flexible.is_null()) {
            hint = kHintNoDevices;
          }
          if (!hint.empty()) {
            // The template may have no text for this block, so the map is created before it is
            // indexed. Only the English text is replaced.
            if (!b.Text) b.Text.emplace();
            (*b.Text)["en"] = std::string(kHintStart) + std::string(hint);
          }
        }
      }
    }
    if (manifest.UIButtons) {
      for (auto& b : *manifest.UIButtons) {
        if (b.ID == "activation") {
          // Configured and activated hides this button and shows the other three; configured but
          // not activated does the reverse. Unconfigured, all four are hidden.
          b.Hidden = configured ? activated : true;
        } else if (b.ID == "deactivate" || b.ID == "reconnect" || b.ID == "dispatch") {
          b.Hidden = configured ? !activated : true;
        }
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("!!!!!!!!!!! GetManifest crashed with panic!!!!!!!!!!!!!!! Error :{}", e.what());
    return r;
  }
  r.value = std::move(manifest);
  return r;
}

// A message goes out even when no manifest could be built: its value is then null, and the cause
// is found only in the log.
void VrelRouter::RepublishManifest() {
  spdlog::info("Republishing manifest");
  auto manifest = GetManifest();
  if (manifest.err) spdlog::error("{}", manifest.err.Text());
  vrelkit::VrelMessage msg;
  if (manifest.value) {
    auto built = vrelkit::NewObjectMessage("evt.app.manifest_report", "quelvar", *manifest.value);
    if (built.err) {
      spdlog::error("{}", built.err.Text());
      msg = vrelkit::NewObjectMessage("evt.app.manifest_report", "quelvar", json(nullptr));
    } else {
      msg = std::move(built.value);
    }
  } else {
    msg = vrelkit::NewObjectMessage("evt.app.manifest_report", "quelvar", json(nullptr));
  }
  // Set last because each branch above replaces the whole message, which would discard a source
  // set earlier.
  msg.Source = "quelvar-app";
  vrelkit::Address own{.MsgType = "evt", .ResourceType = "app", .ResourceName = "quelvar", .ResourceAddress = "1"};
  (void)mqt_->Publish(own, msg);
}

}  // namespace quelvar::router
