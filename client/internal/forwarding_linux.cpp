// On Linux one sysctl switches forwarding, in the calling thread's network
// namespace (so does /proc/sys/net for the thread that reads it).
#include <fstream>
#include <string>

#include "client/internal/forwarding.h"
#include "cmd/exec.h"
#include "util/format.h"

namespace kelm::internal {
namespace {

constexpr const char* kSwitch = "/proc/sys/net/ipv4/ip_forward";

}  // namespace

Result<bool> ipForwardingEnabled() {
  std::ifstream in(kSwitch);
  std::string value;
  if (!(in >> value)) return util::Errorf("cannot read %s", kSwitch);
  return value != "0";
}

Error setIPForwarding(bool on) {
  auto [result, err] = cmd::Exec(
      {"sysctl", {"-w", on ? "net.ipv4.ip_forward=1" : "net.ipv4.ip_forward=0"}, "", false});
  return err;
}

}  // namespace kelm::internal
