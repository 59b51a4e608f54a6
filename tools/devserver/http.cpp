/*
 * Parses one HTTP/1.x request from the front of a connection's receive buffer, and formats
 * responses. ParseRequest finds the blank line that ends the headers, checks the request line and
 * the header syntax, and then uses Content-Length to tell whether the whole body has arrived. It
 * reports incomplete, done with the bytes consumed, or bad with the status to send. The caller
 * keeps appending received data and calling again while the result is incomplete.
 */
#include "tools/devserver/http.h"

#include "util/strings.h"

namespace kelm::devserver {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

ParseResult Bad(int status) {
  ParseResult r;
  r.kind = ParseResult::kBad;
  r.status = status;
  return r;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

ParseResult ParseRequest(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without the header terminator, more than kMaxHeaderSize bytes already rules the request out;
    // fewer means more data may still come.
    return data.size() > kMaxHeaderSize ? Bad(431) : ParseResult{};
  }
  if (end > kMaxHeaderSize) return Bad(431);
  std::string_view head = data.substr(0, end);

  ParseResult r;
  HttpRequest& req = r.request;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  // The first and last spaces bound the path, so a path containing spaces is taken whole; a line
  // with only one space gives sp1 == sp2 and is rejected.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Bad(400);
  req.method = std::string(line.substr(0, sp1));
  req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Bad(400);
  if (req.path.empty() || req.path[0] != '/') return Bad(400);

  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return Bad(400);
    // Names are lowercased for lookup; a repeated header keeps its last value.
    req.headers[util::Lower(h.substr(0, colon))] = std::string(Trim(h.substr(colon + 1)));
  }

  if (req.headers.count("transfer-encoding")) return Bad(501);
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    auto value = util::ParseNumber<size_t>(it->second);
    if (!value) return Bad(400);
    length = *value;
    if (length > kMaxBodySize) return Bad(413);
  } else if (req.method == "POST") {
    return Bad(411);
  }
  size_t body_at = end + 4;
  // For example, end 40 and Content-Length 5 need 49 bytes; with 46 bytes received the result is
  // incomplete, not bad.
  if (data.size() < body_at + length) return ParseResult{};
  req.body = std::string(data.substr(body_at, length));

  std::string connection;
  if (auto it = req.headers.find("connection"); it != req.headers.end()) {
    connection = util::Lower(it->second);
  }
  // HTTP/1.1 keeps the connection unless told "close", while HTTP/1.0 closes it unless told
  // "keep-alive".
  req.keep_alive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
  r.kind = ParseResult::kDone;
  r.consumed = body_at + length;
  return r;
}

std::string FormatResponse(const HttpResponse& response, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) +
                    "\r\nContent-Type: " + response.content_type +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n" + response.body;
  return out;
}

}  // namespace kelm::devserver
