// The ICE credentials that OFFER and ANSWER messages carry, as the payload
// "ufrag:pwd".
#pragma once

#include <string>

#include "signal/proto/signalexchange.h"
#include "util/key.h"
#include "util/result.h"

namespace kelm::signal {

struct Credential {
  std::string UFrag;
  std::string Pwd;
};

// A clear message from this peer (the public key of myPrivateKey) to
// remoteKey whose body carries the credentials, the WireGuard listen port
// and the program version. It cannot fail.
signalexchange::Message MarshalCredential(const util::Key& myPrivateKey, int myPort,
                                          const util::Key& remoteKey, const Credential& credential,
                                          signalexchange::Body::Type t);

// The credentials of a message whose payload is exactly two texts joined by
// one colon; otherwise "error parsing message body <body's text form>".
Result<Credential> UnMarshalCredential(const signalexchange::Message& msg);

}  // namespace kelm::signal
