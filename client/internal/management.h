// Requests to the management service: the HTTPS post, the request bodies
// and the rules for reading members of an answer.
//
// Request bodies are compact JSON objects of text members in name order.
// Answer members are found by name in the answer's top-level object and in
// each list record; a member read as text gives a string's content, the
// empty text when it is missing or null, and any other value's JSON form. A
// list member that is missing or null is an empty list; a value that is not
// a list counts as a list of that one value.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace kelm::internal {

inline constexpr const char* kRegisterPath = "/v1/register";
inline constexpr const char* kGetWgConfPath = "/v1/getWgConf";
inline constexpr const char* kGetTurnsPath = "/v1/getTurns";
inline constexpr const char* kGetAllPeersPath = "/v1/getAllPeers";
inline constexpr const char* kSyncPeersPath = "/v1/syncPeers";

// "https://" + host + ":7443" + "/v1/register".
std::string RegisterURL(const std::string& host);
// "https://" + host + path, on the default HTTPS port.
std::string ManagementURL(const std::string& host, std::string_view path);

// The largest answer body that HttpPost reads: the peer list of a very
// large mesh (tens of thousands of members at about 100 bytes each) fits
// many times over.
inline constexpr size_t kMaxAnswerSize = 8 << 20;

// POSTs body as "application/json; charset=utf-8" through the one
// process-wide HTTPS client and returns the whole answer body, whatever
// the HTTP status code. Certificates are checked against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR name other ones). No time-out
// bounds a request as a whole, so the service may hold it open; a context,
// when given, ends the request when it ends. Safe to call from any thread.
Result<std::string> HttpPost(const std::string& url, const std::string& body,
                             const ContextPtr& ctx = nullptr);

// A compact JSON object of the text members, in name order.
Result<std::string> RequestBody(const std::map<std::string, std::string>& members);
// {"pubkey": key}
Result<std::string> PubKeyBody(const std::string& public_key);

// Parses an answer. A text that is not a JSON object, or is nested deeper
// than a sane answer, fails.
Result<nlohmann::json> ParseAnswer(std::string_view text);

// The reading rules (see above); value may be any JSON value, a record that
// is not an object has no members.
std::string MemberText(const nlohmann::json& value, std::string_view name);
std::vector<nlohmann::json> MemberList(const nlohmann::json& value, std::string_view name);
// Present, whatever its value (null included).
bool HasMember(const nlohmann::json& value, std::string_view name);

}  // namespace kelm::internal
