// End-to-end sealing of signal message bodies between two WireGuard keys.
//
// A sealed body is the 24-byte nonce, then the 16-byte authenticator, then
// the ciphertext: n + 40 bytes for n bytes of message. The sender seals
// with the recipient's public key and its own private key; the recipient
// opens with the sender's public key and its own private key. Every
// function is stateless and safe to call from any thread. Bytes travel in
// std::string, as the protocol-buffers records hold them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "util/key.h"
#include "util/result.h"

namespace kelm::encryption {

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kOverhead = kNonceSize + 16;

using Nonce = std::array<uint8_t, kNonceSize>;

// Seals msg for the peer with a fresh nonce.
Result<std::string> Encrypt(std::string_view msg, const util::Key& peerPublicKey,
                            const util::Key& privateKey);

// Opens a sealed body from the peer; fails with "failed to decrypt message
// from peer <peer's public key text>" when it is too short, was sealed for
// another key pair or was changed.
Result<std::string> Decrypt(std::string_view encrypted, const util::Key& peerPublicKey,
                            const util::Key& privateKey);

// 24 bytes from the system's secure random source.
Result<Nonce> genNonce();

// Serializes message and seals it for the remote peer; failures are logged.
Result<std::string> EncryptMessage(const util::Key& remotePubKey, const util::Key& ourPrivateKey,
                                   const google::protobuf::Message* message);

// Opens a sealed body from the peer and parses it into message, replacing
// what it held (a body that does not open leaves message as it was);
// failures are logged.
Error DecryptMessage(const util::Key& peerPublicKey, const util::Key& privateKey,
                     std::string_view encrypted, google::protobuf::Message* message);

}  // namespace kelm::encryption
