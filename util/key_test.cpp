/*
 * Tests Key against a known X25519 vector, checks that a generated key is clamped and survives
 * String and ParseKey unchanged, and checks that bad key texts fail without their text appearing
 * in the error.
 */
#include "util/key.h"

#include <gtest/gtest.h>

namespace kelm::util {
namespace {

// Reads exactly 64 hex digits, two per byte, with std::stoi in base 16; the input is not checked
// for length or content.
std::array<uint8_t, 32> FromHex(const char* hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

TEST(Key, PublicKeyIsX25519OfTheBasePoint) {
  // The test vector of RFC 7748, section 6.1.
  Key priv(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  Key expected(FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_TRUE(priv.PublicKey() == expected);
}

TEST(Key, TextRoundTrip) {
  Key k = GeneratePrivateKey();
  std::string text = k.String();
  // 32 bytes make 11 groups of 3 (the last short by one), and 11 × 4 = 44 characters, ending in
  // one "=".
  EXPECT_EQ(text.size(), 44u);
  auto parsed = ParseKey(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(*parsed == k);
  // Clamped for Curve25519.
  EXPECT_EQ(k.data()[0] & 7, 0);
  EXPECT_EQ(k.data()[31] & 0x80, 0);
  // These three checks are the clamping bits that GeneratePrivateKey sets: bits 0–2 of byte 0
  // clear, bit 7 of byte 31 clear, bit 6 of byte 31 set.
  EXPECT_EQ(k.data()[31] & 0x40, 0x40);
}

TEST(Key, BadTextsFailWithoutEchoingTheText) {
  const char* bad[] = {
      "",
      "not base64 at all!!",
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",       // 43 characters
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 36 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",      // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=",      // URL alphabet
      " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  };
  for (const char* text : bad) {
    auto r = ParseKey(text);
    ASSERT_FALSE(r.ok()) << text;
    // The empty text is skipped because find("") returns 0 on any message, so the no-echo check
    // could never pass for it.
    if (*text) {
      EXPECT_EQ(r.error().Message().find(text), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelm::util
