// weltoHTTPClient: the flexibility company's device interface over HTTPS.
//
// The household is one device of the company's IoT hub. Reports and order answers are posted to
// "/devices/{id}/messages/events", orders are fetched from ".../messages/deviceBound" and deleted at
// ".../messages/deviceBound/{etag}", each with "?api-version=2020-03-13". The device ID and the
// shared-access signature are read from the settings for every request, so new credentials count
// from the next one. Every request carries "Content-Type: application/json" and "Authorization" with
// the signature unchanged. The signature is a credential: no log line, error text or reply holds it.
//
// The host is one setting of the installation (`WeltoClientOptionsFromEnv`): QUELVAR_WELTO_URL,
// "https://host" or "https://host:port", default https://welto.azure-devices.net; QUELVAR_CA_FILE
// names a PEM bundle of CA certificates trusted beside the system's store. Peers and host names are
// always verified. A setting that is not of that form is logged once and fails every request as one
// that cannot be built: a test setting must never fall back to the company's real host.
//
// All calls share one HTTP client, so the connection and the TLS session are reused; each exchange
// is bounded (30 s in all, 10 s to connect): a server that accepts and never answers cannot hold a
// report or the order poll.
//
//   auto welto = dudevazar::NewWeltoHTTPClient(settings);     // the engine's settings record
//   if (auto err = welto->SendSensorMessage(msg)) ...         // "401 Unauthorized"
//
// Thread-safety: every call may be made from any thread, at the same time as others.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <vrelkit/error.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/welto.hpp"

namespace quelvar::dudevazar {

inline constexpr std::string_view kWeltoDefaultUrl = "https://welto.azure-devices.net";
inline constexpr std::string_view kWeltoApiVersion = "2020-03-13";

struct WeltoClientOptions {
  std::string url{kWeltoDefaultUrl};  // https://host[:port]
  std::string caFile;                 // trusted beside the system's store; empty: none
  std::chrono::milliseconds timeout{30000};         // whole exchange
  std::chrono::milliseconds connectTimeout{10000};  // never more than `timeout`
};

// QUELVAR_WELTO_URL and QUELVAR_CA_FILE; an unset or empty variable keeps the default.
WeltoClientOptions WeltoClientOptionsFromEnv();

// "https://host[:port]" with an optional single "/" at the end, scheme in any case; the host a DNS
// name, an IPv4 address or a bracketed IPv6 address; the port 1 to 65535. Gives the form without the
// "/", scheme in lower case. The error never repeats the text (it may hold user and password).
vrelkit::Result<std::string> ParseWeltoUrl(std::string_view url);

// The company's answer as an error text: "<code> <reason>" ("401 Unauthorized"), the reason as the
// server sent it (control characters dropped, at most 100 bytes), else the standard one, else the code.
std::string StatusText(long status, std::string_view reason);

std::shared_ptr<weltoClient> NewWeltoHTTPClient(std::shared_ptr<config> cfg,
                                                WeltoClientOptions options = WeltoClientOptionsFromEnv());

}  // namespace quelvar::dudevazar
