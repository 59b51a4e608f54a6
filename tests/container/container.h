// A Debian machine with a real systemd, booted in a container for tests of
// what only a service manager shows: kelm's packages installed with apt,
// the service under systemd, reboots.
//
// The root comes from debian_root.sh (made once per machine, outside the
// checkout, and never changed by a container): each container boots an
// overlay of its own over it with `systemd-nspawn -b`, in a mount namespace
// that goes with nspawn, so nothing it writes outlives it. Its one network
// link (host0, from nspawn's --private-network and --network-bridge) joins a
// bridge in a network namespace of the test's own; systemd-networkd inside
// gives it its address at every boot. Nothing else reaches it.
//
// One container at a time on a machine: from making the root to the end of
// its clean-up it holds the machine lock kContainerLock, which
// debian_root.sh takes too.
//
// Processes and who ends them: systemd-nspawn is a child of the test
// process, owned by the Container, which powers the machine off when it
// goes (and kills every process of its cgroups, nspawn among them, when
// that does not end it in time), then removes nspawn's leftovers on the
// host: the cgroups of its own, in which it ran, and the empty folders and
// unheld lock files of /run/systemd/nspawn. A test process that dies takes
// nspawn with it but not the machine: the next container's boot ends what
// is left in cgroups of the kind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "tests/support/machine_lock.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/result.h"

namespace kelm::testnet {
class NetNs;
}

namespace kelm::testcontainer {

using namespace std::chrono_literals;

// The lock of every test that boots a container, and of making the root.
inline constexpr const char* kContainerLock = "kelm-container-test";

// A file in the container before its first boot: text, or a copy of a file
// of the test's (from).
struct ContainerFile {
  std::string path;
  std::string text = "";
  std::string from = "";
  unsigned mode = 0644;
};

struct ContainerOptions {
  // A root that debian_root.sh made complete.
  std::string root;
  // Where the container's end of its link lives, and the bridge there that
  // it joins.
  const testnet::NetNs* netns = nullptr;
  std::string bridge;
  // Its address on that bridge (with the prefix length), and its gateway.
  std::string address;
  std::string gateway;
  std::string hostname = "kelm-box";
  std::vector<ContainerFile> files = {};
};

class Container {
 public:
  // Takes the lock, boots, and waits until the boot has finished.
  static Result<std::unique_ptr<Container>> Boot(const ContainerOptions& options);
  // Powers it off if it still runs, and removes what nspawn left.
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // A command line for bash inside, as root with a login's plain
  // environment, in /root; to its end.
  testsupport::ProgramRun Sh(const std::string& command) const;
  // Places a file of the test's inside the running container.
  Error Put(const std::string& path, const std::string& from) const;

  // `systemctl reboot`, and the wait for the next boot to finish: the
  // container keeps what it wrote, as a machine keeps its disk.
  Error Reboot();
  // `systemctl poweroff`, and the wait for nspawn's end.
  Error PowerOff();

  // What the container wrote on its console so far.
  std::string Console() const;

 private:
  Container() = default;
  // Starts nspawn and waits for the end of the boot.
  Error Start();
  Error WaitBooted(std::chrono::seconds within);
  // The container's first process (its systemd).
  std::optional<pid_t> FindLeader() const;
  void RemoveLeftovers();

  std::optional<testsupport::MachineLock> lock_;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::string machine_;
  std::vector<std::string> cgroups_;
  const testnet::NetNs* netns_ = nullptr;
  std::vector<std::string> boot_args_;  // of unshare, which runs boot.sh
  std::unique_ptr<cmd::ChildProcess> nspawn_;
  pid_t leader_ = 0;
};

// The root that the tests boot (in /var/cache/kelm-test), made or topped
// up by debian_root.sh before they run.
std::string DebianRoot();
// Whether debian_root.sh has made it complete.
bool RootReady(const std::string& root);

}  // namespace kelm::testcontainer
