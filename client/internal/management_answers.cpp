#include "client/internal/management_answers.h"

#include <utility>

#include "client/internal/management.h"

namespace kelm::internal {

Result<WgConfAnswer> ReadWgConf(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  if (HasMember(*answer, "err"))
    return NewError("Peer unregistered: " + MemberText(*answer, "err"));
  return WgConfAnswer{MemberText(*answer, "wgAddr"), MemberText(*answer, "ifaceName")};
}

Result<TurnsAnswer> ReadTurns(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  if (HasMember(*answer, "err")) return NewError("No turns found: " + MemberText(*answer, "err"));
  TurnsAnswer servers;
  for (const auto& element : MemberList(*answer, "turns")) {
    auto url = ice::ParseURL(MemberText(element, "url"));
    if (!url) return url.error();
    if (url->IsTURN()) {
      url->Username = MemberText(element, "username");
      url->Password = MemberText(element, "password");
      servers.Turns.push_back(std::move(*url));
    } else {
      servers.Stuns.push_back(std::move(*url));
    }
  }
  return servers;
}

Result<PeersAnswer> ReadPeers(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  PeersAnswer peers{MemberText(*answer, "op"), {}};
  for (const auto& record : MemberList(*answer, "peers")) {
    peers.Peers.push_back({MemberText(record, "pubkey"), MemberText(record, "allowedips")});
  }
  return peers;
}

}  // namespace kelm::internal
