/*
 * Decides which allowed-IP entries a peer may keep. Refusal tests a network against fixed rules,
 * then against the protected list that the constructor, Protect and HostAllowedIPsFilter fill.
 * Filter runs each entry of a list through Refusal and rebuilds the list from what passes.
 * HostAllowedIPsFilter adds the host's interface networks and server addresses to the built-in
 * ranges.
 */
#include "client/internal/allowed_ips_filter.h"

#include "iface/allowed_ips.h"
#include "iface/host_networks.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::internal {
namespace {

// Only given fixed literals, which parse.
util::IPNet Net(std::string_view cidr) { return util::ParseCIDR(cidr)->net; }

}  // namespace

AllowedIPsFilter::AllowedIPsFilter() {
  for (const char* loopback : {"127.0.0.0/8", "::1/128"}) Protect(Net(loopback), "loopback");
  for (const char* link : {"169.254.0.0/16", "fe80::/10"}) Protect(Net(link), "link-local");
  for (const char* group : {"224.0.0.0/4", "ff00::/8"}) Protect(Net(group), "multicast");
}

void AllowedIPsFilter::Protect(const util::IPNet& net, std::string what) {
  protected_.emplace_back(net, std::move(what));
}

std::optional<std::string> AllowedIPsFilter::Refusal(const util::IPNet& net) const {
  if (net.prefix_len <= 1) return "a default route or half of one";
  const util::IPNet mesh = iface::MeshNetwork();
  if (net.Overlaps(mesh) && net.prefix_len != net.Bits()) {
    return util::Sprintf("of the mesh %s only single addresses", mesh.String());
  }
  for (const auto& [taken, what] : protected_) {
    if (net.Overlaps(taken)) return util::Sprintf("it overlaps %s (%s)", taken.String(), what);
  }
  return std::nullopt;
}

Result<std::string> AllowedIPsFilter::Filter(const std::string& peerKey,
                                             const std::string& allowedIps) const {
  std::string kept;
  bool any = false;
  for (const auto& entry : iface::SplitAllowedIPs(allowedIps)) {
    if (auto cidr = util::ParseCIDR(entry)) {
      if (auto why = Refusal(cidr->net)) {
        log::Warnf("left out allowed IP %s of peer %s: %s", entry, peerKey, *why);
        continue;
      }
    }
    // Entries are joined with commas exactly as they were split, so any spaces in them stay.
    if (any) kept += ",";
    kept += entry;
    any = true;
  }
  if (!any) return util::Errorf("no allowed IP of peer %s is left", peerKey);
  return kept;
}

Result<AllowedIPsFilter> HostAllowedIPsFilter(const std::string& tunnelName,
                                              const std::vector<std::string>& serverHosts) {
  AllowedIPsFilter filter;
  auto networks = iface::ConnectedNetworks();
  if (!networks) return networks.error();
  for (const auto& n : *networks) {
    // The tunnel's own network is not protected, so entries on it are judged by the other rules
    // alone.
    if (n.Interface == tunnelName) continue;
    filter.Protect(n.Network, "the network of interface " + n.Interface);
  }
  for (const auto& host : serverHosts) {
    auto addrs = util::LookupIPs(host);
    if (!addrs) {
      log::Debugf("server %s is not kept out of the allowed IPs: %v", host, addrs.error());
      continue;
    }
    for (const auto& ip : *addrs) {
      // Each server address is protected as a single host, /32 or /128.
      filter.Protect({ip, ip.Is4() ? 32 : 128}, "the address of server " + host);
    }
  }
  return filter;
}

}  // namespace kelm::internal
