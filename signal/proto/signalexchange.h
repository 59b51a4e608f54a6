// The signal schema's messages and service, with readers that accept an
// absent record and the one-line text form of a message.
//
// The records themselves are generated from signalexchange.proto at build
// time; this header is how the rest of the program includes them.
#pragma once

#include <cstdint>
#include <string>

#include "signal/proto/signalexchange.grpc.pb.h"
#include "signal/proto/signalexchange.pb.h"

namespace signalexchange {

// Readers of one field each. An absent record (nullptr) gives the field's
// default: the empty text, no bytes, port 0, type OFFER, no body.
const std::string& GetKey(const EncryptedMessage* m);
const std::string& GetRemoteKey(const EncryptedMessage* m);
const std::string& GetBody(const EncryptedMessage* m);

const std::string& GetKey(const Message* m);
const std::string& GetRemoteKey(const Message* m);
// nullptr when the message is absent or carries no body.
const Body* GetBody(const Message* m);

Body::Type GetType(const Body* b);
const std::string& GetPayload(const Body* b);
uint32_t GetWgListenPort(const Body* b);
const std::string& GetKelmVersion(const Body* b);

// The text form: the protocol-buffers text format on one line, enums by
// their value names ("type: ANSWER payload: \"a:b\""). An absent or empty
// message gives the empty text.
std::string String(const google::protobuf::Message* m);

}  // namespace signalexchange
