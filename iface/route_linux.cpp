/*
 * Adds and deletes routes by running the ip command for an interface whose name passes
 * ValidInterfaceName. Any other name is dropped without a call, and the command's result is
 * ignored.
 */
#include "cmd/exec.h"
#include "iface/detail/route.h"
#include "iface/ifname.h"

namespace kelm::iface {

void AddRoute(const std::string& iface, const std::string& net, const std::string& gateway) {
  if (!ValidInterfaceName(iface)) return;
  // The gateway argument is passed as the route's preferred source address (src), not as a next
  // hop.
  cmd::Exec({"ip", {"route", "add", net, "dev", iface, "src", gateway}, "", false});
}

void DeleteRoute(const std::string& iface, const std::string& net) {
  if (!ValidInterfaceName(iface)) return;
  cmd::Exec({"ip", {"route", "del", net, "dev", iface}, "", false});
}

}  // namespace kelm::iface
