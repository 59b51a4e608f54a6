/*
 * Parses the page's JSON requests and holds the checks the shell applies to addresses and served
 * paths. ParseRequest refuses deep nesting before parsing, then accepts only a call with a method
 * name and optional argument array, or an openURL with a text url. PageFile and ContentType turn a
 * request path into a resource name and its type.
 */
#include "desktop/shell/messages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "util/format.h"
#include "util/json_file.h"

namespace kelm::desktop::shell {
namespace {

// The page's requests carry a few texts. One nested much deeper would make
// the copies and the printing of its arguments (recursive, as JSON values
// are) run out of stack in a process that runs as root.
constexpr int kMaxRequestDepth = 64;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

Result<Request> ParseRequest(std::string_view text) {
  if (util::NestedDeeperThan(text, kMaxRequestDepth)) return NewError("request nested too deeply");
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an object
  // and so is reported as malformed.
  Value v = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) {
    return NewError("malformed request");
  }
  Request r;
  std::string kind = v["kind"].get<std::string>();
  if (kind == "call") {
    if (!v.contains("method") || !v["method"].is_string()) return NewError("malformed call");
    r.method = v["method"].get<std::string>();
    if (v.contains("args")) {
      if (!v["args"].is_array()) return NewError("malformed call");
      // Without args the call keeps Request's default empty array; kind stays kCall by default.
      r.args = v["args"];
    }
    return r;
  }
  if (kind == "openURL") {
    if (!v.contains("url") || !v["url"].is_string()) return NewError("malformed request");
    r.kind = Request::Kind::kOpenURL;
    r.url = v["url"].get<std::string>();
    return r;
  }
  return util::Errorf("unknown request %s", kind);
}

std::string EncodeValue(const Value& value) {
  // Compact output (no indent), with non-ASCII characters written as they are rather than escaped.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

bool IsOwnPage(std::string_view uri) {
  // Exactly the origin followed by a path: no user part, port or other host.
  return uri.size() > kPageOrigin.size() && uri.substr(0, kPageOrigin.size()) == kPageOrigin &&
         uri[kPageOrigin.size()] == '/';
}

bool IsWebAddress(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

Result<std::string> PageFile(std::string_view path) {
  if (path.empty() || path == "/") return std::string("index.html");
  if (path.front() != '/') return util::Errorf("not a page file: %s", path);
  std::string_view rest = path.substr(1);
  size_t start = 0;
  // Each slash-separated part is checked: "/css/a.css" gives "css/a.css", while "/a//b", "/a/",
  // "/../x" or a part holding a backslash fail, so the result stays inside the assets folder.
  while (start <= rest.size()) {
    size_t end = std::min(rest.find('/', start), rest.size());
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
      return util::Errorf("not a page file: %s", path);
    }
    start = end + 1;
  }
  return std::string(rest);
}

std::string ContentType(std::string_view file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".gif", "image/gif"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // Matching is by case-sensitive suffix, so "logo.PNG" falls through to the octet-stream
    // default.
    if (file.size() >= ext.size() && file.substr(file.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace kelm::desktop::shell
