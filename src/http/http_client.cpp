#include "http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include <vrelkit/process_stop.hpp>

#include "http/reply_head.hpp"

namespace quelvar::http {
namespace {

struct Sink {
  std::string* body;
  std::size_t max;
  bool cut = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->max) {
    sink->cut = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Follows the reply heads as they come, to tell a failure after the final reply's head (the body
// broke off: what came is kept) from one before it, including one while following a redirect.
size_t readHead(char* data, size_t size, size_t n, void* user) {
  internal::ReadHeadLine(*static_cast<internal::ReplyHead*>(user), std::string_view(data, size * n));
  return size * n;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// True when `dir` has an entry named as OpenSSL's lookup by subject hash expects ("5ad8a5d6.0"): a folder
// that holds only a bundle file cannot serve lookups.
bool holdsHashedCertificates(const char* dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8, [](unsigned char c) { return std::isxdigit(c); }) &&
        std::all_of(name.begin() + 9, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return true;
    }
  }
  return false;
}

// The store libcurl would build for `caFile` beside its built-in CA directory; none when a file cannot be
// read, so that libcurl loads them itself and reports why. Without `caFile`, the directory alone serves
// when there is one: it holds the same certificates as the built-in bundle, hashed by subject, and is
// looked up on demand, where the bundle would be parsed whole into the store (close to 1 MB kept).
X509_STORE* buildStore(const std::string& caFile) {
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  char* bundle = nullptr;
  char* dir = nullptr;
  if (!h || curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &bundle) != CURLE_OK ||
      curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &dir) != CURLE_OK) {
    return nullptr;
  }
  const bool hashedDir = dir != nullptr && holdsHashedCertificates(dir);
  const std::string file = !caFile.empty() ? caFile : (bundle && !hashedDir ? bundle : "");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) ||
      (dir && X509_STORE_load_path(store.get(), dir) != 1)) {
    ERR_clear_error();
    return nullptr;
  }
  // libcurl sets these on every connection's store; set here, its writes to the shared one change nothing.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store.release();
}

// One certificate store per CA setting, shared by every TLS connection of the process. Left to itself,
// libcurl parses the whole CA bundle into a new store for each connection it opens and keeps it as long
// as the connection lives: close to 1 MB per kept-alive connection with a system bundle.
X509_STORE* sharedStore(const std::string& caFile) {
  static std::mutex mu;
  // Never freed: a connection may still verify while the process's static objects go at exit.
  static auto* stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard lock(mu);
  if (auto it = stores->find(caFile); it != stores->end()) return it->second;
  return stores->emplace(caFile, buildStore(caFile)).first->second;
}

CURLcode useStore(CURL*, void* sslCtx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

namespace internal {

void ReadHeadLine(ReplyHead& head, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head = ReplyHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      head.status = code;
      head.reason = trim(line.substr(i));
    }
  } else if (line == "\r\n" || line == "\n") {
    head.complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && !head.complete) {
    if (startsWithNoCase(line, "location:")) head.location = !trim(line.substr(9)).empty();
    head.fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
}

}  // namespace internal

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalNoCase(n, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::giveBack(void* handle) {
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.idleHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

namespace {

constexpr const char* kAbandoned = "abandoned: the service is stopping";

// libcurl calls it about once a second while a transfer waits and more often while data flows.
int checkAbandoned(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return vrelkit::ProcessStopping() ? 1 : 0;
}

}  // namespace

vrelkit::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  vrelkit::Result<HttpResponse> result;
  if (vrelkit::ProcessStopping()) {
    result.err = vrelkit::Error(kAbandoned);
    return result;
  }
  auto* h = static_cast<CURL*>(takeHandle());
  if (h == nullptr) {
    result.err = vrelkit::Error("cannot create an HTTP handle");
    return result;
  }
  // A reset keeps the handle's connections, DNS cache and TLS sessions; it clears every option.
  curl_easy_reset(h);
  auto timeout = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  auto connectTimeout = std::min(timeout, options_.connectTimeout);
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink{&result.value.body, options_.maxBody};
  internal::ReplyHead heads;
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) break;
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  if (options_.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // TLS peers verify against the process's shared store of the CA files (built on the first https
  // request); where there is none, libcurl loads them itself. The CA file replaces libcurl's CA bundle
  // only; its CA directory (the system's store) is still searched.
  X509_STORE* store = startsWithNoCase(request.url, "https:") ? sharedStore(options_.caFile) : nullptr;
  if (store && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useStore) == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else if (!options_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkAbandoned);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHead);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  // A proxy's answer to CONNECT is not the server's reply.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.value.status);
    result.value.reason = std::move(heads.reason);
    result.value.headers = std::move(heads.fields);
  } else {
    result.value.status = heads.FinalArrived() ? heads.status : 0;
    if (result.value.status != 0) {
      result.value.reason = std::move(heads.reason);
      result.value.headers = std::move(heads.fields);
    }
    if (sink.cut) {
      result.err = vrelkit::Error::Format("reply body larger than {} bytes", options_.maxBody);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      result.err = vrelkit::Error(kAbandoned);
    } else {
      result.err = vrelkit::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  giveBack(h);
  return result;
}

}  // namespace quelvar::http
