// Signal messages in and out: the receive task, the handler that passes
// each message to its sender's connection, and the messages that the
// connections send.
#include "client/internal/engine.h"
#include "client/internal/status.h"
#include "signal/client/credential.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::internal {

Error Engine::receiveSignalEvents() {
  Error started = tasks_.Go([self = shared_from_this()] {
    // Whatever ended the receive loop, the run loop is to reconnect.
    IgnoreError(self->signal_->Receive([raw = self.get()](const signalexchange::Message& msg) {
      return raw->handleSignalMessage(msg);
    }),
                "any end of the receive loop means reconnecting");
    IgnoreError(CtxGetState(self->ctx_)->Wrap(ErrResetConnection),
                "recorded in the status holder, which the run loop reads");
    self->cancel_();
  });
  if (started) return started;
  signal_->WaitStreamConnected();
  return {};
}

Error Engine::handleSignalMessage(const signalexchange::Message& msg) {
  util::MutexLock lock(syncMsgMux);
  auto it = peerConns_.find(msg.key());
  if (it == peerConns_.end()) return util::Errorf("wrongly addressed message %s", msg.key());
  const std::shared_ptr<peer::Conn>& conn = it->second;
  const signalexchange::Body* body = signalexchange::GetBody(&msg);
  switch (signalexchange::GetType(body)) {
    case signalexchange::Body::OFFER:
    case signalexchange::Body::ANSWER: {
      auto cred = signal::UnMarshalCredential(msg);
      if (!cred) return cred.error();
      // 0 means none was sent; anything past a UDP port is refused rather
      // than wrapped into another port.
      uint32_t port = signalexchange::GetWgListenPort(body);
      if (port > 65535) {
        return util::Errorf("wgListenPort %d of peer %s is not a UDP port (0 to 65535)",
                            static_cast<int64_t>(port), msg.key());
      }
      peer::OfferAnswer oa{
          {cred->UFrag, cred->Pwd}, static_cast<int>(port), signalexchange::GetKelmVersion(body)};
      // An offer or answer that no attempt waits for is dropped.
      if (signalexchange::GetType(body) == signalexchange::Body::OFFER) {
        conn->OnRemoteOffer(oa);
      } else {
        conn->OnRemoteAnswer(oa);
      }
      break;
    }
    case signalexchange::Body::CANDIDATE: {
      const std::string& payload = signalexchange::GetPayload(body);
      auto candidate = ice::ParseCandidate(payload);
      if (!candidate) {
        log::Errorf("failed on parsing remote candidate %s -> %s", payload, candidate.error());
        return candidate.error();
      }
      conn->OnRemoteCandidate(*candidate);
      break;
    }
    default: break;
  }
  return {};
}

Error SignalOfferAnswer(const peer::OfferAnswer& offerAnswer, const util::Key& myKey,
                        const util::Key& remoteKey, signal::Client& s, bool isAnswer) {
  auto type = isAnswer ? signalexchange::Body::ANSWER : signalexchange::Body::OFFER;
  signalexchange::Message msg = signal::MarshalCredential(
      myKey, offerAnswer.WgListenPort, remoteKey,
      {offerAnswer.IceCredentials.UFrag, offerAnswer.IceCredentials.Pwd}, type);
  return s.Send(msg);
}

Error signalCandidate(const ice::Candidate& candidate, signal::Client& s, const util::Key& myKey,
                      const util::Key& remoteKey) {
  signalexchange::Message msg;
  msg.set_key(myKey.PublicKey().String());
  msg.set_remotekey(remoteKey.String());
  signalexchange::Body* body = msg.mutable_body();
  body->set_type(signalexchange::Body::CANDIDATE);
  body->set_payload(candidate.Marshal());
  return s.Send(msg);
}

}  // namespace kelm::internal
