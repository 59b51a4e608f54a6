/*
 * Checks that MarshalCredential fills both keys, type, payload, port and version, and that
 * UnMarshalCredential gives back what was marshalled. A table of payloads then pins down the
 * one-colon rule, and exact error texts fix the error format, including for a message without a
 * body.
 */
#include "signal/client/credential.h"

#include <gtest/gtest.h>

namespace kelm::signal {
namespace {

TEST(Credential, MarshalCarriesKeysPortAndVersion) {
  util::Key own = util::GeneratePrivateKey();
  util::Key remote = util::GeneratePrivateKey().PublicKey();
  // The remote key is a public key while own stays private; the message's key field must be own's
  // public key.
  auto msg = MarshalCredential(own, 55555, remote, {"uf", "pw"}, signalexchange::Body::ANSWER);
  EXPECT_EQ(msg.key(), own.PublicKey().String());
  EXPECT_EQ(msg.remotekey(), remote.String());
  EXPECT_EQ(msg.body().type(), signalexchange::Body::ANSWER);
  EXPECT_EQ(msg.body().payload(), "uf:pw");
  EXPECT_EQ(msg.body().wglistenport(), 55555u);
  // This pins ProgramVersion to "v1.2", so the test has to change along with the version.
  EXPECT_EQ(msg.body().kelmversion(), "v1.2");

  auto back = UnMarshalCredential(msg);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->UFrag, "uf");
  EXPECT_EQ(back->Pwd, "pw");
}

TEST(Credential, PayloadMustBeTwoTextsJoinedByOneColon) {
  struct Case {
    const char* payload;
    bool ok;
    const char* ufrag;
    const char* pwd;
  } cases[] = {
      {":", true, "", ""},   {"u:", true, "u", ""},    {":p", true, "", "p"}, {"", false, "", ""},
      {"up", false, "", ""}, {"u:p:x", false, "", ""}, {"::", false, "", ""},
  };
  for (const auto& c : cases) {
    signalexchange::Message msg;
    msg.mutable_body()->set_type(signalexchange::Body::OFFER);
    msg.mutable_body()->set_payload(c.payload);
    auto got = UnMarshalCredential(msg);
    // The payload is streamed into the failure message so that a failing row can be identified.
    ASSERT_EQ(got.ok(), c.ok) << "payload \"" << c.payload << "\"";
    if (c.ok) {
      EXPECT_EQ(got->UFrag, c.ufrag);
      EXPECT_EQ(got->Pwd, c.pwd);
    } else {
      // The expected text is built with signalexchange::String, so this row does not depend on how
      // the body is rendered.
      EXPECT_EQ(got.error().Message(),
                "error parsing message body " + signalexchange::String(&msg.body()));
    }
  }

  signalexchange::Message two_colons;
  two_colons.mutable_body()->set_type(signalexchange::Body::ANSWER);
  two_colons.mutable_body()->set_payload("a:b:c");
  // This fixes the rendered body form literally: type name, then the payload in quotes.
  EXPECT_EQ(UnMarshalCredential(two_colons).error().Message(),
            "error parsing message body type: ANSWER payload: \"a:b:c\"");
  // A default Message has no body, yet the payload reads as empty and its body renders as nothing,
  // so the message ends in a space.
  EXPECT_EQ(UnMarshalCredential(signalexchange::Message()).error().Message(),
            "error parsing message body ")
      << "a message without a body has the empty payload";
}

}  // namespace
}  // namespace kelm::signal
