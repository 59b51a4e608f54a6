// UDP addresses to and from the system's socket addresses, for the Linux
// layers (the *_linux.cpp files) alone.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include "util/netaddr.h"

namespace kelm::util {

// The socket address, and its length, of addr.
socklen_t ToSockaddr(const UDPAddr& addr, sockaddr_storage* out);
// The UDP address of an IPv4 or IPv6 socket address; nothing for others.
std::optional<UDPAddr> FromSockaddr(const sockaddr* sa);

}  // namespace kelm::util
