/*
 * Drives HttpClient over real connections to HttpStub servers that answer with hand-written bytes,
 * so odd, truncated and redirecting replies can be spelled out exactly. Each test sets the stub's
 * reply, sends a GET through Do() and compares the returned error and value; the value is checked
 * even when an error is set, because a failed call can still carry a status and a partial body.
 * Where a redirect should lead somewhere, a second stub plays the target and its URL is written
 * into the first stub's Location.
 */
#include "http/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/http_stub.hpp"
#include "fixtures/process.hpp"

namespace quelvar::http {
namespace {

using quelvar::testing::HttpStub;
using namespace std::chrono_literals;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The reply is complete in itself, with a declared empty body, so an error in a case built on it
// has to come from following the Location.
std::string redirectTo(std::string_view location, int status = 302) {
  return fmt::format("HTTP/1.1 {} Stub\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     location);
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Compression is asked for only by a client made for it; it then gets the body decoded.
TEST(HttpClient, AcceptEncodingOnlyWhenAsked) {
  // Both clients talk to this one stub, so its request list holds the plain client's request at
  // index 0 and the compressed one's at index 1.
  HttpStub stub;
  // The data contains zero bytes, so it is always copied with an explicit length; sizeof less one
  // leaves out the terminator the literal adds.
  static constexpr char gzipped[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x4a\x4e\x04\x23\x00\x18\x48\x2d\x46\x09\x00\x00\x00";
  stub.SetReply(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                            sizeof gzipped - 1) +
                std::string(gzipped, sizeof gzipped - 1));

  HttpClient plain;
  auto r = plain.Do(get(stub.Url("/plain")));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.body, std::string(gzipped, sizeof gzipped - 1));  // as sent

  // The option is handed over at construction, hence a second client rather than a change to the
  // first.
  HttpClientOptions options;
  options.acceptCompressed = true;
  HttpClient compressed(options);
  r = compressed.Do(get(stub.Url("/compressed")));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.body, "abcabcabc");

  // The size check is an ASSERT because the lines after it index both entries.
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(lower(requests[0]).find("accept-encoding"), std::string::npos) << requests[0];
  // The leading line break ties the match to the start of a header line, and lowering the request
  // first makes the name's case irrelevant.
  EXPECT_NE(lower(requests[1]).find("\r\naccept-encoding: "), std::string::npos) << requests[1];
}

// The status is the final reply's; it is 0 whenever that reply's head never came, however far a
// redirect went. A failure after the head keeps the status and what came of the body.
TEST(HttpClient, StatusIsTheFinalRepliesOnly) {
  HttpStub target;
  target.SetReply(HttpStub::Reply(200, "text/plain", "final"));
  std::string closed = fmt::format("http://127.0.0.1:{}/x", quelvar::testing::FreePort());
  // Announces 100 bytes and delivers three, so the body must end in an error while status 200 and
  // "abc" are kept.
  const std::string truncated = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  // One row per reply to the first request. The expected status is 0 for redirects that lead
  // nowhere, not the 302 that was received on the way.
  struct Case {
    const char* what;
    std::string reply;  // "{self}" stands for the stub's own URL
    long status;
    bool err;
    std::string body;
  } cases[] = {
      {"plain reply", HttpStub::Reply(404, "text/plain", "none"), 404, false, "none"},
      {"followed redirect", redirectTo(target.Url("/final"), 307), 200, false, "final"},
      {"redirect loop", redirectTo("{self}"), 0, true, ""},
      {"redirect to a closed port", redirectTo(closed), 0, true, ""},
      {"redirect to another protocol", redirectTo("ftp://127.0.0.1/x"), 0, true, ""},
      {"redirect to a broken URL", redirectTo("http://[::1/x"), 0, true, ""},
      {"a redirect's own body is not waited for",
       "HTTP/1.1 302 Found\r\nLocation: " + target.Url("/final") + "\r\nContent-Length: 100\r\n\r\nabc", 200, false,
       "final"},
      {"3xx without a Location is the reply", HttpStub::Reply(302, "text/plain", "moved"), 302, false, "moved"},
      {"3xx with an empty Location is the reply", "HTTP/1.1 301 Moved\r\nLocation:  \r\nContent-Length: 100\r\n\r\nabc", 301,
       true, "abc"},
      {"body breaks off", truncated, 200, true, "abc"},
      {"body breaks off after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n" + truncated, 200, true, "abc"},
  };
  HttpClientOptions options;
  options.timeout = 5s;
  // One client runs all the cases in turn, so a status or body left over from an earlier call
  // would show up as a mismatch in a later one.
  HttpClient http(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpStub stub;
    std::string reply = c.reply;
    // The stub's URL is known only once the stub exists, so the loop case gets it here; 6 is the
    // length of "{self}". Every request to that stub then yields the same redirect.
    if (auto at = reply.find("{self}"); at != std::string::npos) reply.replace(at, 6, stub.Url("/self"));
    stub.SetReply(reply);
    auto r = http.Do(get(stub.Url("/start")));
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(bool(r.err), c.err) << r.err.Text();
    EXPECT_EQ(r.value.body, c.body);
  }
}

// Reason phrase and headers are the final reply's: those of a redirect or an interim reply are gone.
TEST(HttpClient, ReasonAndHeadersOfTheFinalReply) {
  HttpStub target;
  // Holds the oddities checked below: two spaces before the reason and one after it, a field with
  // no value, and the same name twice in different case.
  target.SetReply("HTTP/1.1 404  No Such Order \r\nETag:  \"final\" \r\nX-Empty:\r\netag: \"second\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
  HttpStub stub;
  // One connection delivers an interim head and then a redirect head, each with its own ETag, so a
  // value kept from either would be seen in place of "final".
  stub.SetReply("HTTP/1.1 100 Continue\r\nETag: \"interim\"\r\n\r\nHTTP/1.1 307 Redirect\r\nETag: \"first\"\r\nLocation: " +
                target.Url("/final") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HttpClient http;
  auto r = http.Do(get(stub.Url("/start")));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.status, 404);
  EXPECT_EQ(r.value.reason, "No Such Order");
  EXPECT_EQ(r.value.Header("etag"), "\"final\"");  // the first of two, spaces around it dropped
  EXPECT_EQ(r.value.Header("X-Empty"), "");
  // Header() gives an empty string both for a field without a value and for one that is absent, so
  // the count below is what tells these apart.
  EXPECT_EQ(r.value.Header("Location"), "");
  // ETag, X-Empty, etag, Content-Length and Connection: a repeated name counts twice, and nothing
  // from the two earlier heads is added.
  EXPECT_EQ(r.value.headers.size(), 5u);
}

}  // namespace
}  // namespace quelvar::http
