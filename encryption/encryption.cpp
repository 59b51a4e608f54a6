/*
 * Seals and opens message bodies with libsodium's crypto_box, which derives one shared key from
 * one side's private key and the other side's public key. Encrypt writes a fresh nonce into the
 * first 24 bytes and crypto_box's authenticator and ciphertext after it; Decrypt takes the nonce
 * back from the front and opens the rest. EncryptMessage and DecryptMessage wrap them with
 * protobuf serialization and log each failure before returning it.
 */
#include "encryption/encryption.h"

#include <sodium.h>

#include "util/format.h"
#include "util/log.h"

namespace kelm::encryption {
namespace {

// Ties the header's layout constants to libsodium's, so the offsets used below match what
// crypto_box writes and reads.
static_assert(kNonceSize == crypto_box_NONCEBYTES);
static_assert(kOverhead - kNonceSize == crypto_box_MACBYTES);

// libsodium's primitives and random source need one initialisation per
// process; it is safe to repeat and to race.
bool SodiumReady() {
  // A function-local static is initialised once, even under concurrent first calls; the result is
  // kept, so a failed initialisation is never retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<Nonce> genNonce() {
  if (!SodiumReady()) return NewError("the secure random source is not available");
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

Result<std::string> Encrypt(std::string_view msg, const util::Key& peerPublicKey,
                            const util::Key& privateKey) {
  auto nonce = genNonce();
  if (!nonce) return nonce.error();
  // For a 10-byte message this is 50 bytes: 24 of nonce, 16 of authenticator and 10 of ciphertext.
  std::string out(kOverhead + msg.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce->begin(), nonce->end(), dst);
  // libsodium refuses a public key of small order (the shared key would be
  // all zeros), which a real peer never has.
  if (crypto_box_easy(dst + kNonceSize, Bytes(msg), msg.size(), nonce->data(), peerPublicKey.data(),
                      privateKey.data()) != 0) {
    return util::Errorf("failed to encrypt message for peer %s", peerPublicKey.String());
  }
  return out;
}

Result<std::string> Decrypt(std::string_view encrypted, const util::Key& peerPublicKey,
                            const util::Key& privateKey) {
  auto failed = [&] {
    return util::Errorf("failed to decrypt message from peer %s", peerPublicKey.String());
  };
  // Anything under 40 bytes cannot hold a nonce and an authenticator, and this check also keeps
  // the size subtraction below from wrapping; every refusal gives the same message.
  if (encrypted.size() < kOverhead || !SodiumReady()) return failed();
  std::string out(encrypted.size() - kOverhead, '\0');
  // The authenticated part starts after the nonce and includes the 16-byte authenticator, so a
  // 50-byte input opens to 10 bytes.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                           Bytes(encrypted) + kNonceSize, encrypted.size() - kNonceSize,
                           Bytes(encrypted), peerPublicKey.data(), privateKey.data()) != 0) {
    return failed();
  }
  return out;
}

Result<std::string> EncryptMessage(const util::Key& remotePubKey, const util::Key& ourPrivateKey,
                                   const google::protobuf::Message* message) {
  std::string plain;
  Error err;
  if (!message) {
    err = NewError("cannot marshal an absent message");
  } else if (!message->SerializeToString(&plain)) {
    err = util::Errorf("cannot marshal message of type %s", message->GetTypeName());
  }
  if (err) {
    log::Errorf("failed marshalling message %v", err);
    return err;
  }
  auto sealed = Encrypt(plain, remotePubKey, ourPrivateKey);
  if (!sealed) {
    log::Errorf("failed encrypting SyncResponse %v", sealed.error());
    return sealed.error();
  }
  return sealed;
}

// The message is touched only after the body opens; protobuf's ParseFromString clears it before
// parsing, so a success replaces its old fields, and an empty Error means success.
Error DecryptMessage(const util::Key& peerPublicKey, const util::Key& privateKey,
                     std::string_view encrypted, google::protobuf::Message* message) {
  auto opened = Decrypt(encrypted, peerPublicKey, privateKey);
  if (!opened) {
    log::Warnf("error while decrypting Sync request message from peer %s", peerPublicKey.String());
    return opened.error();
  }
  Error err;
  if (!message) {
    err = NewError("no message to fill");
  } else if (!message->ParseFromString(*opened)) {
    err = util::Errorf("cannot parse invalid wire-format data into %s", message->GetTypeName());
  }
  if (err) {
    log::Warnf("error while umarshalling Sync request message from peer %s",
               peerPublicKey.String());
  }
  return err;
}

}  // namespace kelm::encryption
