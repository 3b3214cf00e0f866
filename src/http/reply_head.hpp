// The head of an HTTP reply as libcurl hands it over, one line at a time (line end included): the
// status line starts a new head, header fields are kept up to the blank line that ends it. Redirects
// and interim replies each bring a head of their own, so what is left is the last head read.
//
// Internal to HttpClient; declared here so that the reader can be tested and fuzzed on its own.
//
// Thread-safety: a plain value, one per exchange.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelvar::http::internal {

struct ReplyHead {
  long status = 0;        // of the head being read or last read: its first three digits, 0 without
  bool location = false;  // that head names a non-empty Location
  bool complete = false;  // its blank line arrived
  std::string reason;     // without the blanks around it
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, blanks around both dropped

  // libcurl follows a 3xx head that names a Location; 1xx heads come before the real one.
  bool FinalArrived() const { return complete && status >= 200 && !(status >= 300 && status < 400 && location); }
};

// Reads one line of a head into `head`.
void ReadHeadLine(ReplyHead& head, std::string_view line);

}  // namespace quelvar::http::internal
