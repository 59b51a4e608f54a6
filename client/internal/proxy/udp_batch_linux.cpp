/*
 * Linux socket helpers for the relay: a connected non-blocking UDP socket, its local address, and
 * a batch of preallocated buffers that takes many datagrams in one recvmmsg and sends collected
 * ones in one sendmmsg. Each header and iovec points into its own buffer from construction on, so
 * no datagram needs an allocation.
 */
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "client/internal/proxy/detail/udp_batch.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/sockaddr_linux.h"

namespace kelm::proxy {
namespace {

Error SysError(const char* what) { return util::Errorf("%s: %s", what, util::ErrnoText(errno)); }

}  // namespace

Result<util::UniqueFd> DialUDP(const std::string& addr) {
  auto to = util::ResolveUDPAddr(addr);
  if (!to) return to.error();
  sockaddr_storage ss{};
  socklen_t len = util::ToSockaddr(*to, &ss);
  util::UniqueFd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SysError("socket");
  // Connecting fixes the peer, so reads take only datagrams from that address and sends need no
  // destination.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return util::Errorf("dial udp %s: %s", addr, util::ErrnoText(errno));
  }
  return fd;
}

Result<util::UDPAddr> LocalUDPAddr(const util::UniqueFd& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname");
  }
  auto local = util::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!local) return NewError("the local relay socket has no address");
  return *local;
}

struct DatagramBatch::Buffers {
  std::array<std::array<uint8_t, kBufferSize>, kBatch> bufs;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  size_t count = 0;
};

DatagramBatch::DatagramBatch() : b_(std::make_unique<Buffers>()) {
  for (size_t i = 0; i < kBatch; ++i) {
    b_->iov[i] = {b_->bufs[i].data(), kBufferSize};
    b_->msgs[i] = {};
    b_->msgs[i].msg_hdr.msg_iov = &b_->iov[i];
    b_->msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

DatagramBatch::~DatagramBatch() = default;

std::optional<size_t> DatagramBatch::Receive(const util::UniqueFd& socket, ice::Datagram* out) {
  Buffers& b = *b_;
  for (auto& m : b.msgs) m.msg_hdr.msg_flags = 0;
  int n = recvmmsg(socket.get(), b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return std::nullopt;
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    // Empty datagrams and ones cut short by a too small buffer are skipped, so count can be less
    // than n; the out entries point into the batch's buffers and hold only until the next Receive.
    if (b.msgs[i].msg_len == 0 || (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
    out[count++] = {b.bufs[i].data(), b.msgs[i].msg_len};
  }
  return count;
}

bool DatagramBatch::Add(const uint8_t* data, size_t len) {
  Buffers& b = *b_;
  // Add does no bounds check: the caller keeps len within kBufferSize and must Send once Add
  // returns true, since count then equals kBatch.
  std::memcpy(b.bufs[b.count].data(), data, len);
  b.iov[b.count].iov_len = len;
  return ++b.count == kBatch;
}

void DatagramBatch::Send(const util::UniqueFd& socket) {
  Buffers& b = *b_;
  size_t off = 0;
  while (off < b.count) {
    int n = sendmmsg(socket.get(), b.msgs.data() + off, static_cast<unsigned>(b.count - off),
                     MSG_DONTWAIT);
    // A failed send skips one datagram instead of retrying it, so the loop always ends; with count
    // 5 and a failing first datagram, off becomes 1 and the other four go in the next call.
    off += n > 0 ? static_cast<size_t>(n) : 1;
  }
  b.count = 0;
}

}  // namespace kelm::proxy
