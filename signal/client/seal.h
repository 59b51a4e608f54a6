// The wire form of a signal message and back: the keys travel in clear,
// the body is sealed between the sender's and the recipient's keys.
#pragma once

#include "signal/proto/signalexchange.h"
#include "util/key.h"
#include "util/result.h"

namespace kelm::signal {

// Seals msg's body for the peer named by its remoteKey, with the own
// private key. A remoteKey that is not a key text is refused.
Result<signalexchange::EncryptedMessage> encryptMessage(const signalexchange::Message& msg,
                                                        const util::Key& ownPrivateKey);

// Opens a received message with the sender's public key (its key field)
// and the own private key. The remoteKey is taken as received.
Result<signalexchange::Message> decryptMessage(const signalexchange::EncryptedMessage& msg,
                                               const util::Key& ownPrivateKey);

}  // namespace kelm::signal
