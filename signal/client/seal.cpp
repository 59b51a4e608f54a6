/*
 * Converts between a signal message and its wire form. encryptMessage parses the remoteKey text
 * and seals the body with that key and the own private key. decryptMessage parses the sender's key
 * field and opens the body the same way. Both copy the two key fields unchanged and return the
 * first error met.
 */
#include "signal/client/seal.h"

#include "encryption/encryption.h"

namespace kelm::signal {

Result<signalexchange::EncryptedMessage> encryptMessage(const signalexchange::Message& msg,
                                                        const util::Key& ownPrivateKey) {
  auto remote = util::ParseKey(msg.remotekey());
  if (!remote) return remote.error();
  auto sealed = encryption::EncryptMessage(*remote, ownPrivateKey, &msg.body());
  if (!sealed) return sealed.error();
  signalexchange::EncryptedMessage out;
  out.set_key(msg.key());
  out.set_remotekey(msg.remotekey());
  out.set_body(std::move(*sealed));
  return out;
}

Result<signalexchange::Message> decryptMessage(const signalexchange::EncryptedMessage& msg,
                                               const util::Key& ownPrivateKey) {
  auto sender = util::ParseKey(msg.key());
  if (!sender) return sender.error();
  signalexchange::Body body;
  // A failed decryption returns its error before any output message is built, so no partly filled
  // message leaves this function.
  if (Error err = encryption::DecryptMessage(*sender, ownPrivateKey, msg.body(), &body)) return err;
  signalexchange::Message out;
  out.set_key(msg.key());
  out.set_remotekey(msg.remotekey());
  *out.mutable_body() = std::move(body);
  return out;
}

}  // namespace kelm::signal
