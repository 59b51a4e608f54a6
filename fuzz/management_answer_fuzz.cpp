// A management answer, read as the run loop reads "/v1/getWgConf" and
// "/v1/getTurns" and as the polling reads "/v1/getAllPeers" and
// "/v1/syncPeers". Every reading is applied to each input: the service
// decides what it sends, not the path that was asked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/internal/management.h"
#include "ice/url.h"

namespace {

using kelm::internal::HasMember;
using kelm::internal::MemberList;
using kelm::internal::MemberText;

void ReadWgConf(const nlohmann::json& answer) {
  if (HasMember(answer, "err")) (void)MemberText(answer, "err");
  (void)MemberText(answer, "wgAddr");
  (void)MemberText(answer, "ifaceName");
}

void ReadTurns(const nlohmann::json& answer) {
  if (HasMember(answer, "err")) (void)MemberText(answer, "err");
  for (const auto& turn : MemberList(answer, "turns")) {
    auto url = kelm::ice::ParseURL(MemberText(turn, "url"));
    if (url && url->IsTURN()) {
      url->Username = MemberText(turn, "username");
      url->Password = MemberText(turn, "password");
    }
  }
}

void ReadPeers(const nlohmann::json& answer) {
  (void)MemberText(answer, "op");
  for (const auto& peer : MemberList(answer, "peers")) {
    (void)MemberText(peer, "pubkey");
    (void)MemberText(peer, "allowedips");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = kelm::internal::ParseAnswer(text);
  if (!answer) return 0;
  if (!answer->is_object()) __builtin_trap();
  ReadWgConf(*answer);
  ReadTurns(*answer);
  ReadPeers(*answer);
  return 0;
}
