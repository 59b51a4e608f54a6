#include "client/internal/management.h"

#include "util/format.h"
#include "util/json_file.h"

namespace kelm::internal {
namespace {

// Deeper nesting than this is no answer of the service, and would make
// the recursive JSON printer run out of stack.
constexpr int kMaxAnswerDepth = 64;

const nlohmann::json* Find(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string RegisterURL(const std::string& host) {
  return "https://" + host + ":7443" + kRegisterPath;
}

std::string ManagementURL(const std::string& host, std::string_view path) {
  return "https://" + host + std::string(path);
}

Result<std::string> RequestBody(const std::map<std::string, std::string>& members) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [name, text] : members) body[name] = text;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return NewError("json: a request member is not valid UTF-8");
  }
}

Result<std::string> PubKeyBody(const std::string& public_key) {
  return RequestBody({{"pubkey", public_key}});
}

Result<nlohmann::json> ParseAnswer(std::string_view text) {
  if (util::NestedDeeperThan(text, kMaxAnswerDepth)) {
    return NewError("management answer is nested too deeply");
  }
  // Parsed straight into the plain JSON type that the reading rules use: a
  // large answer is not copied from one tree into another.
  auto parsed = util::ParseJson<nlohmann::json>(text);
  if (!parsed) return util::Errorf("management answer is not JSON: %w", parsed.error());
  if (!parsed->is_object()) return NewError("management answer is not a JSON object");
  return std::move(*parsed);
}

std::string MemberText(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* m = Find(value, name);
  if (m == nullptr || m->is_null()) return "";
  if (m->is_string()) return m->get<std::string>();
  return m->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<nlohmann::json> MemberList(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* m = Find(value, name);
  if (m == nullptr || m->is_null()) return {};
  if (m->is_array()) return std::vector<nlohmann::json>(m->begin(), m->end());
  return {*m};
}

bool HasMember(const nlohmann::json& value, std::string_view name) {
  return Find(value, name) != nullptr;
}

}  // namespace kelm::internal
