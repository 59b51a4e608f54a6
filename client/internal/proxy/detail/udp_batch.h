// The relay socket of WireguardProxy: a UDP socket connected to WireGuard's
// port, and its datagrams read and written a batch per system call. The
// system's calls are in udp_batch_linux.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ice/agent.h"
#include "util/netaddr.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::proxy {

// Nothing longer is relayed.
inline constexpr size_t kBufferSize = 1500;
// Datagrams per system call and per call into the ICE library.
inline constexpr size_t kBatch = 32;

// A non-blocking UDP socket connected to addr from a port that the system
// chooses.
Result<util::UniqueFd> DialUDP(const std::string& addr);
// The address that the system gave the socket.
Result<util::UDPAddr> LocalUDPAddr(const util::UniqueFd& socket);

// kBatch buffers of kBufferSize bytes for one direction, made once: reading
// and writing allocate nothing.
class DatagramBatch {
 public:
  DatagramBatch();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Reads what waits on socket (up to kBatch datagrams), without waiting,
  // and points out[0..n) at the ones to relay: an empty datagram (a closed
  // socket reads as one; WireGuard never sends one) and one longer than the
  // buffer are left out. Nothing when the read fails (WireGuard not
  // listening yet reads as refused: the pending error is taken).
  std::optional<size_t> Receive(const util::UniqueFd& socket, ice::Datagram* out);

  // Copies a datagram of at most kBufferSize bytes into the batch; true
  // when the batch is full.
  bool Add(const uint8_t* data, size_t len);
  // Writes the collected datagrams to socket, without waiting, and empties
  // the batch. A failed write loses that datagram; the ones after it are
  // still written.
  void Send(const util::UniqueFd& socket);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> b_;
};

}  // namespace kelm::proxy
