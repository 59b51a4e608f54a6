// Addresses and link state through rtnetlink (libnl-route), DNS through
// systemd-resolved when it serves this machine.
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "cmd/exec.h"
#include "iface/detail/ip_helper.h"
#include "iface/detail/netlink_linux.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::iface {
namespace {

// Adapts a libnl free or put function to unique_ptr, so each socket, cache, address and link
// handle below is released exactly once when it leaves scope, early error returns included.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Sock = std::unique_ptr<nl_sock, Deleter<nl_sock, nl_socket_free>>;
using Cache = std::unique_ptr<nl_cache, Deleter<nl_cache, nl_cache_free>>;
using Addr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using Link = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using NlAddr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;

Error NetlinkError(std::string_view what, int err) {
  return util::Errorf("%s: %s", what, nl_geterror(err));
}

// Each public function opens its own NETLINK_ROUTE socket this way, and it closes when the Sock
// goes out of scope.
Result<Sock> Connect() {
  Sock sock(nl_socket_alloc());
  if (!sock) return NewError("netlink: out of memory");
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return NetlinkError("netlink", err);
  return sock;
}

// Two paths name the same file when device and inode both match; a failed stat of either makes the
// answer false.
bool SameFile(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// systemd-resolved keeps the DNS settings of the links of the machine's
// own network namespace; a device in another namespace is not its
// business.
bool ResolvedServesUs() {
  // Without the systemd-resolved varlink socket there is no resolved to talk to.
  if (::access("/run/systemd/resolve/io.systemd.Resolve", F_OK) != 0) return false;
  struct stat st {};
  // When init's namespace cannot be stat'd, for example with /proc not readable, the namespace
  // check is skipped and resolved is taken to serve us.
  if (::stat("/proc/1/ns/net", &st) != 0) return true;
  // The process and the calling thread are both checked, because a single thread can enter another
  // network namespace on its own.
  return SameFile("/proc/self/ns/net", "/proc/1/ns/net") &&
         SameFile("/proc/thread-self/ns/net", "/proc/1/ns/net");
}

Error Resolvectl(std::vector<std::string> args) {
  auto [result, err] = cmd::Exec({"resolvectl", args, "", false});
  if (err) return err;
  if (result.ExitCode != 0) {
    std::string line = "resolvectl";
    // An empty argument is shown as "" so that the message reads, for example, resolvectl domain
    // wt0 "" rather than ending in a blank.
    for (const auto& a : args) line += " " + (a.empty() ? std::string("\"\"") : a);
    return util::Errorf("%s: %s", line, result.Stderr);
  }
  return Error();
}

}  // namespace

Error SetLinkUp(int ifindex) {
  auto sock = Connect();
  if (!sock) return sock.error();
  rtnl_link* raw = nullptr;
  // The link is read from the kernel first because rtnl_link_change needs the current link to
  // compare the change against.
  if (int err = rtnl_link_get_kernel(sock->get(), ifindex, nullptr, &raw); err < 0) {
    return NetlinkError("netlink: read link", err);
  }
  Link link(raw);
  Link change(rtnl_link_alloc());
  if (!change) return NewError("netlink: out of memory");
  // Only IFF_UP is set on the change object; the other flags are left as the kernel has them.
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int err = rtnl_link_change(sock->get(), link.get(), change.get(), 0); err < 0) {
    return NetlinkError("netlink: set link up", err);
  }
  return Error();
}

// The luid is not used here, only the name. When resolved does not serve this namespace, the
// server is logged at debug level and success is returned, so the caller gets no error for DNS
// that was never set.
Error SetDNS(uint64_t /*luid*/, const std::string& name, const util::IPAddr& server) {
  if (!ResolvedServesUs()) {
    log::Debugf(
        "systemd-resolved does not serve this network namespace: DNS server %s not set on "
        "interface %s",
        server.String(), name);
    return Error();
  }
  return SetResolvedDNS(name, server);
}

Error SetResolvedDNS(const std::string& name, const util::IPAddr& server) {
  // Off before the server is set, so that the link is not a default route
  // for a moment either.
  if (auto err = Resolvectl({"default-route", name, "false"})) return err;
  if (auto err = Resolvectl({"dns", name, server.String()})) return err;
  // An empty domain argument clears the link's search domains.
  return Resolvectl({"domain", name, ""});
}

Error ReplaceAddresses(uint64_t luid, const util::CIDR& prefix) {
  // The luid is used as the Linux interface index as it stands.
  int ifindex = static_cast<int>(luid);
  auto sock = Connect();
  if (!sock) return sock.error();

  nl_cache* raw_cache = nullptr;
  if (int err = rtnl_addr_alloc_cache(sock->get(), &raw_cache); err < 0) {
    return NetlinkError("netlink: list addresses", err);
  }
  Cache cache(raw_cache);
  // Every address the cache lists for this interface is deleted before the new one is added. The
  // result of each delete is not checked, so the add below still runs.
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj; obj = nl_cache_get_next(obj)) {
    auto* addr = reinterpret_cast<rtnl_addr*>(obj);
    if (rtnl_addr_get_ifindex(addr) != ifindex) continue;
    rtnl_addr_delete(sock->get(), addr, 0);
  }

  bool v4 = prefix.ip.Is4();
  NlAddr local(v4 ? nl_addr_build(AF_INET, prefix.ip.bytes().data() + 12, 4)
                  : nl_addr_build(AF_INET6, prefix.ip.bytes().data(), 16));
  Addr addr(rtnl_addr_alloc());
  if (!local || !addr) return NewError("netlink: out of memory");
  // The prefix length goes on both the local nl_addr and the rtnl_addr.
  nl_addr_set_prefixlen(local.get(), prefix.net.prefix_len);
  rtnl_addr_set_ifindex(addr.get(), ifindex);
  if (int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) {
    return NetlinkError("netlink: add address", err);
  }
  rtnl_addr_set_prefixlen(addr.get(), prefix.net.prefix_len);
  if (int err = rtnl_addr_add(sock->get(), addr.get(), 0); err < 0) {
    return NetlinkError("netlink: add address", err);
  }
  return Error();
}

}  // namespace kelm::iface
