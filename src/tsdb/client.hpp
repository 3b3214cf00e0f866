// The client of the hub's time-series database (an InfluxDB 1.x server, database "historian").
//
// `Query` sends one InfluxQL text to the configured query URL with a GET request and decodes the
// reply. The URL's own query parameters (for example a user name and password of the database) are
// kept; "db" and "q" are added, and the whole set is form-encoded with the keys in alphabetical order.
// Failures are logged here and give the "no result" value, which every accessor treats as empty:
// callers only ever ask the `Result`. A reply with a status outside 2xx is still decoded (the
// database's JSON error decodes to a result without series); its status is logged at error level.
// Requests carry no header of their own (no "Accept-Encoding" either).
//
//   auto client = tsdb::NewClient(config.InfluxDbUrl);
//   auto [watts, err] = client->Query(R"(SELECT last(value) FROM "gen_raw"."electricity_meter_power" ...)")
//                           .GetSingleData();
//
// Every exchange is bounded by a time-out (30 s unless set), so a database that accepts the
// connection and never answers cannot hold a caller for ever. Idle HTTP handles are reused.
//
// Thread-safety: one client serves every thread of the process; `Query` may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <vrelkit/error.hpp>

#include "tsdb/result.hpp"

namespace quelvar::tsdb {

inline constexpr std::string_view kDatabaseName = "historian";

class Client {
 public:
  virtual ~Client() = default;
  // Runs "SHOW MEASUREMENTS".
  virtual Result GetMeasurementList() = 0;
  // Runs the InfluxQL text `q`; the "no result" value when the request or the decoding failed.
  virtual Result Query(std::string_view q) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
};

std::unique_ptr<Client> NewClient(std::string address, ClientOptions options = {});

// The request URL for `q`: `address` with its fragment dropped and its query string replaced by the
// form encoding of its own parameters plus "db" and "q". An error for an address that is not a URL.
vrelkit::Result<std::string> BuildQueryUrl(std::string_view address, std::string_view db, std::string_view q);

// True once the database lists at least one measurement, i.e. the hub's collector has filled it.
// Logs "Checking tallyvard availability", then "Tallyvard NOT found" or "Tallyvard is available".
bool CheckTallyvardAvailability(Client& client);

}  // namespace quelvar::tsdb
