/*
 * Checks the generated signal schema: the exact serialized bytes of each record, how the schema
 * file and its service are registered, the defaults that the readers give for an absent record,
 * and the one-line text form. A renumbered field, a renamed package or method, or a changed
 * streaming mode makes one of these tests fail.
 */
#include "signal/proto/signalexchange.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace signalexchange {
namespace {

TEST(SignalSchema, WireFormUsesTheFieldNumbers) {
  EncryptedMessage em;
  em.set_key("a");
  em.set_remotekey("b");
  em.set_body("c");
  // The expected strings give explicit lengths, so the byte counts 9, 7 and 12 are part of the
  // check. A field written with another number or in another order changes the bytes.
  EXPECT_EQ(em.SerializeAsString(), std::string("\x12\x01"
                                                "a"
                                                "\x1a\x01"
                                                "b"
                                                "\x22\x01"
                                                "c",
                                                9));

  Message m;
  m.set_key("a");
  m.mutable_body()->set_type(Body::CANDIDATE);
  // The unset remotekey adds no bytes, so only key and the nested body appear.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x12\x01"
                                               "a"
                                               "\x22\x02\x08\x02",
                                               7));

  Body b;
  b.set_type(Body::ANSWER);
  b.set_payload("p");
  b.set_wglistenport(55555);
  b.set_kelmversion("v");
  // 55555 = 0xd903: varint 0x83 0xb2 0x03.
  EXPECT_EQ(b.SerializeAsString(), std::string("\x08\x01"
                                               "\x12\x01"
                                               "p"
                                               "\x18\x83\xb2\x03"
                                               "\x22\x01"
                                               "v",
                                               12));

  // Defaults are not written at all.
  EXPECT_EQ(Body().SerializeAsString(), "");
  // Resetting each field of a filled record must also serialize to nothing. This shows that OFFER
  // is the type's default, the same value GetType gives for an absent body.
  b.set_type(Body::OFFER);
  b.clear_payload();
  b.set_wglistenport(0);
  b.clear_kelmversion();
  EXPECT_EQ(b.SerializeAsString(), "");
}

TEST(SignalSchema, RegisteredUnderItsFileNameWithTheService) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("signalexchange.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "signalexchange");
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");

  const auto* service = file->FindServiceByName("SignalExchange");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "signalexchange.SignalExchange");
  const auto* send = service->FindMethodByName("Send");
  const auto* stream = service->FindMethodByName("ConnectStream");
  ASSERT_NE(send, nullptr);
  ASSERT_NE(stream, nullptr);
  // Send is a unary call, and ConnectStream streams in both directions. Both carry
  // EncryptedMessage.
  EXPECT_FALSE(send->client_streaming() || send->server_streaming());
  EXPECT_TRUE(stream->client_streaming() && stream->server_streaming());
  EXPECT_EQ(send->input_type()->full_name(), "signalexchange.EncryptedMessage");
  EXPECT_EQ(stream->output_type()->full_name(), "signalexchange.EncryptedMessage");
}

TEST(SignalSchema, ReadersAcceptAnAbsentRecord) {
  // The casts select the EncryptedMessage or Message overload, because a bare nullptr would be
  // ambiguous between them.
  EXPECT_EQ(GetKey(static_cast<const EncryptedMessage*>(nullptr)), "");
  EXPECT_EQ(GetRemoteKey(static_cast<const EncryptedMessage*>(nullptr)), "");
  EXPECT_EQ(GetBody(static_cast<const EncryptedMessage*>(nullptr)), "");
  EXPECT_EQ(GetKey(static_cast<const Message*>(nullptr)), "");
  EXPECT_EQ(GetRemoteKey(static_cast<const Message*>(nullptr)), "");
  EXPECT_EQ(GetBody(static_cast<const Message*>(nullptr)), nullptr);
  EXPECT_EQ(GetType(nullptr), Body::OFFER);
  EXPECT_EQ(GetPayload(nullptr), "");
  EXPECT_EQ(GetWgListenPort(nullptr), 0u);
  EXPECT_EQ(GetKelmVersion(nullptr), "");

  Message m;
  EXPECT_EQ(GetBody(&m), nullptr) << "a message without a body has none to read";
  // Setting a nested field through mutable_body creates the body, so GetBody then returns it
  // instead of nullptr.
  m.set_remotekey("r");
  m.mutable_body()->set_wglistenport(7);
  EXPECT_EQ(GetRemoteKey(&m), "r");
  EXPECT_EQ(GetWgListenPort(GetBody(&m)), 7u);
}

TEST(SignalSchema, TextFormIsOneLineWithEnumNames) {
  Message m;
  m.set_key("k");
  m.mutable_body()->set_type(Body::CANDIDATE);
  m.mutable_body()->set_payload("a\"b");
  // The quote inside the payload is escaped with a backslash, and the nested body prints in braces
  // on the same line.
  EXPECT_EQ(String(&m), "key: \"k\" body { type: CANDIDATE payload: \"a\\\"b\" }");
  EXPECT_EQ(String(nullptr), "");
  // A record with every field at its default prints the same empty text as an absent one.
  EXPECT_EQ(String(&Body::default_instance()), "");
}

}  // namespace
}  // namespace signalexchange
