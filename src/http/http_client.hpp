// A small HTTP(S) client over libcurl, shared by everything that talks HTTP.
//
// It keeps a few idle curl easy handles and reuses them, so a caller that talks to one server keeps
// its DNS cache, its open connection and its TLS session. Every exchange is bounded by a time-out (a
// server that accepts and never answers cannot hold a caller), TLS peers are always verified, only
// http and https are spoken (also across redirects), and a reply body larger than `maxBody` is cut.
// TLS peers verify against one certificate store per CA setting, built once and shared by every
// connection of the process (libcurl alone would parse the CA bundle again for each connection).
// After `vrelkit::RequestProcessStop` every exchange in flight ends within about a second, and every later
// one at once, with "abandoned: the service is stopping".
// Requests carry no header beyond libcurl's own and the caller's: a compressed reply is asked for
// only where `acceptCompressed` is set, so a server never gets an encoding its caller did not expect.
//
//   http::HttpClient http;
//   http::HttpRequest req;
//   req.url = "https://example.invalid/x";
//   req.headers = {"Authorization: ..."};
//   auto r = http.Do(req);
//   if (r.err && r.value.status == 0) ... // no final reply (a failed redirect included): r.err says why
//   if (r.err) ...                        // answered, but the body broke off: r.value.body holds what came
//
// Thread-safety: `Do` may be called from many threads at once; each call takes its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vrelkit/error.hpp>

namespace quelvar::http {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or always for POST and PUT
  std::chrono::milliseconds timeout{0};  // 0: the client's own
};

struct HttpResponse {
  long status = 0;     // of the final reply; 0 when its head never arrived
  std::string reason;  // the final reply's reason phrase as sent ("Not Found"); empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // the final reply's, names as sent
  std::string body;

  // The first value of the header `name` (any case), without the spaces around it; "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{30000};         // whole exchange
  std::chrono::milliseconds connectTimeout{10000};  // never more than `timeout`
  std::size_t maxBody = 32u << 20;
  std::size_t idleHandles = 4;
  // Sends "Accept-Encoding" with every encoding libcurl decodes, and hands over the decoded body
  // (`maxBody` counts decoded bytes). A header set by hand would not get the body decoded.
  bool acceptCompressed = false;
  // A PEM bundle of CA certificates trusted beside the system's store (libcurl's built-in CA
  // directory stays in use); empty: the system's store alone.
  std::string caFile;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, following up to 10 redirects. The error is the transport's failure text; the URL
  // is never part of it, since a URL may carry credentials.
  vrelkit::Result<HttpResponse> Do(const HttpRequest& request);

 private:
  void* takeHandle();
  void giveBack(void* handle);

  HttpClientOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace quelvar::http
