/*
 * Feeds ReplyHead one header line at a time through ReadHeadLine, without any network, and checks
 * the state that has built up after the last line. The order of lines matters: a status line
 * starts a head afresh, field lines add to it and a blank line closes it. FinalArrived() is
 * expected to hold only for a closed head that has a status, is not interim and is not a redirect
 * with a usable Location.
 */
#include "http/reply_head.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quelvar::http::internal {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Heads a server may send that libcurl hands over line by line: the reader keeps the last head, reads
// at most three digits of status, and tells the final reply from interim ones and followed redirects.
TEST(ReplyHead, OddAndFollowedHeads) {
  struct Case {
    const char* name;
    // Lines keep their line ends, as the blank line that closes a head is itself just "\r\n" or
    // "\n".
    std::vector<std::string> lines;
    // Stays 0 when no digits follow the first space; such a head is not final even after its blank
    // line.
    long status;
    const char* reason;
    Fields fields;
    // A Location of only blanks counts as empty, so that 302 is final, while "/x" makes it one to
    // be followed.
    bool final;
  } cases[] = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "ETag:  \"a\" \r\n", "\r\n"}, 200, "OK", {{"ETag", "\"a\""}}, true},
      {"no reason over HTTP/2", {"HTTP/2 204\r\n", "\r\n"}, 204, "", {}, true},
      {"a longer code is cut to three digits", {"HTTP/1.1 2000 Big\r\n", "\r\n"}, 200, "0 Big", {}, true},
      {"no code", {"HTTP/1.1 abc\r\n", "\r\n"}, 0, "abc", {}, false},
      {"no space", {"HTTP/1.1\r\n", "\r\n"}, 0, "", {}, false},
      {"a line without a colon is no field", {"HTTP/1.1 200 OK\r\n", "garbage\r\n", ":\r\n", "\r\n"}, 200, "OK",
       {{"", ""}}, true},
      {"nothing after the blank line counts", {"HTTP/1.1 200 OK\r\n", "\n", "X: y\r\n"}, 200, "OK", {}, true},
      {"a head without its blank line is not final", {"HTTP/1.1 200 OK\r\n", "X: y\r\n"}, 200, "OK", {{"X", "y"}},
       false},
      {"interim reply", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, "Continue", {}, false},
      {"redirect with a Location is followed", {"HTTP/1.1 302 Found\r\n", "location: /x\r\n", "\r\n"}, 302, "Found",
       {{"location", "/x"}}, false},
      {"redirect with an empty Location is the reply", {"HTTP/1.1 302 Found\r\n", "Location: \t \r\n", "\r\n"}, 302,
       "Found", {{"Location", ""}}, true},
      {"a new head replaces the one before",
       {"HTTP/1.1 307 Redirect\r\n", "Location: /final\r\n", "ETag: \"first\"\r\n", "\r\n", "HTTP/1.1 404 Gone \r\n",
        "\r\n"},
       404, "Gone", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh head, since ReadHeadLine accumulates into the one it is given.
    ReplyHead head;
    for (const auto& line : c.lines) ReadHeadLine(head, line);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.reason, c.reason);
    // Compares order and spelling too: names keep the case they were sent in, and values lose the
    // blanks around them.
    EXPECT_EQ(head.fields, c.fields);
    EXPECT_EQ(head.FinalArrived(), c.final);
  }
}

}  // namespace
}  // namespace quelvar::http::internal
