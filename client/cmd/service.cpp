// The service commands: install, control and run kelm as a background
// service.
#include "client/cmd/handlers.h"
#include "util/format.h"

namespace kelm::cmd {
namespace {

Error NotYet(const char* sub) {
  return util::Errorf("the service command %s is not part of this build yet", sub);
}

}  // namespace

Error serviceRunCmd(const Flags&) { return NotYet("run"); }
Error serviceStartCmd(const Flags&) { return NotYet("start"); }
Error serviceStopCmd(const Flags&) { return NotYet("stop"); }
Error serviceRestartCmd(const Flags&) { return NotYet("restart"); }
Error serviceStatusCmd(const Flags&) { return NotYet("status"); }
Error serviceInstallCmd(const Flags&) { return NotYet("install"); }
Error serviceUninstallCmd(const Flags&) { return NotYet("uninstall"); }

}  // namespace kelm::cmd
