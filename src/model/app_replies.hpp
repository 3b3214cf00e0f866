// The small reply records of the app protocol: the state block `AppStates`, the configuration reply
// `ConfigReport` and the button reply `ButtonActionResponse`. Every member is always written, in the
// order below, empty texts as "".
//
//   auto reply = vrelkit::NewObjectMessage("evt.app.config_report", "quelvar",
//                                          model::ConfigReport{"ok", model::StatesOf(lifecycle)}, {}, {}, &req);
//
// Thread-safety: plain values.
#pragma once

#include <string>

#include <vrelkit/json_writer.hpp>

#include "model/configs.hpp"
#include "model/lifecycle.hpp"

namespace quelvar::model {

struct AppStates {
  std::string App;
  std::string Connection;
  std::string Config;
  std::string Auth;
  std::string LastErrorText;
  std::string LastErrorCode;
};

struct ConfigReport {
  std::string OpStatus;  // "ok" or "error"
  AppStates AppState;
};

struct ButtonActionResponse {
  std::string Operation;        // the command answered
  std::string OperationStatus;  // "ok" or "error"
  std::string Next;             // "ok" or "config"
  std::string ErrorCode;
  std::string ErrorText;
};

// The lifecycle's four states as one consistent set, with empty error texts.
AppStates StatesOf(const Lifecycle& lifecycle);

// The configuration as replies and the manifest show it: the file form, with "mqtt_server_password"
// and "signature" as empty texts. Fails as EncodeConfigValues does.
vrelkit::Result<std::string> ConfigReplyJson(ConfigValues values);

void WriteJson(vrelkit::JsonWriter& w, const AppStates& s);
void WriteJson(vrelkit::JsonWriter& w, const ConfigReport& r);
void WriteJson(vrelkit::JsonWriter& w, const ButtonActionResponse& r);

}  // namespace quelvar::model
