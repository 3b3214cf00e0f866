#include "dudevazar/welto_http.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/json_writer.hpp>

#include "http/http_client.hpp"
#include "http/https_host.hpp"

namespace quelvar::dudevazar {
namespace {

// One path element: everything but the unreserved characters percent-encoded, so an ID or ETag can
// never add path elements or a query.
std::string pathElement(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Bytes a header value cannot carry (a line break would start a header of the sender's choosing).
bool headerSafe(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

const char* standardReason(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

class weltoHTTPClient final : public weltoClient {
 public:
  weltoHTTPClient(std::shared_ptr<config> settings, WeltoClientOptions options)
      : cfg(std::move(settings)), http_(httpOptions(options)) {
    auto parsed = ParseWeltoUrl(options.url);
    if (parsed.err) {
      urlError_ = parsed.err;
      spdlog::error("{}", urlError_.Text());
    }
    base_ = std::move(parsed.value);
  }

  vrelkit::Error SendSensorMessage(const WeltoSensorMessage& msg) override {
    auto body = vrelkit::ToJson(msg);
    if (body.err) return body.err;
    return SendSensorBytes(std::move(body.value)).err;
  }

  WeltoPostResult SendSensorBytes(std::string body) override {
    auto reply = post(std::move(body));
    if (reply.err) return {reply.err, 0};
    const long status = reply.value.status;
    if (status >= 200 && status <= 399) return {{}, status};
    return {vrelkit::Error(WithoutSecret(StatusText(status, reply.value.reason), cfg->GetSignature())), status};
  }

  WeltoPostResult SendResponseMessage(const WeltoResponse& resp) override {
    auto body = vrelkit::ToJson(resp);
    if (body.err) return {body.err, 0};
    auto reply = post(std::move(body.value));
    if (reply.err) return {reply.err, 0};
    const long status = reply.value.status;
    spdlog::debug("Response sent and responded with {}", status);
    if (status < 300) return {{}, status};
    return {vrelkit::Error(WithoutSecret(StatusText(status, reply.value.reason), cfg->GetSignature())), status};
  }

  vrelkit::Error SendDeleteMessage(const std::string& etag) override {
    auto request = build("DELETE", "/messages/deviceBound/" + pathElement(etag));
    if (request.err) {
      spdlog::debug("creating client produced error");
      spdlog::error("{}", request.err.Text());
      return request.err;
    }
    auto reply = http_.Do(request.value);
    if (reply.err && reply.value.status == 0) {
      spdlog::error("{}", reply.err.Text());
      return reply.err;
    }
    const long status = reply.value.status;
    if (status == 200 || status == 204) return {};
    return vrelkit::Error::Format("error occured when sending delete queue message: {}",
                                  WithoutSecret(StatusText(status, reply.value.reason), cfg->GetSignature()));
  }

  vrelkit::Result<WeltoOrderReply> FetchOrder() override {
    vrelkit::Result<WeltoOrderReply> r;
    auto request = build("GET", "/messages/deviceBound");
    if (request.err) {
      r.err = request.err;
      return r;
    }
    auto reply = http_.Do(request.value);
    r.err = std::move(reply.err);
    r.value.status = reply.value.status;
    r.value.etag = reply.value.Header("Etag");
    r.value.body = std::move(reply.value.body);
    return r;
  }

 private:
  static http::HttpClientOptions httpOptions(const WeltoClientOptions& o) {
    http::HttpClientOptions h;
    h.timeout = o.timeout;
    h.connectTimeout = o.connectTimeout;
    h.caFile = o.caFile;
    // An order is a few hundred bytes; the company's messages are at most 256 KiB.
    h.maxBody = 1u << 20;
    return h;
  }

  // The request for `method` on the device's path + `tail`, with the two headers. Fails on a bad
  // host setting and on a signature a header cannot carry; the error never holds the signature.
  vrelkit::Result<http::HttpRequest> build(std::string method, std::string_view tail) const {
    vrelkit::Result<http::HttpRequest> r;
    if (urlError_) {
      r.err = urlError_;
      return r;
    }
    const auto [deviceID, signature] = cfg->GetCredentials();
    if (!headerSafe(signature)) {
      r.err = vrelkit::Error("the signature holds a character that an HTTP header cannot carry");
      return r;
    }
    r.value.method = std::move(method);
    r.value.url = fmt::format("{}/devices/{}{}?api-version={}", base_, pathElement(deviceID), tail,
                              kWeltoApiVersion);
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it). No
    // "Expect: 100-continue": the company answers the whole request.
    r.value.headers = {"Content-Type: application/json",
                       signature.empty() ? std::string("Authorization;") : "Authorization: " + signature, "Expect:"};
    return r;
  }

  // A POST of `body` to the events path. The error (logged) when it could not be built or no reply
  // came; a body of the reply that broke off does not count, the reply is judged by its status.
  vrelkit::Result<http::HttpResponse> post(std::string body) {
    vrelkit::Result<http::HttpResponse> r;
    auto request = build("POST", "/messages/events");
    if (request.err) {
      spdlog::error("{}", request.err.Text());
      r.err = request.err;
      return r;
    }
    request.value.body = std::move(body);
    r = http_.Do(request.value);
    if (r.err && r.value.status == 0) {
      spdlog::error("{}", r.err.Text());
      return r;
    }
    r.err = {};
    return r;
  }

  std::shared_ptr<config> cfg;
  http::HttpClient http_;
  std::string base_;
  vrelkit::Error urlError_;
};

}  // namespace

WeltoClientOptions WeltoClientOptionsFromEnv() {
  WeltoClientOptions o;
  o.url = http::EnvOr("QUELVAR_WELTO_URL", kWeltoDefaultUrl);
  o.caFile = http::CaFileFromEnv();
  return o;
}

vrelkit::Result<std::string> ParseWeltoUrl(std::string_view url) {
  return http::ParseHttpsHost(url, "QUELVAR_WELTO_URL");
}

std::string StatusText(long status, std::string_view reason) {
  std::string clean;
  for (unsigned char c : reason) {
    if (clean.size() >= 100) break;
    if (c >= 0x20 && c != 0x7f) clean += static_cast<char>(c);
  }
  if (clean.empty()) clean = standardReason(status);
  return clean.empty() ? std::to_string(status) : fmt::format("{} {}", status, clean);
}

std::shared_ptr<weltoClient> NewWeltoHTTPClient(std::shared_ptr<config> cfg, WeltoClientOptions options) {
  return std::make_shared<weltoHTTPClient>(std::move(cfg), std::move(options));
}

}  // namespace quelvar::dudevazar
