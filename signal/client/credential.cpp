/*
 * Builds and reads the signal messages that carry ICE credentials. MarshalCredential fills a clear
 * Message with the sender's public key, the remote key and a body holding "ufrag:pwd", the listen
 * port and the version. UnMarshalCredential splits that payload back at its single colon.
 */
#include "signal/client/credential.h"

#include <algorithm>

#include "util/format.h"
#include "util/version.h"

namespace kelm::signal {

signalexchange::Message MarshalCredential(const util::Key& myPrivateKey, int myPort,
                                          const util::Key& remoteKey, const Credential& credential,
                                          signalexchange::Body::Type t) {
  signalexchange::Message msg;
  msg.set_key(myPrivateKey.PublicKey().String());
  msg.set_remotekey(remoteKey.String());
  auto* body = msg.mutable_body();
  body->set_type(t);
  body->set_payload(util::Sprintf("%s:%s", credential.UFrag, credential.Pwd));
  // The port is stored as the body's unsigned 32-bit field.
  body->set_wglistenport(static_cast<uint32_t>(myPort));
  body->set_kelmversion(ProgramVersion);
  return msg;
}

Result<Credential> UnMarshalCredential(const signalexchange::Message& msg) {
  const signalexchange::Body* body = signalexchange::GetBody(&msg);
  const std::string& payload = signalexchange::GetPayload(body);
  // Exactly one colon is required: "u:p", ":" and "u:" pass, while "up", "::" and "u:p:x" fail.
  // Either half may be empty.
  if (std::count(payload.begin(), payload.end(), ':') != 1) {
    return util::Errorf("error parsing message body %s", signalexchange::String(body));
  }
  auto colon = payload.find(':');
  return Credential{payload.substr(0, colon), payload.substr(colon + 1)};
}

}  // namespace kelm::signal
