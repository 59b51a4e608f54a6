// WireGuard keys and their text form.
//
// A key is 32 bytes (a Curve25519 value); its text is standard Base64 with
// padding, 44 characters. Key wipes its bytes when it goes, and neither it
// nor the parser's errors ever carry a key's text into a message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelm::util {

class Key {
 public:
  static constexpr size_t kSize = 32;

  Key() { bytes_.fill(0); }
  explicit Key(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

  // The key text (standard Base64 with padding).
  std::string String() const;

  // The public key of this private key: X25519 with the base point 9.
  Key PublicKey() const;

  // Constant-time comparison.
  friend bool operator==(const Key& a, const Key& b);

 private:
  std::array<uint8_t, kSize> bytes_;
};

// Parses a key text. A text that is not standard Base64, or that does not
// decode to 32 bytes, gives an error that does not contain the text.
Result<Key> ParseKey(std::string_view text);

// A fresh private key from the system's secure random source, clamped for
// Curve25519.
Key GeneratePrivateKey();

// Standard Base64 with padding, for any bytes.
std::string Base64Encode(const uint8_t* data, size_t size);

}  // namespace kelm::util
