/*
 * Implements the field readers declared in the header, which accept a null record, and the
 * one-line text form. Each reader returns the field of a present record, or else a fixed default.
 * Every text default is a reference to one function-local static string.
 */
#include "signal/proto/signalexchange.h"

#include <google/protobuf/text_format.h>

namespace signalexchange {
namespace {

// A function-local static lives until the program ends, so a reference to it stays valid for every
// caller. Returning a temporary here would leave the reference dangling.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}

}  // namespace

const std::string& GetKey(const EncryptedMessage* m) { return m ? m->key() : Empty(); }
const std::string& GetRemoteKey(const EncryptedMessage* m) { return m ? m->remotekey() : Empty(); }
const std::string& GetBody(const EncryptedMessage* m) { return m ? m->body() : Empty(); }

const std::string& GetKey(const Message* m) { return m ? m->key() : Empty(); }
const std::string& GetRemoteKey(const Message* m) { return m ? m->remotekey() : Empty(); }
const Body* GetBody(const Message* m) { return m && m->has_body() ? &m->body() : nullptr; }

Body::Type GetType(const Body* b) { return b ? b->type() : Body::OFFER; }
const std::string& GetPayload(const Body* b) { return b ? b->payload() : Empty(); }
uint32_t GetWgListenPort(const Body* b) { return b ? b->wglistenport() : 0; }
const std::string& GetKelmVersion(const Body* b) { return b ? b->kelmversion() : Empty(); }

std::string String(const google::protobuf::Message* m) {
  if (!m) return "";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(*m, &out);
  // Single-line mode ends every field with a blank, the last one included.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace signalexchange
