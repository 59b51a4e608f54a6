/*
 * Gives the engine its gRPC connection to the signal service. NewClient dials a channel and waits
 * up to kDialTimeout for READY before building a GrpcClient. Receive retries streamAttempt under
 * exponential back-off; each attempt opens a ConnectStream call, waits for the registration
 * header, marks the stream connected and reads sealed messages until the call ends. Send seals a
 * message and makes a unary call, while SendToStream writes on the current stream. Close drops the
 * connection and cancels life_, which ends any open call. status_, stream_ and connected_ch_ are
 * shared under mux_.
 */
#include "signal/client/grpc_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "signal/client/seal.h"
#include "util/format.h"
#include "util/log.h"
#include "util/status_error.h"

using namespace std::chrono_literals;

namespace kelm::signal {

const Error ErrConnectionShutdown = NewError("connection to signal has been shut down");

namespace {

// kDialTimeout bounds NewClient's wait for READY; kSendTimeout is the deadline of each unary Send.
constexpr auto kDialTimeout = 5s;
constexpr auto kSendTimeout = 2s;
// Pings after 15s without activity and drops the connection if a ping gets no answer within 10s.
constexpr auto kKeepAliveTime = 15s;
constexpr auto kKeepAliveTimeout = 10s;
// The gRPC library waits for a change of a channel's state only up to a
// deadline; waits that must also end with a context are cut into slices.
constexpr auto kStateWaitSlice = 50ms;

// kPeerIdHeader is sent with the stream call; connect looks for kRegisteredHeader in the server's
// initial metadata.
constexpr const char* kPeerIdHeader = "x-kelm-peer-id";
constexpr const char* kRegisteredHeader = "x-kelm-peer-registered";

// The end of a stream that the server closed normally.
const Error ErrEOF = NewError("EOF");

// Carries the gRPC code over numerically, together with its message.
Error StatusErrorOf(const grpc::Status& s) {
  return util::NewStatusError(static_cast<util::StatusCode>(s.error_code()), s.error_message());
}

util::ExponentialBackOff::Settings ReceiveBackOffSettings() {
  // These are the Receive loop's back-off settings; its random hook is filled in by Receive.
  return {800ms, 1.0, 1.7, 10s, 90 * 24h, nullptr, nullptr};
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(bool tlsEnabled) {
  if (!tlsEnabled) return grpc::InsecureChannelCredentials();
  // Empty options: no client certificate, the server verified against the
  // system's trust store for the host of the address.
  return grpc::SslCredentials(grpc::SslCredentialsOptions());
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, std::chrono::milliseconds(kKeepAliveTime).count());
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, std::chrono::milliseconds(kKeepAliveTimeout).count());
  // A value of 0 means pings are sent only while a call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // The library stops pinging after two pings without data by default; an
  // open stream that carries nothing for a long time must stay watched.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // One connection per client, not shared with other clients of the
  // process, so closing one client cannot disturb another.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// Releases a derived context on every way out of a scope.
struct CancelOnExit {
  CancelFunc& cancel;
  // cancel is a reference, so the function must outlive this guard; both are locals declared in
  // that order.
  ~CancelOnExit() { cancel(); }
};

// Ends at most one slice from now, and never past deadline. With 20ms left it gives now+20ms. With
// the deadline already passed, left is negative and clamps to 0, so the wait returns at once and
// the caller sees Done.
std::chrono::system_clock::time_point SliceEnd(std::optional<Clock::time_point> deadline) {
  auto slice = kStateWaitSlice;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    slice = std::clamp(left, std::chrono::milliseconds(0), slice);
  }
  return std::chrono::system_clock::now() + slice;
}

}  // namespace

struct GrpcClient::Connection {
  // Each Stream holds a share, so the channel outlives Close while a call still uses it.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<signalexchange::SignalExchange::Stub> stub;
};

// One ConnectStream call. The members are released in reverse order: the
// cancel hook first, then the call, then its context, and the channel last.
struct GrpcClient::Stream {
  explicit Stream(std::shared_ptr<Connection> c) : conn(std::move(c)) {}

  // The call's status; the first caller collects it, later ones read it.
  grpc::Status Finish() {
    // ClientReaderWriter::Finish may be called only once; the flag turns later calls into reads of
    // the saved status.
    util::MutexLock lock(write_mu);
    if (!finished) {
      finished = true;
      status = rw->Finish();
    }
    return status;
  }

  Error Write(const signalexchange::EncryptedMessage& msg) {
    util::MutexLock lock(write_mu);
    // After Finish, writes fail with ErrEOF without touching the call. A false from the library's
    // Write means the stream is broken.
    if (finished || !rw->Write(msg)) return ErrEOF;
    return {};
  }

  std::shared_ptr<Connection> conn;
  grpc::ClientContext context;
  std::unique_ptr<
      grpc::ClientReaderWriter<signalexchange::EncryptedMessage, signalexchange::EncryptedMessage>>
      rw;
  // Serialises writes with the collection of the status.
  util::Mutex write_mu;
  bool finished KELM_GUARDED_BY(write_mu) = false;
  grpc::Status status KELM_GUARDED_BY(write_mu);
  OnDoneRegistration cancel_hook;
};

Result<std::shared_ptr<GrpcClient>> NewClient(const ContextPtr& ctx, const std::string& addr,
                                              const util::Key& key, bool tlsEnabled,
                                              ClientOptions options) {
  // Only the dial wait is bounded; the client itself is built on ctx, so its life is not cut to
  // 5s.
  auto [dialCtx, cancel] = WithTimeout(ctx, kDialTimeout);
  CancelOnExit release{cancel};

  auto conn = std::make_shared<GrpcClient::Connection>();
  conn->channel = grpc::CreateCustomChannel(addr, Credentials(tlsEnabled), ChannelArgs());
  for (;;) {
    // Passing true asks an idle channel to start connecting. The loop ends on READY or when
    // dialCtx ends by timeout or by ctx, whose error is returned.
    auto state = conn->channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (dialCtx->Done()) {
      Error err = dialCtx->Err();
      log::Errorf("failed to connect to the signalling server %v", err);
      return err;
    }
    conn->channel->WaitForStateChange(state, SliceEnd(dialCtx->Deadline()));
  }
  conn->stub = signalexchange::SignalExchange::NewStub(conn->channel);
  log::Debugf("connected to Signal Service: %v", addr);
  return std::shared_ptr<GrpcClient>(new GrpcClient(ctx, key, std::move(conn), std::move(options)));
}

GrpcClient::GrpcClient(ContextPtr ctx, const util::Key& key, std::shared_ptr<Connection> conn,
                       ClientOptions options)
    : key_(key), conn_(std::move(conn)), ctx_(std::move(ctx)), options_(std::move(options)) {
  // life_ is a child of ctx_. Ending it, through Close or the destructor, fires the OnDone hooks
  // of attempt contexts, which cancel the open call.
  std::tie(life_, close_) = WithCancel(ctx_);
}

GrpcClient::~GrpcClient() { close_(); }

ConnState GrpcClient::State() {
  auto conn = conn_.load();
  // After Close conn_ is empty, so the state reads SHUTDOWN. Passing false reads the state without
  // starting a connect.
  if (!conn) return ConnState::SHUTDOWN;
  return FromGrpc(conn->channel->GetState(false));
}

bool GrpcClient::Ready() {
  auto s = State();
  // IDLE counts as ready, because a call on an idle channel starts its connect.
  return s == ConnState::READY || s == ConnState::IDLE;
}

Error GrpcClient::Close() {
  // The exchange lets only the first Close through; every later one gets a Canceled error.
  if (!conn_.exchange(nullptr)) {
    return util::NewStatusError(util::StatusCode::Canceled, "the client connection is closing");
  }
  close_();
  // The last stream holds a share of the channel too.
  std::shared_ptr<Stream> last;
  {
    util::MutexLock lock(mux_);
    // The stream is taken out under the lock but released at return, after the lock is gone, so
    // ending the call never runs under mux_.
    last.swap(stream_);
  }
  return {};
}

Status GrpcClient::GetStatus() {
  util::MutexLock lock(mux_);
  return status_;
}

bool GrpcClient::StreamConnected() {
  util::MutexLock lock(mux_);
  return status_ == StatusConnected;
}

// The channel is fetched under the same lock that notifyStreamConnected uses. A connect therefore
// either sets the status before this check or cancels the channel after it. The channel derives
// from ctx_, so the wait also ends with ctx_.
void GrpcClient::WaitStreamConnected() {
  ContextPtr ch;
  {
    util::MutexLock lock(mux_);
    if (status_ == StatusConnected) return;
    ch = getStreamStatusChan();
  }
  ch->Wait();
}

void GrpcClient::notifyStreamDisconnected() {
  util::MutexLock lock(mux_);
  status_ = StatusDisconnected;
}

void GrpcClient::notifyStreamConnected() {
  std::optional<std::pair<ContextPtr, CancelFunc>> ch;
  {
    util::MutexLock lock(mux_);
    status_ = StatusConnected;
    // Taking the channel out wakes every current waiter once; after a later disconnect, waiters
    // get a fresh channel.
    ch.swap(connected_ch_);
  }
  // Completed outside mux: it takes the notification's own lock.
  if (ch) ch->second();
}

// The caller must hold mux_. The channel is made lazily and shared by every waiter until the next
// connect.
ContextPtr GrpcClient::getStreamStatusChan() {
  if (!connected_ch_) connected_ch_ = WithCancel(ctx_);
  return connected_ch_->first;
}

Error GrpcClient::Send(const signalexchange::Message& msg) {
  if (!Ready()) return NewError("no connection to signal");
  auto encrypted = encryptMessage(msg, key_);
  if (!encrypted) return encrypted.error();
  // conn_ is read again after Ready, because Close may empty it in between.
  auto conn = conn_.load();
  if (!conn) return NewError("no connection to signal");
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kSendTimeout);
  signalexchange::EncryptedMessage reply;
  // The reply is discarded; only the call status counts.
  grpc::Status status = conn->stub->Send(&call, *encrypted, &reply);
  if (!status.ok()) return StatusErrorOf(status);
  return {};
}

Error GrpcClient::SendToStream(const signalexchange::EncryptedMessage& msg) {
  if (!Ready()) return NewError("no connection to signal");
  std::shared_ptr<Stream> stream;
  {
    util::MutexLock lock(mux_);
    // Copying the pointer keeps the stream alive during a write outside the lock, so a slow write
    // does not hold up status readers.
    stream = stream_;
  }
  if (!stream) {
    return NewError(
        "connection to the Signal Exchnage has not been established yet. Please call "
        "GrpcClient.Receive before sending messages");
  }
  Error err = stream->Write(msg);
  if (err)
    log::Errorf("error while sending message to peer [%s] [error: %v]", msg.remotekey(), err);
  return err;
}

Error GrpcClient::Receive(MessageHandler handler) {
  auto settings = ReceiveBackOffSettings();
  util::ExponentialBackOff* self = nullptr;
  // self is set right after the back-off is built and before Retry runs, so the hook can read the
  // back-off's current interval.
  settings.random = [this, &self] { return options_.BackOffRandom(self->current_interval()); };
  util::ExponentialBackOff backoff(std::move(settings));
  self = &backoff;

  // Each attempt gets the handler and the back-off, and Retry also gets ctx_. The log line below
  // runs once Retry returns.
  Error err = util::Retry([&] { return streamAttempt(handler, backoff); }, backoff, ctx_);
  log::Errorf("exiting the Signal service connection retry loop due to the unrecoverable error: %v",
              err);
  return err;
}

Error GrpcClient::streamAttempt(const MessageHandler& handler, util::ExponentialBackOff& backoff) {
  // Marked disconnected first, so StreamConnected is false for the whole attempt, including failed
  // ones.
  notifyStreamDisconnected();
  ConnState state = State();
  log::Debugf("signal connection state %v", ConnStateName(state));
  switch (state) {
    case ConnState::SHUTDOWN: return util::Permanent(ErrConnectionShutdown);
    case ConnState::READY:
    case ConnState::IDLE: break;
    // CONNECTING or TRANSIENT_FAILURE: waits until the state changes, then returns a plain error
    // so that the back-off paces the next attempt.
    default:
      waitStateChange(state);
      return util::Errorf("connection to signal is not ready and in %s state",
                          ConnStateName(state));
  }

  // attemptCtx is a child of life_, so Close ends the call. The guard ends it on every return from
  // this attempt.
  auto [attemptCtx, cancel] = WithCancel(life_);
  CancelOnExit release{cancel};

  auto stream = connect(attemptCtx, key_.PublicKey().String());
  if (!stream) {
    log::Warnf("disconnected from the Signal Exchange due to an error: %v", stream.error());
    return stream.error();
  }
  notifyStreamConnected();
  log::Infof("connected to the Signal Service stream");

  Error err = receive(**stream, handler);
  // The stream had been registered, so the back-off is reset; a later break then retries from its
  // start instead of from a grown interval.
  backoff.Reset();
  log::Warnf("disconnected from the Signal service but will retry silently. Reason: %v", err);
  return err;
}

void GrpcClient::waitStateChange(ConnState from) {
  // Returns when the state leaves from, when the client is closed or when ctx_ ends. Each wait is
  // one slice, so ctx_ is checked every 50ms.
  while (!ctx_->Done()) {
    auto conn = conn_.load();
    if (!conn) return;  // closed: SHUTDOWN differs from every waited state
    auto state = conn->channel->GetState(false);
    if (FromGrpc(state) != from) return;
    conn->channel->WaitForStateChange(state, SliceEnd(std::nullopt));
  }
}

Result<std::shared_ptr<GrpcClient::Stream>> GrpcClient::connect(const ContextPtr& attemptCtx,
                                                                const std::string& key) {
  {
    util::MutexLock lock(mux_);
    // The previous stream is dropped first, so SendToStream cannot write to a dead call while the
    // new one opens.
    stream_.reset();
  }
  auto conn = conn_.load();
  if (!conn) return ErrConnectionShutdown;

  auto stream = std::make_shared<Stream>(conn);
  stream->context.AddMetadata(kPeerIdHeader, key);
  // With wait_for_ready, the call waits for the channel to connect instead of failing at once on a
  // broken channel.
  stream->context.set_wait_for_ready(true);
  // Ending the attempt (ctx, Close) ends the call at once, wherever it is.
  stream->cancel_hook = attemptCtx->OnDone([c = &stream->context] { c->TryCancel(); });
  stream->rw = conn->stub->ConnectStream(&stream->context);
  {
    util::MutexLock lock(mux_);
    // Published before the header wait, so Close can drop it and SendToStream can see it during
    // registration.
    stream_ = stream;
  }

  stream->rw->WaitForInitialMetadata();
  const auto& header = stream->context.GetServerInitialMetadata();
  if (header.find(kRegisteredHeader) == header.end()) {
    // Either the call failed before any header came, or the server answered
    // without registering us; the call's status tells which.
    stream->context.TryCancel();
    grpc::Status status = stream->Finish();
    // A CANCELLED status while the attempt is still running comes from the TryCancel above, so the
    // server sent headers without registering, and the generic error is returned. Any other
    // failure, or a CANCELLED caused by the attempt ending, returns the call's own status.
    if (!status.ok() &&
        (status.error_code() != grpc::StatusCode::CANCELLED || attemptCtx->Done())) {
      return StatusErrorOf(status);
    }
    return NewError(
        "didn't receive a registration header from the Signal server whille connecting to the "
        "streams");
  }
  return stream;
}

Error GrpcClient::receive(Stream& stream, const MessageHandler& handler) {
  for (;;) {
    signalexchange::EncryptedMessage in;
    // Read returns false once the call has ended; Finish then tells why. A normal close by the
    // server becomes ErrEOF, and every other code becomes a status error.
    if (!stream.rw->Read(&in)) {
      grpc::Status status = stream.Finish();
      switch (status.error_code()) {
        case grpc::StatusCode::OK:
          log::Debugf("Signal Service stream closed by server");
          return ErrEOF;
        case grpc::StatusCode::CANCELLED:
          log::Debugf("stream canceled (usually indicates shutdown)");
          break;
        case grpc::StatusCode::UNAVAILABLE: log::Debugf("Signal Service is unavailable"); break;
        default: break;
      }
      return StatusErrorOf(status);
    }
    log::Debugf("received a new message from Peer [fingerprint: %s]", in.key());
    auto msg = decryptMessage(in, key_);
    if (!msg) {
      log::Errorf("failed decrypting message of Peer [key: %s] error: [%s]", in.key(),
                  msg.error().Message());
      // A message that fails to decrypt is logged and skipped; the stream stays open.
      continue;
    }
    // Handler errors are only logged, so one bad message never ends the stream.
    if (Error err = handler(*msg)) {
      log::Errorf("error while handling message of Peer [key: %s] error: [%s]", in.key(),
                  err.Message());
    }
  }
}

}  // namespace kelm::signal
