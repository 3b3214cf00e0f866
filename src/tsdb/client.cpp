#include "tsdb/client.hpp"

#include <curl/curl.h>

#include <map>
#include <vector>

#include <spdlog/spdlog.h>

#include "http/http_client.hpp"

namespace quelvar::tsdb {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value: "+" is a space, "%XX" a byte. False on a broken escape.
bool formUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// Form encoding: letters, digits and "-_.~" stay, a space is "+", every other byte is "%XX".
void formEscape(std::string_view in, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

using Params = std::map<std::string, std::vector<std::string>>;

// Reads "a=1&b=2". Empty pairs are skipped, and so are pairs with a broken escape or a ";".
void parseParams(std::string_view query, Params& params) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!formUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !formUnescape(pair.substr(eq + 1), value)) continue;
    params[key].push_back(std::move(value));
  }
}

std::string encodeParams(const Params& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      formEscape(key, out);
      out += '=';
      formEscape(value, out);
    }
  }
  return out;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

http::HttpClientOptions httpOptions(const ClientOptions& options) {
  http::HttpClientOptions o;
  o.timeout = options.timeout;
  return o;
}

class influxClient final : public Client {
 public:
  influxClient(std::string address, ClientOptions options)
      : address_(std::move(address)), http_(httpOptions(options)) {}

  Result GetMeasurementList() override { return Query("SHOW MEASUREMENTS"); }

  Result Query(std::string_view q) override {
    auto url = BuildQueryUrl(address_, kDatabaseName, q);
    if (url.err) {
      spdlog::error("Error creating InfluxDB Client: {}", url.err.Text());
      return {};
    }
    http::HttpRequest request;
    request.url = std::move(url.value);
    auto reply = http_.Do(request);
    // No final reply: the database is unreachable, or a redirect led nowhere.
    if (reply.err && reply.value.status == 0) {
      spdlog::error("Error creating InfluxDB Client: {}", reply.err.Text());
      return {};
    }
    // A body that broke off is decoded as far as it came, and then fails to decode. An error reply
    // goes through the same decoding (the database's own JSON error has no series); only its status
    // is added to the log.
    long status = reply.value.status;
    bool errorReply = status < 200 || status > 299;
    auto decoded = DecodeResult(reply.value.body);
    if (decoded.err) {
      if (errorReply) spdlog::error("{} (HTTP status {})", decoded.err.Text(), status);
      else spdlog::error("{}", decoded.err.Text());
      return {};
    }
    if (errorReply) spdlog::error("InfluxDB error reply (HTTP status {})", status);
    return std::move(decoded.value);
  }

 private:
  std::string address_;
  http::HttpClient http_;
};

}  // namespace

vrelkit::Result<std::string> BuildQueryUrl(std::string_view address, std::string_view db, std::string_view q) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return {"", vrelkit::Error("out of memory")};
  std::string addr(address);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, addr.c_str(), 0);
  if (rc != CURLUE_OK) return {"", vrelkit::Error::Format("invalid database address: {}", curl_url_strerror(rc))};

  Params params;
  char* query = nullptr;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
    parseParams(query, params);
    curl_free(query);
  }
  params["db"].emplace_back(db);
  params["q"].emplace_back(q);
  // The query string is appended here rather than set through curl, which would rewrite its escapes.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  rc = curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  char* base = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &base, 0);
  if (rc != CURLUE_OK) return {"", vrelkit::Error::Format("invalid database address: {}", curl_url_strerror(rc))};
  std::string out = std::string(base) + "?" + encodeParams(params);
  curl_free(base);
  return {std::move(out), {}};
}

bool CheckTallyvardAvailability(Client& client) {
  spdlog::debug("Checking tallyvard availability");
  if (client.GetMeasurementList().IsEmpty()) {
    spdlog::warn("Tallyvard NOT found");
    return false;
  }
  spdlog::info("Tallyvard is available");
  return true;
}

std::unique_ptr<Client> NewClient(std::string address, ClientOptions options) {
  return std::make_unique<influxClient>(std::move(address), options);
}

}  // namespace quelvar::tsdb
