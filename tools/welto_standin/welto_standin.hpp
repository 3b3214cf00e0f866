// A stand-in for the flexibility company's device interface, over HTTPS on a loopback port.
//
// The company's IoT hub cannot be reached from a test, so tests and the simulated hub use this one. At
// start it makes its own CA and a certificate for "localhost" and 127.0.0.1 signed by it (EC P-256,
// valid for a day) and writes the CA to a PEM file, which a client trusts through QUELVAR_CA_FILE. It
// speaks HTTP/1.1 with keep-alive and answers only the exchanges the app makes:
//
//   POST   /devices/{id}/messages/events?api-version=2020-03-13            recorded; 204 No Content
//   GET    /devices/{id}/messages/deviceBound?api-version=2020-03-13       the oldest queued order that
//          is not locked: 200 with its body and `ETag: "<etag>"`; 204 when there is none
//   DELETE /devices/{id}/messages/deviceBound/{etag}?api-version=...       removes that order: 204;
//          412 Precondition Failed when no queued order has that ETag
//
// The order queue behaves as the company's device-bound queue does: an order handed out stays queued
// but locked for `WeltoQueueOptions::lock` (60 s by default), so the next fetch gets the order behind
// it; when the lock runs out before the order is deleted, it is handed out again, same ETag and body.
// An order handed out `maxDeliveries` times (10 by default) and still not deleted when its last lock
// runs out is set aside (`DeadLetters`): a message the client cannot handle does not block the queue,
// and does not come back forever. The lock runs on `WeltoQueueOptions::clock`, so a test can move a
// FakeClock instead of waiting. A deletion by ETag is taken while the order is queued, locked or not.
//
// It also plays the app store's provider registry on the same port and CA:
//
//   GET    /registry/energy-providers.json                                  the registry body
//          (`SetRegistry`: status, body and content type of the test's choosing; by default 200 with
//          two made-up providers)
//
// Anything else is 404 Not Found (a wrong api-version, another method, another path). When a key is
// set (`SetKey`), a company request whose "Authorization" is not exactly it gets 401 Unauthorized
// (the registry is public and takes no key). Every
// request is recorded, answered or not, with its request line, headers and body. Any endpoint can be
// told to answer the next n requests with a status of the test's choosing, or to stall: read the
// request and never answer while the stall lasts (the connection is held open). The whole company can
// be unreachable (`SetDown`) or refuse TLS handshakes (`CloseHandshakes`).
//
//   standin::WeltoStandin welto;
//   ASSERT_EQ(welto.Start(), "");
//   setenv("QUELVAR_CA_FILE", welto.CaFile().c_str(), 1);     // or WeltoClientOptions
//   std::string etag = welto.EnqueueCommand("PowerOff");
//   ... the app polls, answers and deletes ...
//   ASSERT_TRUE(welto.WaitForRequests(3, 20s));
//   EXPECT_EQ(welto.Requests().at(2).requestLine,
//             "DELETE /devices/hh-1/messages/deviceBound/" + etag + "?api-version=2020-03-13 HTTP/1.1");
//
// The locks on a test clock, for orders the app leaves undeleted:
//
//   quelvar::testing::FakeClock clock;
//   standin::WeltoStandin welto({}, 0, {.lock = 60s, .maxDeliveries = 3, .clock = &clock});
//   ... the app fetches an order it does not delete ...
//   clock.Advance(60s);       // the next fetch hands it out again; after the third, it is set aside
//
// `Connections()` counts the TCP connections accepted, so a benchmark can give connections per request.
//
// Thread-safety: every member may be called from any thread. Each connection is served on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vrelkit/clock.hpp>

namespace standin {

enum class WeltoEndpoint { kEvents, kDeviceBound, kDelete, kRegistry };

// What the registry endpoint answers by default.
inline constexpr const char* kRegistryProviders =
    R"([{"providerName":"Nordlys Kraft","providerId":"nordlys"},{"providerName":"Fjordstrøm","providerId":"fjordstrom"}])";

// One request as received.
struct WeltoRequest {
  std::string requestLine;  // "POST /devices/hh-1/messages/events?api-version=2020-03-13 HTTP/1.1"
  std::string method;
  std::string target;       // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as sent
  std::string body;
  std::optional<WeltoEndpoint> endpoint;  // none when the request matched no endpoint
  int status = 0;                         // what it was answered with; 0 while stalled
  std::string reply;                      // the body it was answered with
  std::string etag;  // the order handed out (a fetch answered 200) or named (a deletion); without quotes
  int delivery = 0;  // a fetch answered 200: which delivery of that order it was (1: the first)

  // The first value of header `name` (any case); nothing when absent.
  std::optional<std::string> Header(const std::string& name) const;
};

struct WeltoOrder {
  std::string etag;  // without quotes
  std::string body;
  int deliveries = 0;  // how many times it was handed out
  // Until when it is hidden from fetches, on the queue's clock; a time past (or never set) means it is not.
  std::chrono::steady_clock::time_point lockedUntil{};
};

// How the order queue hands orders out (see the top of this file).
struct WeltoQueueOptions {
  // How long an order handed out is hidden from further fetches (0: the next fetch may get it again).
  std::chrono::milliseconds lock = std::chrono::seconds(60);
  // Handed out this many times and not deleted: set aside once the last lock runs out (at least 1).
  int maxDeliveries = 10;
  // The clock the locks run on; null: the machine's. It must outlive the stand-in.
  const vrelkit::Clock* clock = nullptr;
};

class WeltoStandin {
 public:
  // Called for every request once it is answered (status 0 when it stalled), on the connection's thread,
  // without any lock held.
  using Listener = std::function<void(const WeltoRequest&)>;

  // `caFile`: where the CA certificate is written; empty: "ca.pem" in a fresh folder under /tmp,
  // removed by the destructor. `port` 0: any free one.
  explicit WeltoStandin(std::filesystem::path caFile = {}, int port = 0, WeltoQueueOptions queue = {});
  ~WeltoStandin();
  WeltoStandin(const WeltoStandin&) = delete;
  WeltoStandin& operator=(const WeltoStandin&) = delete;

  // Makes the certificates, writes the CA and listens on 127.0.0.1. "" on success, else why not.
  std::string Start();
  // Closes the listener and every connection (stalled ones included) and joins their threads.
  void Stop();

  int Port() const { return port_; }
  std::string Url() const;  // "https://localhost:<port>"
  const std::filesystem::path& CaFile() const { return caFile_; }

  // The "Authorization" every request must carry; empty (the default): anything is taken.
  void SetKey(std::string key);
  // Queues an order body; returns its ETag (without quotes).
  std::string EnqueueOrder(std::string body);
  // Queues a "Command" order named `name` with a fresh RequestId and the current time; returns its ETag.
  std::string EnqueueCommand(const std::string& name, const std::string& requestId = {});
  // The orders still queued, oldest first, locked ones included (an order whose last lock ran out is
  // set aside first).
  std::vector<WeltoOrder> Queue() const;
  // The orders set aside after their last delivery, in the order they were set aside.
  std::vector<WeltoOrder> DeadLetters() const;

  // What the registry endpoint answers from now on.
  void SetRegistry(int status, std::string body, std::string contentType = "application/json");

  // The next `times` requests to `endpoint` get `status` with an empty body (times < 0: all of them).
  void Fail(WeltoEndpoint endpoint, int status, int times = -1);
  // Requests to `endpoint` are read and not answered until Stall(endpoint, false) or Stop.
  void Stall(WeltoEndpoint endpoint, bool on = true);
  // An unreachable company: while down, a new connection is closed as soon as it is accepted and a
  // request on an open one is not answered (its connection is closed, the request is not recorded).
  void SetDown(bool down);
  // A company whose TLS front ends refuse clients: while on, the handshake of a new connection is
  // ended after the client's hello with a fatal "handshake failure" alert and the connection closed,
  // and a request on an open one is not answered (its connection is closed, the request is not
  // recorded), so the client has to make a new one.
  void CloseHandshakes(bool on = true);
  // The handshakes ended that way so far.
  std::size_t ClosedHandshakes() const;

  std::vector<WeltoRequest> Requests() const;
  // The bodies received on the events endpoint, in order.
  std::vector<std::string> Events() const;
  // Waits until at least n requests were received; false after the deadline.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const;
  std::size_t Connections() const;

  void SetListener(Listener listener);

 private:
  struct Tls;
  struct Connection;
  struct FailRule {
    int status = 0;
    int times = 0;
  };

  void acceptLoop();
  void serve(Connection& conn);
  // The reply to one request (status, extra head lines, body); waits while the endpoint stalls.
  void answer(WeltoRequest& req, std::string& head, std::string& body);
  // Moves the orders whose last lock has run out to the dead letters; under mu_.
  void setAsideDue() const;

  std::filesystem::path caFile_;
  std::filesystem::path ownDir_;  // removed by the destructor when the CA file went there
  int port_ = 0;
  int listenFd_ = -1;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string key_;
  const WeltoQueueOptions queueOptions_;
  const vrelkit::Clock& clock_;
  // Mutable: an order is set aside by time alone, so a look at the queue sets aside what is due first.
  mutable std::vector<WeltoOrder> queue_;
  mutable std::vector<WeltoOrder> deadLetters_;
  int registryStatus_ = 200;
  std::string registryBody_ = kRegistryProviders;
  std::string registryType_ = "application/json";
  std::map<WeltoEndpoint, FailRule> fail_;
  std::map<WeltoEndpoint, bool> stall_;
  bool down_ = false;
  bool closeHandshakes_ = false;
  std::size_t closedHandshakes_ = 0;
  std::vector<WeltoRequest> requests_;
  std::size_t connections_ = 0;
  Listener listener_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::thread acceptor_;
};

}  // namespace standin
