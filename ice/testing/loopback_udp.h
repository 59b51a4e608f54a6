// A UDP socket bound to a port of its own on 127.0.0.1, for tests and
// benchmarks that stand in for a WireGuard listen port.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace kelm::ice::testing {

struct LoopbackUdp {
  int fd = -1;
  uint16_t port = 0;

  LoopbackUdp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = To(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackUdp() { close(fd); }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  static sockaddr_in To(uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return a;
  }
  void Connect(uint16_t to) {
    sockaddr_in a = To(to);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void SendTo(uint16_t to, const std::string& text) {
    sockaddr_in a = To(to);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within the time, and the port it came from.
  std::optional<std::pair<std::string, uint16_t>> Receive(std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
  }
};

}  // namespace kelm::ice::testing
