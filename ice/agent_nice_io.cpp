// The agent over libnice (detail/agent_nice.h): the datagram connection. libnice
// hands what arrives to OnNiceRecv on the ICE thread, which passes it to
// the receiver; a source whose prepare step runs at the start of every
// loop iteration ends the receiver's burst. Sends go straight into
// libnice from the writer's thread.

#include "ice/detail/agent_nice.h"

#include <algorithm>
#include <cstring>

#include "util/format.h"

namespace kelm::ice::detail {
namespace {

const Error ErrWrite = NewError("failed writing to the ICE connection");
// Datagrams per call into libnice.
constexpr size_t kSendBatch = 64;

// The burst source: a GSource with the agent behind it.
struct BurstSource {
  GSource base;
  NiceIceAgent* self;
};

}  // namespace

Error NiceIceAgent::AttachReceive() {
  static GSourceFuncs burst_funcs = {
      OnBurstPrepare,
      nullptr,
      [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      nullptr,
      nullptr,
      nullptr,
  };
  GMainContext* ctx = loop_->context();
  burst_source_.reset(g_source_new(&burst_funcs, sizeof(BurstSource)));
  reinterpret_cast<BurstSource*>(burst_source_.get())->self = this;
  MainLoop::HandOver(burst_source_.get());
  g_source_attach(burst_source_.get(), ctx);
  if (!nice_agent_attach_recv(agent_.get(), stream_, kComponent, ctx, OnNiceRecv, this)) {
    return NewError("failed attaching to the ICE stream");
  }
  return {};
}

void NiceIceAgent::OnNiceRecv(NiceAgent*, guint stream, guint component, guint len, gchar* buf,
                              gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_ || component != kComponent || self->detached_) return;
  const auto* data = reinterpret_cast<const uint8_t*>(buf);
  if (self->receiver_) {
    self->receiver_->OnDatagram(data, len);
    self->burst_pending_ = true;
    return;
  }
  // The last datagram before the receiver comes is handed to it: that is
  // the one a peer's first handshake tends to be.
  if (len > kKeptMax) return;
  if (!self->kept_) self->kept_ = std::make_unique<std::array<uint8_t, kKeptMax>>();
  std::memcpy(self->kept_->data(), data, len);
  self->kept_len_ = len;
}

gboolean NiceIceAgent::OnBurstPrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  MainLoop::TakeOver(source);
  auto* self = reinterpret_cast<BurstSource*>(source)->self;
  if (self->burst_pending_ && self->receiver_) {
    self->burst_pending_ = false;
    self->receiver_->OnBurstEnd();
  }
  return FALSE;
}

void NiceIceAgent::SetReceiver(Receiver* receiver) {
  loop_->Run([&] {
    if (detached_) return;
    receiver_ = receiver;
    burst_pending_ = false;
    if (receiver_ && kept_len_ > 0) {
      receiver_->OnDatagram(kept_->data(), kept_len_);
      receiver_->OnBurstEnd();
    }
    kept_len_ = 0;
  });
}

size_t NiceIceAgent::Send(const Datagram* datagrams, size_t n) {
  size_t sent = 0;
  while (sent < n && !io_closed_.load(std::memory_order_acquire)) {
    GOutputVector vecs[kSendBatch];
    NiceOutputMessage msgs[kSendBatch];
    size_t count = std::min(n - sent, kSendBatch);
    for (size_t i = 0; i < count; ++i) {
      vecs[i] = {datagrams[sent + i].data, datagrams[sent + i].len};
      msgs[i] = {&vecs[i], 1};
    }
    GError* raw = nullptr;
    gint got = nice_agent_send_messages_nonblocking(agent_.get(), stream_, kComponent, msgs,
                                                    static_cast<guint>(count), nullptr, &raw);
    glib::ErrorPtr err(raw);
    if (got < 0) {
      bool full = g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      // The first datagram could not go: it is lost, the rest are tried,
      // unless the socket is full.
      if (full) break;
      ++sent;
      continue;
    }
    if (got == 0) break;
    sent += static_cast<size_t>(got);
  }
  return sent;
}

Addr NiceIceAgent::SelectedAddr(bool local) const {
  util::MutexLock l(state_mu_);
  if (!selected_) return {"udp", ""};
  const Candidate& c = local ? selected_->Local : selected_->Remote;
  return {"udp", util::Sprintf("%s:%d", c.Address, c.Port)};
}

Result<size_t> NiceConn::Write(const uint8_t* data, size_t len) {
  if (agent_->IoClosed()) return ErrClosed;
  Datagram d{data, len};
  if (agent_->Send(&d, 1) == 1) return len;
  return ErrWrite;
}
size_t NiceConn::WriteBatch(const Datagram* datagrams, size_t n) {
  return agent_->Send(datagrams, n);
}
void NiceConn::SetReceiver(Receiver* receiver) { agent_->SetReceiver(receiver); }
Addr NiceConn::LocalAddr() const { return agent_->SelectedAddr(true); }
Addr NiceConn::RemoteAddr() const { return agent_->SelectedAddr(false); }
Error NiceConn::Close() { return agent_->Close(); }

}  // namespace kelm::ice::detail
