#include "util/key.h"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "util/format.h"

namespace kelm::util {
namespace {

// libsodium must be initialised once before its random source and
// primitives are used; every entry point of this file goes through here.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The offset of the first byte that makes text invalid standard Base64, or
// -1 when the whole text is valid.
long long FirstInvalidBase64Byte(std::string_view text) {
  size_t n = text.size();
  size_t pad = 0;
  while (pad < n && pad < 2 && text[n - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < n; ++i) {
    if (!IsBase64Char(text[i])) return static_cast<long long>(i);
  }
  if (n % 4 != 0) return static_cast<long long>(n - n % 4);
  if (pad > 0 && n >= 4) {
    // The bits that padding leaves over must be zero for a canonical text.
    size_t last = n - 1 - pad;
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t v = alphabet.find(text[last]);
    if ((pad == 1 && (v & 0x3) != 0) || (pad == 2 && (v & 0xf) != 0)) {
      return static_cast<long long>(last);
    }
  }
  return -1;
}

}  // namespace

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string Key::String() const { return Base64Encode(bytes_.data(), bytes_.size()); }

Key Key::PublicKey() const {
  EnsureSodium();
  Key pub;
  crypto_scalarmult_base(pub.data(), bytes_.data());
  return pub;
}

bool operator==(const Key& a, const Key& b) {
  return sodium_memcmp(a.data(), b.data(), Key::kSize) == 0;
}

Result<Key> ParseKey(std::string_view text) {
  EnsureSodium();
  long long bad = FirstInvalidBase64Byte(text);
  if (bad >= 0) {
    return Errorf("failed to parse base64-encoded key: illegal base64 data at input byte %d", bad);
  }
  // The empty text decodes to no bytes (and libsodium takes no empty buffer).
  if (text.empty()) return Errorf("incorrect key size: %d", 0);
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(out.data(), out.size());
    return NewError("failed to parse base64-encoded key");
  }
  if (len != Key::kSize) {
    sodium_memzero(out.data(), out.size());
    return Errorf("incorrect key size: %d", len);
  }
  Key key;
  std::copy(out.begin(), out.begin() + Key::kSize, key.data());
  sodium_memzero(out.data(), out.size());
  return key;
}

Key GeneratePrivateKey() {
  EnsureSodium();
  Key key;
  randombytes_buf(key.data(), Key::kSize);
  key.data()[0] &= 248;
  key.data()[31] &= 127;
  key.data()[31] |= 64;
  return key;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  EnsureSodium();
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace kelm::util
