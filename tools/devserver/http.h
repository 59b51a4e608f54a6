// The small part of HTTP/1.1 that the development server speaks: requests
// with a Content-Length body (no chunked bodies), answers with a JSON body,
// keep-alive.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::devserver {

inline constexpr size_t kMaxHeaderSize = 16 * 1024;
inline constexpr size_t kMaxBodySize = 1 << 20;

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  // Close the connection without answering, as a server that went away.
  bool no_answer = false;
};

// The outcome of looking at the bytes received so far on a connection.
struct ParseResult {
  enum Kind { kIncomplete, kDone, kBad } kind = kIncomplete;
  HttpRequest request;  // kDone
  size_t consumed = 0;  // kDone: the bytes that the request took
  int status = 400;     // kBad: the answer to give before closing
};

ParseResult ParseRequest(std::string_view data);

// The answer's bytes; keep_alive false adds "Connection: close".
std::string FormatResponse(const HttpResponse& response, bool keep_alive);

}  // namespace kelm::devserver
