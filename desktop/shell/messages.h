// What travels between the page and the shell, and the rules for the
// addresses the shell serves, accepts calls from and opens.
#pragma once

#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace kelm::desktop::shell {

// The address of the program's own page: every file is served below it.
inline constexpr std::string_view kPageOrigin = "kelm://app";
inline constexpr std::string_view kEntryPage = "kelm://app/index.html";

// A request of the page, as its bridge sends it.
struct Request {
  enum class Kind { kCall, kOpenURL };
  Kind kind = Kind::kCall;
  std::string method;           // kCall
  Value args = Value::array();  // kCall
  std::string url;              // kOpenURL
};

Result<Request> ParseRequest(std::string_view text);

// JSON text of a value; bytes that are not UTF-8 (a child's output may
// hold any) become U+FFFD instead of failing.
std::string EncodeValue(const Value& value);

// Whether an address lies on the program's own page.
bool IsOwnPage(std::string_view uri);

// Whether an address is one that the system browser may open: http or https.
bool IsWebAddress(std::string_view url);

// The file of the page that a request path names, relative to the page's
// folder ("/" names index.html); an error for a path that leaves the folder.
Result<std::string> PageFile(std::string_view path);

// The content type of a page file, by its name.
std::string ContentType(std::string_view file);

}  // namespace kelm::desktop::shell
