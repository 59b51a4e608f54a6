/*
 * Checks ParseRequest on two pipelined requests, on incomplete input and on each malformed case
 * with the status it must give, then checks the exact bytes of a closing response.
 */
#include "tools/devserver/http.h"

#include <gtest/gtest.h>

namespace kelm::devserver {
namespace {

TEST(ParseRequest, WholeRequestsPartialOnesAndBadOnes) {
  std::string two =
      "POST /v1/register HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "POST /v1/syncPeers HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  ParseResult first = ParseRequest(two);
  ASSERT_EQ(first.kind, ParseResult::kDone);
  EXPECT_EQ(first.request.path, "/v1/register");
  EXPECT_EQ(first.request.body, "{}");
  EXPECT_TRUE(first.request.keep_alive);
  // Parsing again from first.consumed shows that the count covers the first body exactly, so the
  // second request starts where it should.
  ParseResult second = ParseRequest(std::string_view(two).substr(first.consumed));
  ASSERT_EQ(second.kind, ParseResult::kDone);
  EXPECT_FALSE(second.request.keep_alive);

  // Content-Length 5 with only two body bytes present waits for more rather than failing.
  EXPECT_EQ(ParseRequest("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}").kind,
            ParseResult::kIncomplete);
  EXPECT_EQ(ParseRequest("POST / HTTP/1.1\r\nContent").kind, ParseResult::kIncomplete);

  // The last case, kMaxHeaderSize + 1 bytes with no terminator, is rejected before any blank line
  // is seen.
  struct Bad {
    std::string text;
    int status;
  } bad[] = {
      {"POST / HTTP/1.1\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"POST / SPDY/3\r\n\r\n", 400},
      {std::string(kMaxHeaderSize + 1, 'a'), 431},
  };
  for (const auto& b : bad) {
    ParseResult r = ParseRequest(b.text);
    EXPECT_EQ(r.kind, ParseResult::kBad) << b.text.substr(0, 40);
    EXPECT_EQ(r.status, b.status) << b.text.substr(0, 40);
  }
  EXPECT_EQ(
      FormatResponse({200, "{}"}, false),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace kelm::devserver
