// An incoming signal message, opened and read as the receive loop does:
// the sender's key text parsed, the body opened with the own private key
// and parsed into a Body, and the credentials of an offer or answer read.
//
// The first byte picks the form of the rest: odd, the wire form of an
// EncryptedMessage as the service delivers it (any sender key, any body);
// even, the bytes of a body sealed by a known sender, so that the body
// parser sees arbitrary bytes too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "encryption/encryption.h"
#include "signal/client/credential.h"
#include "signal/client/seal.h"
#include "util/log.h"

namespace {

using kelm::util::Key;

Key FixedKey(uint8_t fill) {
  std::array<uint8_t, Key::kSize> bytes;
  bytes.fill(fill);
  bytes[0] &= 248;
  bytes[31] = static_cast<uint8_t>((bytes[31] & 127) | 64);
  return Key(bytes);
}

const Key& Own() {
  static const Key k = FixedKey(0x11);
  return k;
}

const Key& Sender() {
  static const Key k = FixedKey(0x22);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused messages log warnings (ours and the codec's); the fuzzer needs
  // none of them.
  (void)kelm::log::InitLog("error", "console");
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* rest = reinterpret_cast<const char*>(data + 1);
  signalexchange::EncryptedMessage in;
  if (data[0] & 1) {
    if (!in.ParseFromArray(rest, static_cast<int>(size - 1))) return 0;
  } else {
    auto sealed =
        kelm::encryption::Encrypt(std::string(rest, size - 1), Own().PublicKey(), Sender());
    if (!sealed) __builtin_trap();
    in.set_key(Sender().PublicKey().String());
    in.set_remotekey(Own().PublicKey().String());
    in.set_body(*sealed);
  }

  auto msg = kelm::signal::decryptMessage(in, Own());
  if (!msg) return 0;
  if (msg->key() != in.key()) __builtin_trap();
  auto type = signalexchange::GetType(signalexchange::GetBody(&*msg));
  if (type == signalexchange::Body::OFFER || type == signalexchange::Body::ANSWER) {
    (void)kelm::signal::UnMarshalCredential(*msg);
  }
  (void)signalexchange::String(&*msg);
  return 0;
}
