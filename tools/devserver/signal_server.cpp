/*
 * Runs the signal exchange as a gRPC callback service. Send, and every message read on a stream,
 * is routed by remotekey to the stream registered under that peer id, and queued there for
 * writing. Each ConnectStream creates a PeerStream that keeps itself alive through self_ until
 * OnDone, registers under its peer-id header, and replaces any older stream with the same id,
 * which is then finished. The service counts live calls so that Stop can finish every stream, shut
 * the server down and wait until every OnDone has run.
 */
#include "tools/devserver/signal_server.h"

#include <grpcpp/grpcpp.h>

#include <deque>

#include "signal/proto/signalexchange.h"
#include "util/format.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

using namespace std::chrono_literals;

namespace kelm::devserver {
namespace {

using signalexchange::EncryptedMessage;

constexpr const char* kPeerIdHeader = "x-kelm-peer-id";
constexpr const char* kRegisteredHeader = "x-kelm-peer-registered";

}  // namespace

// One ConnectStream call. The object is shared: the service's table and
// every task that routes a message to it hold it, and the library's share
// (self_) is given up when the call is done.
class PeerStream : public grpc::ServerBidiReactor<EncryptedMessage, EncryptedMessage> {
 public:
  PeerStream(SignalServer::Service* service, grpc::CallbackServerContext* ctx)
      : service_(service), ctx_(ctx) {}

  void Begin(std::shared_ptr<PeerStream> self, bool registration_header);

  // Queues msg for this stream's client; dropped once the stream ends.
  void Enqueue(const EncryptedMessage& msg) {
    const EncryptedMessage* start = nullptr;
    {
      util::MutexLock lock(mu_);
      if (finished_ || finish_pending_) return;
      out_.push_back(msg);
      if (!writing_) {
        writing_ = true;
        start = &out_.front();
      }
    }
    if (start) StartWrite(start);
  }

  // Ends the call with status, once; after the write in progress, if any.
  void FinishOnce(const grpc::Status& status) {
    {
      util::MutexLock lock(mu_);
      if (finished_ || finish_pending_) return;
      // Finish must wait for the write in flight, so the status is kept and OnWriteDone finishes
      // the call.
      if (writing_) {
        finish_pending_ = true;
        pending_status_ = status;
        return;
      }
      finished_ = true;
    }
    Finish(status);
  }

  const std::string& peer_id() const { return peer_id_; }

  void OnReadDone(bool ok) override;

  void OnWriteDone(bool ok) override {
    const EncryptedMessage* next = nullptr;
    bool finish = false;
    grpc::Status status;
    {
      util::MutexLock lock(mu_);
      out_.pop_front();
      // A failed write drops everything still queued; a pending finish still runs.
      if (!ok) out_.clear();
      // A pending finish stops further writes even when messages remain.
      if (!out_.empty() && !finish_pending_) {
        next = &out_.front();
      } else {
        writing_ = false;
        if (finish_pending_) {
          finish_pending_ = false;
          finished_ = true;
          finish = true;
          status = pending_status_;
        }
      }
    }
    if (next) StartWrite(next);
    if (finish) Finish(status);
  }

  void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }

  void OnDone() override;

 private:
  SignalServer::Service* service_;
  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<PeerStream> self_;
  std::string peer_id_;
  EncryptedMessage in_;

  util::Mutex mu_;
  std::deque<EncryptedMessage> out_ KELM_GUARDED_BY(mu_);  // front: the write in progress
  bool writing_ KELM_GUARDED_BY(mu_) = false;
  bool finish_pending_ KELM_GUARDED_BY(mu_) = false;
  bool finished_ KELM_GUARDED_BY(mu_) = false;
  grpc::Status pending_status_ KELM_GUARDED_BY(mu_);
};

class SignalServer::Service final : public signalexchange::SignalExchange::CallbackService {
 public:
  explicit Service(Options options) : registration_header_(options.registration_header) {}

  grpc::ServerUnaryReactor* Send(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                 EncryptedMessage* /*reply*/) override {
    // Send answers OK whether or not the recipient has a stream.
    Route(*req);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerBidiReactor<EncryptedMessage, EncryptedMessage>* ConnectStream(
      grpc::CallbackServerContext* ctx) override {
    auto stream = std::make_shared<PeerStream>(this, ctx);
    bool header;
    {
      util::MutexLock lock(mu_);
      // live_ rises before Begin, so a call that Begin ends at once is still matched by the
      // decrement in Done.
      ++live_;
      header = registration_header_;
    }
    stream->Begin(stream, header);
    return stream.get();
  }

  void Route(const EncryptedMessage& msg) {
    std::shared_ptr<PeerStream> to;
    {
      util::MutexLock lock(mu_);
      auto it = streams_.find(msg.remotekey());
      if (it != streams_.end()) to = it->second;
    }
    if (!to) {
      log::Debugf("signal: dropped a message for %s, which has no stream", msg.remotekey());
      return;
    }
    to->Enqueue(msg);
  }

  void Register(const std::shared_ptr<PeerStream>& stream) {
    std::shared_ptr<PeerStream> older;
    {
      util::MutexLock lock(mu_);
      auto& slot = streams_[stream->peer_id()];
      // A reconnecting peer takes over its id. The older stream is finished with OK after the lock
      // is released.
      older = std::exchange(slot, stream);
    }
    if (older) older->FinishOnce(grpc::Status::OK);
  }

  void Done(PeerStream* stream) {
    util::MutexLock lock(mu_);
    auto it = streams_.find(stream->peer_id());
    // The entry is erased only if it still points to this stream, so a replaced stream never
    // removes its successor.
    if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
    if (--live_ == 0) idle_.NotifyAll();
  }

  void FinishAll(const grpc::Status& status) {
    std::map<std::string, std::shared_ptr<PeerStream>> all;
    {
      util::MutexLock lock(mu_);
      // A copy lets FinishOnce run without the service lock held.
      all = streams_;
    }
    for (auto& [id, s] : all) s->FinishOnce(status);
  }

  // Waits until every call that reached the service is done.
  void WaitIdle() {
    util::MutexLock lock(mu_);
    while (live_ != 0) idle_.Wait(mu_);
  }

  void SetRegistrationHeader(bool send) {
    util::MutexLock lock(mu_);
    registration_header_ = send;
  }

  size_t StreamCount() {
    util::MutexLock lock(mu_);
    return streams_.size();
  }

 private:
  util::Mutex mu_;
  util::CondVar idle_;
  std::map<std::string, std::shared_ptr<PeerStream>> streams_ KELM_GUARDED_BY(mu_);
  size_t live_ KELM_GUARDED_BY(mu_) = 0;
  bool registration_header_ KELM_GUARDED_BY(mu_);
};

void PeerStream::Begin(std::shared_ptr<PeerStream> self, bool registration_header) {
  self_ = std::move(self);
  const auto& md = ctx_->client_metadata();
  auto id = md.find(kPeerIdHeader);
  // Without the header, the call ends with INVALID_ARGUMENT and is never registered, so no message
  // can reach it.
  if (id == md.end() || id->second.empty()) {
    FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            util::Sprintf("missing %s", kPeerIdHeader)));
    return;
  }
  peer_id_.assign(id->second.data(), id->second.size());
  if (registration_header) ctx_->AddInitialMetadata(kRegisteredHeader, "1");
  StartSendInitialMetadata();
  StartRead(&in_);
  // Only now may messages be routed here: a write must not overtake the
  // header.
  service_->Register(self_);
}

void PeerStream::OnReadDone(bool ok) {
  if (!ok) {
    // The client half-closed or the call ended.
    FinishOnce(grpc::Status::OK);
    return;
  }
  // Enqueue copies the message into out_, so in_ can be reused for the next read.
  service_->Route(in_);
  StartRead(&in_);
}

void PeerStream::OnDone() {
  service_->Done(this);
  // The library's share goes last; this object may go with it.
  auto self = std::move(self_);
}

Result<std::unique_ptr<SignalServer>> SignalServer::Start(const std::string& address,
                                                          Options options) {
  std::unique_ptr<SignalServer> s(new SignalServer());
  s->service_ = std::make_unique<Service>(options);
  grpc::ServerBuilder builder;
  // port_ receives the port actually bound, which differs from the requested one when that is 0.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &s->port_);
  builder.RegisterService(s->service_.get());
  // Clients ping every 15 s while a stream is open.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  // Zero strikes allows any number of too-frequent pings without closing the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || s->port_ == 0) return util::Errorf("cannot serve signal on %s", address);
  auto colon = address.rfind(':');
  // The address is rebuilt with the bound port, so a requested port of 0 is replaced by the real
  // one.
  s->address_ = address.substr(0, colon) + ":" + std::to_string(s->port_);
  log::Infof("signal service listening on %s", s->address_);
  return s;
}

SignalServer::~SignalServer() { Stop(); }

void SignalServer::Stop() {
  // Stop runs at most once: server_ is cleared at the end, and the destructor calls Stop again.
  if (!server_) return;
  // Streams are finished with UNAVAILABLE first, so clients see that status instead of the
  // cancellation that Shutdown uses after its deadline.
  service_->FinishAll(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the signal service stopped"));
  // Calls still open after a second are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + 1s);
  server_->Wait();
  // Server Wait alone does not cover the reactors. WaitIdle returns only after every call's OnDone
  // has run, so none touches service_ afterwards.
  service_->WaitIdle();
  server_.reset();
}

void SignalServer::SetRegistrationHeader(bool send) { service_->SetRegistrationHeader(send); }

void SignalServer::CloseAllStreams() { service_->FinishAll(grpc::Status::OK); }

size_t SignalServer::StreamCount() const { return service_->StreamCount(); }

}  // namespace kelm::devserver
