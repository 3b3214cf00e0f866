/*
 * Runs a small HTTPS server on loopback that hands out queued orders, accepts events and records
 * each parsed request for its caller. Start makes a throwaway CA and server certificate, then
 * starts a thread for acceptLoop, which gives each connection its own thread in serve. That thread
 * parses requests and passes the well-formed ones to answer, which picks the endpoint and moves
 * orders through the queue. The setters and getters may run meanwhile on other threads, since they
 * share their state with the server threads under one mutex. A condition variable signals new
 * requests, released stalls and the stop.
 */
#include "welto_standin.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace standin {
namespace {

// Checked only while no blank line has been found. Reads come in chunks of up to 16 KiB, so a head
// slightly over this limit still passes when its end arrives in the last chunk.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr const char* kApiQuery = "?api-version=2020-03-13";

// Takes the oldest entry off the calling thread's error queue, so it has to run on the thread
// whose library call failed.
std::string openSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// There is no configuration database behind the context, so `value` must be complete in itself.
// X509_add_ext stores a copy, which is why the extension is freed here whether or not it was
// added.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectKey` named `cn`, signed by `issuerKey` (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  // The mask keeps 31 bits, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
  // Valid from an hour ago, so a client whose clock runs slightly behind accepts it, until 24
  // hours from now. After that, clients that check the dates refuse it, and only a new Start makes
  // another.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  // The order matters: "hash" is computed from the public key set above, and the server's "keyid"
  // is copied from the CA's subject key identifier, so the CA must be complete before the server
  // certificate is made. The subject alternative names let clients connect by name or by address.
  bool ok = ca ? addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
                     addExtension(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     addExtension(cert.get(), iss, NID_subject_key_identifier, "hash")
               : addExtension(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
                     addExtension(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
                     addExtension(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
                     addExtension(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
                     addExtension(cert.get(), iss, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers every field and extension set before it.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Gives two digits per byte, so 16 bytes become 32 characters. The system's random device fills in
// when the library's generator fails.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// 8-4-4-4-12 hex, the form of the company's message IDs.
std::string randomId() {
  // The 32 digits are cut at 8, 12, 16 and 20, which leaves 12 for the last group.
  std::string h = randomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Reached by codes set through Fail or SetRegistry that have no entry above; the reply still
    // needs some text after the number.
    default: return "Status";
  }
}

bool equalNoCase(const std::string& a, const std::string& b) {
  // Sizes are compared first because std::equal walks `b` by the length of `a`. The casts are
  // needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // For " ab " the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A lock below zero is none; every order is handed out at least once.
WeltoQueueOptions checked(WeltoQueueOptions o) {
  o.lock = std::max(o.lock, std::chrono::milliseconds::zero());
  o.maxDeliveries = std::max(o.maxDeliveries, 1);
  return o;
}

}  // namespace

// Names match in any case, as HTTP requires. When a header is repeated, the first one wins.
std::optional<std::string> WeltoRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalNoCase(n, name)) return v;
  }
  return std::nullopt;
}

// Owns the TLS context that all connections share. Each connection makes its SSL object from it,
// so it must outlive their threads.
struct WeltoStandin::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Looks at each client's hello: while handshakes are closed, the library answers it with the alert
  // and the handshake fails.
  static int onClientHello(SSL*, int* alert, void* arg) {
    // Runs inside SSL_accept on the connection's thread. It takes the mutex itself, so serve must
    // not hold it during the handshake.
    auto& self = *static_cast<WeltoStandin*>(arg);
    std::lock_guard lock(self.mu_);
    if (!self.closeHandshakes_) return SSL_CLIENT_HELLO_SUCCESS;
    ++self.closedHandshakes_;
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
};

// Shared by the list of connections and the connection's own thread, so neither can free it under
// the other. Only that thread uses `ssl`; `fd` is closed and `done` set together under the mutex.
struct WeltoStandin::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;
  bool done = false;  // guarded by the stand-in's mutex
};

// `clock_` is chosen from `queueOptions_`, so that member must be declared, and thereby
// initialized, first.
WeltoStandin::WeltoStandin(std::filesystem::path caFile, int port, WeltoQueueOptions queue)
    : caFile_(std::move(caFile)),
      port_(port),
      queueOptions_(checked(queue)),
      clock_(queueOptions_.clock != nullptr ? *queueOptions_.clock : vrelkit::SystemClock()) {}

WeltoStandin::~WeltoStandin() {
  // The threads use the TLS context and the mutex, so they must have ended before the members go.
  // Only a folder made by Start is removed; a CA file at a path the caller gave stays.
  Stop();
  if (!ownDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(ownDir_, ec);
  }
}

// With port 0 requested, this is meaningful only after Start has stored the port the system chose.
std::string WeltoStandin::Url() const { return fmt::format("https://localhost:{}", port_); }

// Each step returns its own error text, and the empty string means the server is accepting. Both
// private keys stay in memory; only the CA certificate is written out. The CA key is freed on
// return, so nothing more can be signed with it.
std::string WeltoStandin::Start() {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return "cannot make keys: " + openSslError();
  Cert ca = makeCert(caKey.get(), "quelvar test CA", nullptr, caKey.get(), true);
  if (!ca) return "cannot make the CA certificate: " + openSslError();
  Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false);
  if (!server) return "cannot make the server certificate: " + openSslError();

  if (caFile_.empty()) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/welto-standin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string("cannot make a folder: ") + std::strerror(errno);
    ownDir_ = tmpl;
    caFile_ = ownDir_ / "ca.pem";
  }
  FILE* f = std::fopen(caFile_.c_str(), "w");
  if (f == nullptr) return "cannot write " + caFile_.string() + ": " + std::strerror(errno);
  bool written = PEM_write_X509(f, ca.get()) == 1;
  // Buffered data may fail to reach the disk only at fclose, so its result counts too. It stands
  // first so that the file is closed even when the write failed.
  written = std::fclose(f) == 0 && written;
  if (!written) return "cannot write " + caFile_.string();

  tls_ = std::make_unique<Tls>();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificates and the key, so the local owners may
  // free theirs when Start returns.
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, serverKey.get()) != 1 || SSL_CTX_add1_chain_cert(tls_->ctx, ca.get()) != 1)
    return "cannot set up TLS: " + openSslError();
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_client_hello_cb(tls_->ctx, &Tls::onClientHello, this);

  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return fmt::format("cannot listen on 127.0.0.1:{}: {}", port_, err);
  }
  // For port 0 this is the port the system picked. It is stored before the acceptor thread starts.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return "";
}

// Works from the outside in: wake stalled answers, end the acceptor, then end the connections.
// Later calls return at once. `stopping_` is never reset, so a stopped object cannot serve again.
// A listener must not call this, because it runs on a connection thread, which would then join
// itself.
void WeltoStandin::Stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    conns = conns_;
    cv_.notify_all();
  }
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Under the lock: a connection closes its fd under it too, so no fd is shut after reuse.
    std::lock_guard lock(mu_);
    // Copied again because the acceptor may have added connections since the first copy. With the
    // acceptor joined, this list is final.
    conns = conns_;
    for (auto& c : conns) {
      if (!c->done) shutdown(c->fd, SHUT_RDWR);  // wakes reads
    }
  }
  // Joined without the mutex, since each thread needs it to finish its request and to mark itself
  // done.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  // Closed only after the acceptor has ended, so accept never runs on a number the system has
  // given to something else.
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void WeltoStandin::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Checked under the mutex before a connection is added, so none can slip in after Stop has
    // taken its final list.
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    // While down, the client sees its connection close before any TLS, and it is not counted in
    // `connections_`. Connections already open are dropped in serve, at their next request.
    if (down_) {
      close(fd);
      continue;
    }
    ++connections_;
    // Threads of closed connections are joined here, so a long run keeps no more than it serves.
    std::erase_if(conns_, [](const std::shared_ptr<Connection>& c) {
      if (!c->done) return false;
      // Cannot deadlock although the mutex is held: a thread sets `done` as its last step under
      // that mutex, so it needs it no more.
      c->thread.join();
      return true;
    });
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    conns_.push_back(conn);
    // The mutex is still held while the thread handle is stored, so nobody can see the connection
    // as done with its handle missing. The thread's copy of the pointer keeps the connection
    // alive.
    conn->thread = std::thread([this, conn] { serve(*conn); });
  }
}

void WeltoStandin::serve(Connection& conn) {
  // A client that has gone makes the write fail with EPIPE instead of ending the process; the signal
  // raised by this thread's write stays pending on this thread and goes with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  conn.ssl = SSL_new(tls_->ctx);
  // Lives as long as the connection: bytes read beyond one request are the start of the next.
  std::string buf;
  if (conn.ssl != nullptr && SSL_set_fd(conn.ssl, conn.fd) == 1 && SSL_accept(conn.ssl) == 1) {
    // One request after the other on the connection, until the client closes it or a request is bad.
    bool open = true;
    while (open) {
      std::size_t headEnd;
      char chunk[16384];
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos && buf.size() <= kMaxHead) {
        int n = SSL_read(conn.ssl, chunk, sizeof chunk);
        if (n <= 0) {
          open = false;
          break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      if (!open) break;
      WeltoRequest req;
      int badStatus = 0;
      std::size_t bodyLen = 0;
      bool closeAfter = false;
      if (headEnd == std::string::npos) {
        badStatus = 400;
        // Without an end of head there is no boundary to resume from, so everything read is
        // dropped and the connection closes after the 400.
        headEnd = buf.size();
      } else {
        std::string head = buf.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        req.requestLine = head.substr(0, lineEnd);
        const auto sp1 = req.requestLine.find(' ');
        const auto sp2 = req.requestLine.rfind(' ');
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // 4. A line with a single space, such as "GET HTTP/1.1", has sp1 equal to sp2 and is
        // refused.
        if (sp1 == std::string::npos || sp2 == sp1 || !req.requestLine.ends_with(" HTTP/1.1")) {
          badStatus = 400;
        } else {
          req.method = req.requestLine.substr(0, sp1);
          req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        // `lineEnd` is the line break before the header being read, and the header begins 2
        // characters after it. The last header has no break after it within `head`, so `next` is
        // npos and the loop ends.
        while (lineEnd != std::string::npos && lineEnd < head.size()) {
          const std::size_t next = head.find("\r\n", lineEnd + 2);
          const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
          lineEnd = next;
          const auto colon = line.find(':');
          if (colon == std::string::npos || colon == 0) {
            badStatus = 400;
            continue;
          }
          req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        }
        if (req.Header("Transfer-Encoding")) badStatus = 400;  // the app always sends a length
        if (auto cl = req.Header("Content-Length")) {
          char* end = nullptr;
          errno = 0;
          unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
          // strtoull also takes leading blanks and signs, and turns "-1" into a huge number;
          // requiring a digit first refuses those. errno catches values too large for the type.
          if (cl->empty() || *end != '\0' || errno != 0 || !std::isdigit(static_cast<unsigned char>((*cl)[0]))) {
            badStatus = 400;
          } else if (n > kMaxBody) {
            badStatus = 413;
          } else {
            bodyLen = static_cast<std::size_t>(n);
          }
        }
        if (auto c = req.Header("Connection"); c && equalNoCase(*c, "close")) closeAfter = true;
      }
      // The 4 is the length of the blank line's "\r\n\r\n"; the minimum covers the case where no
      // such end was found.
      buf.erase(0, std::min(buf.size(), headEnd + 4));
      if (badStatus == 0) {
        while (buf.size() < bodyLen) {
          int n = SSL_read(conn.ssl, chunk, sizeof chunk);
          if (n <= 0) {
            open = false;
            break;
          }
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        if (!open) break;
        req.body = buf.substr(0, bodyLen);
        buf.erase(0, bodyLen);
      }

      std::string extraHead, body;
      if (badStatus != 0) {
        req.status = badStatus;
        // The body of a bad request was not read, so whatever follows in the stream cannot be
        // taken for a new request.
        closeAfter = true;
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        cv_.notify_all();
      } else {
        {
          std::lock_guard lock(mu_);
          if (down_ || closeHandshakes_) break;
        }
        answer(req, extraHead, body);
        if (req.status == 0) break;  // stalled until the stop
      }
      std::string reply = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\n{}\r\n{}", req.status,
                                      reasonOf(req.status), extraHead, body.size(),
                                      closeAfter ? "Connection: close\r\n" : "", body);
      Listener listener;
      {
        std::lock_guard lock(mu_);
        listener = listener_;
      }
      bool sent = SSL_write(conn.ssl, reply.data(), static_cast<int>(reply.size())) == static_cast<int>(reply.size());
      if (listener) listener(req);
      if (!sent || closeAfter) open = false;
    }
    SSL_shutdown(conn.ssl);
  }
  if (conn.ssl != nullptr) SSL_free(conn.ssl);
  std::lock_guard lock(mu_);
  // The fd is closed under the lock: Stop shuts down only fds of connections not yet done.
  close(conn.fd);
  conn.fd = -1;
  conn.done = true;
}

// Recognizes the endpoint without the mutex, then records and decides under it. Checks go in the
// order stall, key, unknown target, forced failure, normal answer; so with a key set, an unknown
// target without that key gets 401, not 404.
void WeltoStandin::answer(WeltoRequest& req, std::string& head, std::string& body) {
  // Which endpoint: /devices/{id}/messages/events | deviceBound | deviceBound/{etag}, with the API query.
  std::optional<std::string> etag;
  const std::string& t = req.target;
  if (t == "/registry/energy-providers.json" && req.method == "GET") {
    req.endpoint = WeltoEndpoint::kRegistry;
  } else if (t.starts_with("/devices/") && t.ends_with(kApiQuery)) {
    const std::string path = t.substr(0, t.size() - std::strlen(kApiQuery));
    // The id starts at 9, the length of "/devices/". For "/devices/hh-1/messages/events" the next
    // slash is at 13, and the rest is "/messages/events". A slash right at 9 means an empty id,
    // which ends in 404.
    const auto idEnd = path.find('/', 9);
    if (idEnd != std::string::npos && idEnd > 9) {
      const std::string rest = path.substr(idEnd);
      if (rest == "/messages/events" && req.method == "POST") {
        req.endpoint = WeltoEndpoint::kEvents;
      } else if (rest == "/messages/deviceBound" && req.method == "GET") {
        req.endpoint = WeltoEndpoint::kDeviceBound;
      } else if (rest.starts_with("/messages/deviceBound/") && req.method == "DELETE") {
        etag = rest.substr(std::strlen("/messages/deviceBound/"));
        if (etag->find('/') == std::string::npos) req.endpoint = WeltoEndpoint::kDelete;
      }
    }
  }

  std::unique_lock lock(mu_);
  // An index and not a reference, because the wait below releases the mutex and other requests may
  // then grow the vector and move its elements.
  const std::size_t index = requests_.size();
  // Recorded before the answer is known, so that WaitForRequests also sees a stalled request; its
  // status is filled in at the end.
  requests_.push_back(req);
  cv_.notify_all();
  if (req.endpoint) {
    // Settings are read only after this wait, so a key or failure set during a stall applies to
    // the requests it held back.
    cv_.wait(lock, [&] { return stopping_ || !stall_[*req.endpoint]; });
    if (stopping_) return;  // status 0: never answered
  }
  int status;
  if (!key_.empty() && req.endpoint != WeltoEndpoint::kRegistry && req.Header("Authorization").value_or("") != key_) {
    status = 401;
  } else if (!req.endpoint) {
    status = 404;
  } else if (auto& rule = fail_[*req.endpoint]; rule.times != 0) {
    status = rule.status;
    // A positive count runs down to 0, which switches the rule off; a negative one never changes
    // and fails every request. A request refused with 401 uses up none.
    if (rule.times > 0) --rule.times;
  } else if (*req.endpoint == WeltoEndpoint::kRegistry) {
    status = registryStatus_;
    head = fmt::format("Content-Type: {}\r\n", registryType_);
    body = registryBody_;
  } else if (*req.endpoint == WeltoEndpoint::kEvents) {
    status = 204;
  } else if (*req.endpoint == WeltoEndpoint::kDeviceBound) {
    // Goes before the search, so an order that has used up its deliveries is not handed out once
    // more.
    setAsideDue();
    const auto now = clock_.Steady();
    // Takes the first order in the queue that is not locked. An order whose lock ran out keeps its
    // place, so it goes out again ahead of later ones.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const WeltoOrder& o) { return o.lockedUntil <= now; });
    if (it == queue_.end()) {
      status = 204;
    } else {
      ++it->deliveries;
      it->lockedUntil = now + queueOptions_.lock;
      status = 200;
      head = fmt::format("ETag: \"{}\"\r\nContent-Type: application/json\r\n", it->etag);
      body = it->body;
      req.etag = it->etag;
      req.delivery = it->deliveries;
    }
  } else {
    setAsideDue();
    req.etag = *etag;
    // Neither a lock nor its end matters here: an order can be deleted as long as it is in the
    // queue. 412 answers an ETag that is unknown, already deleted or set aside.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const WeltoOrder& o) { return o.etag == *etag; });
    if (it == queue_.end()) {
      status = 412;
    } else {
      queue_.erase(it);
      status = 204;
    }
  }
  req.status = status;
  req.reply = body;
  requests_[index] = req;
  cv_.notify_all();
}

// The caller must hold the mutex. No timer runs, so orders move only when someone looks. With 2
// deliveries and a 60 s lock, an order fetched at 0 and 60 s stays deletable until 120 s, and the
// first look from then on sets it aside.
void WeltoStandin::setAsideDue() const {
  const auto now = clock_.Steady();
  auto due = [&](const WeltoOrder& o) { return o.deliveries >= queueOptions_.maxDeliveries && o.lockedUntil <= now; };
  // Copies the due orders before erasing, both with the same `now`, so that none is lost or kept
  // twice.
  for (const auto& o : queue_) {
    if (due(o)) deadLetters_.push_back(o);
  }
  std::erase_if(queue_, due);
}

void WeltoStandin::SetRegistry(int status, std::string body, std::string contentType) {
  std::lock_guard lock(mu_);
  registryStatus_ = status;
  registryBody_ = std::move(body);
  registryType_ = std::move(contentType);
}

// An empty key switches the check off. The registry endpoint answers without a key in either case.
void WeltoStandin::SetKey(std::string key) {
  std::lock_guard lock(mu_);
  key_ = std::move(key);
}

std::string WeltoStandin::EnqueueOrder(std::string body) {
  std::lock_guard lock(mu_);
  std::string etag = randomId();
  queue_.push_back({.etag = etag, .body = std::move(body)});
  return etag;
}

// Returns the order's ETag, not its request ID. The time stamp comes from the system's wall clock,
// even when the queue's locks run on another clock. Must be called without the mutex, which
// EnqueueOrder takes.
std::string WeltoStandin::EnqueueCommand(const std::string& name, const std::string& requestId) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The ordered type keeps the members in the order written here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json order = {{"CommandName", name},
                                  {"Parameters", {{"AssetId", 1}, {"TimeStamp", stamp}}},
                                  {"RequestId", requestId.empty() ? randomId() : requestId},
                                  {"ClassName", "Command"}};
  return EnqueueOrder(order.dump());
}

// Includes orders that are handed out and still locked.
std::vector<WeltoOrder> WeltoStandin::Queue() const {
  std::lock_guard lock(mu_);
  setAsideDue();
  return queue_;
}

std::vector<WeltoOrder> WeltoStandin::DeadLetters() const {
  std::lock_guard lock(mu_);
  setAsideDue();
  return deadLetters_;
}

// Replaces an earlier rule for the endpoint: `times` is how many requests get `status`, 0 ends the
// failures and a negative number keeps them going.
void WeltoStandin::Fail(WeltoEndpoint endpoint, int status, int times) {
  std::lock_guard lock(mu_);
  fail_[endpoint] = {status, times};
}

void WeltoStandin::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

void WeltoStandin::CloseHandshakes(bool on) {
  std::lock_guard lock(mu_);
  closeHandshakes_ = on;
}

std::size_t WeltoStandin::ClosedHandshakes() const {
  std::lock_guard lock(mu_);
  return closedHandshakes_;
}

// Ending a stall wakes the waiting requests, which are then answered as usual. Those still waiting
// at Stop are dropped without a reply.
void WeltoStandin::Stall(WeltoEndpoint endpoint, bool on) {
  std::lock_guard lock(mu_);
  stall_[endpoint] = on;
  cv_.notify_all();
}

// A request that is stalled or still being answered appears with status 0.
std::vector<WeltoRequest> WeltoStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Lists the bodies of all requests to the events endpoint, including those answered with 401 or a
// forced failure.
std::vector<std::string> WeltoStandin::Events() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.endpoint == WeltoEndpoint::kEvents) out.push_back(r.body);
  }
  return out;
}

// Counts all requests since the start, bad ones included. To wait for one more, pass the current
// count plus one. A request counts from its arrival, so its answer may not be decided yet.
bool WeltoStandin::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

// Counts accepted connections before their handshake, so those whose handshake fails are included.
std::size_t WeltoStandin::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Takes effect from the next reply on; a thread that has already copied the old listener may still
// call it after this returns.
void WeltoStandin::SetListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace standin
