// On Linux one sysctl turns forwarding on, in the calling thread's network
// namespace.
#include "client/internal/forwarding.h"

#include "cmd/exec.h"
#include "util/log.h"

namespace kelm::internal {

Error enableIPForwarding() {
  auto [result, err] = cmd::Exec({"sysctl", {"-w", "net.ipv4.ip_forward=1"}, "", false});
  if (err) {
    log::Errorf("failed configuring IPEnableRouter: %s", err);
    return err;
  }
  return {};
}

}  // namespace kelm::internal
