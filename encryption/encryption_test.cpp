/*
 * Exercises the sealing functions with freshly generated keys: round trips under both orderings of
 * the shared key, refusal of wrong keys, of every truncation below the overhead and of every
 * single-bit change, a fresh nonce per sealing, and how DecryptMessage and EncryptMessage fill
 * records and log failures without writing any private key.
 */
#include "encryption/encryption.h"

#include <gtest/gtest.h>

#include <vector>

#include "signal/proto/signalexchange.h"

namespace kelm::encryption {
namespace {

using util::Key;

// Holds private keys only; each public key is derived with PublicKey() where a case needs it.
struct Peers {
  Key a = util::GeneratePrivateKey();
  Key b = util::GeneratePrivateKey();
  Key c = util::GeneratePrivateKey();
};

// Seals from A to B; on failure EXPECT_TRUE records it and an empty string is returned, so the
// caller's own checks fail too.
std::string SealedBody(const Peers& p, const signalexchange::Body& body) {
  auto sealed = EncryptMessage(p.b.PublicKey(), p.a, &body);
  EXPECT_TRUE(sealed.ok());
  return sealed.ok() ? *sealed : std::string();
}

// Every way a sealed body from A to B can reach an opener: as sealed, cut
// short, with one byte changed, or under a pair of keys.
TEST(Sealing, RoundTripsAndRefusals) {
  Peers p;
  signalexchange::Body body;
  body.set_type(signalexchange::Body::ANSWER);
  body.set_payload("ufrag:pwd");
  body.set_wglistenport(51820);
  body.set_kelmversion("v1.2");
  const std::string plain = body.SerializeAsString();
  const std::string sealed = SealedBody(p, body);
  // The overhead is 24 bytes of nonce plus 16 of authenticator on top of the serialized body.
  ASSERT_EQ(sealed.size(), plain.size() + 40);
  const std::string empty_sealed = SealedBody(p, signalexchange::Body());
  ASSERT_EQ(empty_sealed.size(), 40u) << "a body of defaults serializes to no bytes";

  struct Case {
    std::string name;
    std::string input;
    Key peer_public;
    Key own_private;
    std::optional<std::string> opens_to;  // empty: must be refused
  };
  // crypto_box derives the shared key from either private key with the other side's public key, so
  // the first two cases open the same bytes; A's public key with A's private key derives a
  // different key.
  std::vector<Case> cases = {
      {"A's public, B's private", sealed, p.a.PublicKey(), p.b, plain},
      {"B's public, A's private: the same shared key", sealed, p.b.PublicKey(), p.a, plain},
      {"a second sealing of the same bytes", SealedBody(p, body), p.a.PublicKey(), p.b, plain},
      {"empty body", empty_sealed, p.a.PublicKey(), p.b, ""},
      {"C's public, B's private", sealed, p.c.PublicKey(), p.b, {}},
      {"A's public, C's private", sealed, p.a.PublicKey(), p.c, {}},
      {"A's public, A's private", sealed, p.a.PublicKey(), p.a, {}},
  };
  // Lengths 0 to 39 are all under the overhead, so Decrypt refuses them on size before libsodium
  // sees them.
  for (size_t n = 0; n < 40; ++n) {
    cases.push_back({"empty body cut to " + std::to_string(n),
                     empty_sealed.substr(0, n),
                     p.a.PublicKey(),
                     p.b,
                     {}});
  }
  // Flipping the low bit of each byte in turn covers the nonce, the authenticator and the
  // ciphertext; a changed nonce or ciphertext fails the authenticator check just as a changed
  // authenticator does.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    cases.push_back({"byte " + std::to_string(i) + " changed", changed, p.a.PublicKey(), p.b, {}});
  }

  for (const auto& c : cases) {
    auto opened = Decrypt(c.input, c.peer_public, c.own_private);
    if (c.opens_to) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().Message();
      EXPECT_EQ(*opened, *c.opens_to) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      // Every refusal, whatever its cause, carries the same text, naming only the peer's public
      // key.
      EXPECT_EQ(opened.error().Message(),
                "failed to decrypt message from peer " + c.peer_public.String())
          << c.name;
    }
  }
  EXPECT_NE(SealedBody(p, body), sealed) << "every sealing draws its own nonce";
}

TEST(Sealing, DecryptMessageFillsOrLogsAndKeepsTheRecord) {
  Peers p;
  signalexchange::Body sent;
  sent.set_type(signalexchange::Body::CANDIDATE);
  sent.set_payload("candidate:1 1 udp 2130706431 127.0.0.1 4000 typ host");
  const std::string sealed = SealedBody(p, sent);

  signalexchange::Body got;
  // sent never sets this field, so equal serializations below prove the successful parse cleared
  // it.
  got.set_kelmversion("left over");
  ASSERT_FALSE(DecryptMessage(p.a.PublicKey(), p.b, sealed, &got));
  EXPECT_EQ(got.SerializeAsString(), sent.SerializeAsString()) << "replaces what it held";

  // Sealed for B, opened by C: refused, and the record stays as it was.
  testing::internal::CaptureStderr();
  Error err = DecryptMessage(p.a.PublicKey(), p.c, sealed, &got);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to decrypt message from peer " + p.a.PublicKey().String());
  EXPECT_NE(log.find("level=warning msg=\"error while decrypting Sync request message from peer " +
                     p.a.PublicKey().String() + "\""),
            std::string::npos)
      << log;
  // The payload is still the one from the successful call, so the refused body changed nothing.
  EXPECT_EQ(got.payload(), sent.payload());

  // Bytes that open but are no Body.
  auto garbage = Encrypt("\xff\xff\xff", p.b.PublicKey(), p.a);
  ASSERT_TRUE(garbage.ok());
  testing::internal::CaptureStderr();
  err = DecryptMessage(p.a.PublicKey(), p.b, *garbage, &got);
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_NE(log.find("msg=\"error while umarshalling Sync request message from peer " +
                     p.a.PublicKey().String() + "\""),
            std::string::npos)
      << log;

  // None of the three private keys' text may appear in the captured log.
  for (const Key* k : {&p.a, &p.b, &p.c}) {
    EXPECT_EQ(log.find(k->String()), std::string::npos) << "a private key reached the log";
  }
}

TEST(Sealing, EncryptMessageFailuresAreLogged) {
  Peers p;
  // One capture spans both calls, so each failure's line is searched in the same log.
  testing::internal::CaptureStderr();
  auto absent = EncryptMessage(p.b.PublicKey(), p.a, nullptr);
  // A public key of small order gives an all-zero shared key: refused.
  signalexchange::Body body;
  auto weak = EncryptMessage(Key(), p.a, &body);
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(absent.ok());
  EXPECT_NE(
      log.find("level=error msg=\"failed marshalling message " + absent.error().Message() + "\""),
      std::string::npos)
      << log;
  ASSERT_FALSE(weak.ok());
  EXPECT_NE(
      log.find("level=error msg=\"failed encrypting SyncResponse " + weak.error().Message() + "\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(p.a.String()), std::string::npos) << "the private key reached the log";
}

}  // namespace
}  // namespace kelm::encryption
