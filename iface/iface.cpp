#include "iface/iface.h"

#include "iface/detail/adapter.h"
#include "iface/detail/firewall.h"
#include "iface/detail/guid.h"
#include "iface/detail/ip_helper.h"
#include "iface/ifname.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::iface {
namespace {

constexpr const char* kTunnelType = "KeLm Network";
// The adapter's one IPv4 DNS server, fixed at build time.
constexpr const char* kDNSServer = KELM_DNS_SERVER;

}  // namespace

NetInterface::~NetInterface() = default;

std::string WGAddress::String() const {
  return util::Sprintf("%s/%d", IP.String(), Network.prefix_len);
}

Result<WGAddress> parseAddress(const std::string& address) {
  auto cidr = util::ParseCIDR(address);
  if (!cidr) return cidr.error();
  return WGAddress{cidr->ip, cidr->net};
}

std::pair<std::shared_ptr<WGIface>, Error> NewWGIFace(const std::string& name,
                                                      const std::string& address, int mtu) {
  auto wg = std::make_shared<WGIface>();
  wg->Name = name;
  wg->MTU = mtu;
  auto parsed = parseAddress(address);
  if (!parsed) return {wg, parsed.error()};
  util::MutexLock lock(wg->addr_mu_);
  wg->Address = *parsed;
  return {wg, Error()};
}

Error WGIface::Create() {
  util::MutexLock lock(mu);
  // The name goes into the firewall rule, commands and the control
  // socket's path: nothing is done with one that is no interface name.
  if (!ValidInterfaceName(Name)) {
    return util::Errorf("invalid interface name %s", log::QuoteValue(Name));
  }
  // Deleted first and added again, so that exactly one rule exists.
  if (auto err = ReplaceFirewallRule(Name)) return err;

  std::string guid = NewGUID();
  auto created = CreateAdapter(Name, kTunnelType, guid);
  if (!created) {
    // No adapter, so no Close: the host's chains lose the rule now.
    RemoveFirewallAdmissions();
    return util::Errorf("error creating adapter: %w", created.error());
  }
  Adapter* adapter = created->get();
  // From here on Close closes the adapter, also when a later step fails.
  Interface = std::move(*created);

  auto luid = adapter->LUID();
  if (!luid) return luid.error();
  if (auto err = adapter->SetUp()) return err;
  log::Debugf("device guid:  %s", adapter->GUID());
  return assignAddr(*luid, GetAddress());
}

Error WGIface::assignAddr(uint64_t luid, const WGAddress& address) {
  log::Debugf("adding address %s to interface: %s", address.IP.String(), Name);
  auto prefix = util::ParseCIDR(address.String());
  if (!prefix) return prefix.error();
  auto dns = util::IPAddr::Parse(kDNSServer);
  if (!dns || !dns->Is4()) return util::Errorf("invalid DNS server address: %s", kDNSServer);
  // The DNS server before the address, as on every platform.
  if (auto err = SetDNS(luid, Name, *dns)) return err;
  return ReplaceAddresses(luid, *prefix);
}

Error WGIface::Close() {
  util::MutexLock lock(mu);
  if (!Interface) return util::Errorf("interface %s has no adapter", Name);
  // Our own table's rule stays (the next Create replaces it); none is left
  // in the host's chains.
  RemoveFirewallAdmissions();
  return Interface->Close();
}

Error WGIface::UpdateAddr(const std::string& address) {
  util::MutexLock lock(mu);
  auto* adapter = dynamic_cast<Adapter*>(Interface.get());
  if (!adapter) return util::Errorf("interface %s has no adapter", Name);
  auto luid = adapter->LUID();
  if (!luid) return luid.error();
  auto parsed = parseAddress(address);
  if (!parsed) return parsed.error();
  {
    util::MutexLock a(addr_mu_);
    Address = *parsed;
  }
  return assignAddr(*luid, *parsed);
}

std::string WGIface::GetName() const { return Name; }

WGAddress WGIface::GetAddress() const {
  util::MutexLock lock(addr_mu_);
  return Address;
}

bool WGIface::HasAdapter() const {
  util::MutexLock lock(mu);
  return Interface != nullptr;
}

}  // namespace kelm::iface
