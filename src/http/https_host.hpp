// The installation's settings for an outside HTTPS host: read from the environment, checked in one
// way for every peer (the flexibility company, the provider registry).
//
//   auto base = http::ParseHttpsHost(http::EnvOr("QUELVAR_REGISTRY_URL", kDefault), "QUELVAR_REGISTRY_URL");
//   options.caFile = http::CaFileFromEnv();
//
// Thread-safety: pure functions (the environment is only read).
#pragma once

#include <string>
#include <string_view>

#include <vrelkit/error.hpp>

namespace quelvar::http {

// The environment variable `name`; `fallback` when it is unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);

// QUELVAR_CA_FILE: a PEM bundle of CA certificates trusted beside the system's store; "" for none.
std::string CaFileFromEnv();

// "https://host[:port]" with an optional single "/" at the end, scheme in any case; the host a DNS
// name, an IPv4 address or a bracketed IPv6 address; the port 1 to 65535. Gives the form without the
// "/", scheme in lower case. Anything else fails with "<setting> is not of the form
// https://host[:port]": the error never repeats the text (it may hold user and password).
vrelkit::Result<std::string> ParseHttpsHost(std::string_view url, std::string_view setting);

}  // namespace quelvar::http
