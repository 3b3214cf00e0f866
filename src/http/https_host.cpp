/*
 * Reads the settings for outside HTTPS hosts from the environment and reduces a URL to scheme,
 * host and port. ParseHttpsHost takes off the scheme, one closing slash and the port, hands the
 * host to one of the two validators and checks the port itself. A path, a query or a user name has
 * no branch of its own: it fails on the characters these checks allow.
 */
#include "http/https_host.hpp"

#include <cctype>
#include <cstdlib>

namespace quelvar::http {
namespace {

bool validHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool validIPv6(std::string_view h) {
  if (h.size() < 2) return false;
  for (unsigned char c : h) {
    if (!std::isxdigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string CaFileFromEnv() { return EnvOr("QUELVAR_CA_FILE", ""); }

vrelkit::Result<std::string> ParseHttpsHost(std::string_view url, std::string_view setting) {
  vrelkit::Result<std::string> r;
  const auto bad = [&r, setting] {
    r.err = vrelkit::Error::Format("{} is not of the form https://host[:port]", setting);
    r.value.clear();
    return r;
  };
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return bad();
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return bad();
  }
  std::string_view rest = url.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // For "[::1]:443" close is 4: the check gets "::1", host keeps its brackets and after is
    // ":443".
    if (close == std::string_view::npos || !validIPv6(rest.substr(1, close - 1))) return bad();
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
      if (port.empty()) return bad();
    }
  } else {
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      // "host:" must fail here, because further down an empty port means that none was given.
      if (port.empty()) return bad();
    }
    if (!validHostName(host)) return bad();
  }
  if (!port.empty()) {
    // At most five digits keep n at 99999 or below, so it cannot overflow before the range check.
    if (port.size() > 5) return bad();
    long n = 0;
    for (unsigned char c : port) {
      if (!std::isdigit(c)) return bad();
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return bad();
  }
  r.value = std::string(scheme) + std::string(host) + (port.empty() ? "" : ":" + std::string(port));
  return r;
}

}  // namespace quelvar::http
