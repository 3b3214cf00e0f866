/*
 * Fills the app protocol's reply records and writes them as JSON objects, under key names set here
 * rather than taken from the members.
 */
#include "model/app_replies.hpp"

#include <vrelkit/json_fields.hpp>

namespace quelvar::model {

using vrelkit::Field;

AppStates StatesOf(const Lifecycle& lifecycle) {
  // A single States() call feeds the four states. The initialisers go by position and all are
  // strings, so a changed member order in AppStates would still compile but swap states.
  const LifecycleStates s = lifecycle.States();
  return AppStates{s.App, s.Connection, s.Config, s.Auth, "", ""};
}

vrelkit::Result<std::string> ConfigReplyJson(ConfigValues values) {
  // `values` is the callee's own copy, so the caller keeps its password and signature.
  values.MqttPassword.clear();
  values.Signature.clear();
  return EncodeConfigValues(values);
}

void WriteJson(vrelkit::JsonWriter& w, const AppStates& s) {
  vrelkit::WriteObject(w, Field("app", s.App), Field("connection", s.Connection), Field("config", s.Config),
                       Field("auth", s.Auth), Field("last_error_text", s.LastErrorText),
                       Field("last_error_code", s.LastErrorCode));
}

void WriteJson(vrelkit::JsonWriter& w, const ConfigReport& r) {
  vrelkit::WriteObject(w, Field("op_status", r.OpStatus), Field("app_state", r.AppState));
}

void WriteJson(vrelkit::JsonWriter& w, const ButtonActionResponse& r) {
  vrelkit::WriteObject(w, Field("op", r.Operation), Field("op_status", r.OperationStatus), Field("next", r.Next),
                       Field("error_code", r.ErrorCode), Field("error_text", r.ErrorText));
}

}  // namespace quelvar::model
