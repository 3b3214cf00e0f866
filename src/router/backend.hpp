// The maker's backend, reached over the bus: the record the router sends to register or update the
// installation (`Event`), the backend's answer (`ResponseToHub`), and the number reading both sides of
// that exchange use (`getFloat`).
//
//   Event e = ...;                                    // from the configuration
//   auto msg = vrelkit::NewObjectMessage("cmd.dudevazar.register_device", "welto-dudevazar", e);
//
//   auto [answer, err] = DecodeResponseToHub(env);    // the "object" value of the registration report
//
// The answer carries the company's shared key: decoding errors never quote the input (a parser's
// "last read" excerpt could hold part of the key).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <vrelkit/error.hpp>
#include <vrelkit/json_writer.hpp>
#include <vrelkit/message.hpp>

namespace quelvar::router {

// Where the backend's commands go.
inline constexpr const char* kBackendCommandTopic = "pt:j1/mt:cmd/rt:cloud/rn:voduvo-vizedezo/ad:welto-dudevazar";
inline constexpr const char* kBackendService = "welto-dudevazar";

// What the backend is told about the installation. "installerId" and "sasKey" are left out when empty;
// "sasKey" is filled only for the full synchronisation.
struct Event {
  std::string InstallerId;
  std::string DeviceName;  // the site ID
  std::string DeviceId;
  std::string MeterPointId;
  std::string ProviderId;
  double Latitude = 0;
  double Longitude = 0;
  std::string FlexCode;
  double MaxFlex = 0;
  int64_t RestTimeSeconds = 0;
  int64_t MaxDurationSeconds = 0;
  std::string SasKey;
};
void WriteJson(vrelkit::JsonWriter& w, const Event& e);

// The backend's answer to a registration or update.
struct ResponseToHub {
  std::string DeviceName;
  std::string HubDeviceID;
  std::string SasKey;  // a credential: never logged
  bool Success = false;
  std::string ErrorMessage;
};

// Reads the "object" value of a registration report. It must be a JSON object with a boolean
// "success"; "deviceName", "hubDeviceId", "sasKey" and "errorMessage" are texts when present (absent
// or null: empty); other members are ignored. A successful answer with a key but no device ID is
// refused too: storing it would replace a known device ID with nothing.
vrelkit::Result<ResponseToHub> DecodeResponseToHub(const vrelkit::VrelMessage& msg);

// A number: JSON numbers convert as they are; a text is read as a decimal floating-point number (an
// optional sign, digits with an optional point and exponent, nothing around it) that must be finite.
// Anything else: NaN and "getFloat: unknown value is of incompatible type".
vrelkit::Result<double> getFloat(const nlohmann::json& v);
vrelkit::Result<double> getFloat(std::string_view text);

}  // namespace quelvar::router
