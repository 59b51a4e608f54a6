// Network namespaces for system tests.
//
// A NetNs is a fresh network namespace held by an open descriptor: it has
// no name, so parallel tests never clash, and it goes away with its last
// user (the descriptor, a thread or a process inside it), also when the
// test process dies. Everything inside it (veth ends, tun devices, routes,
// nftables tables) goes with it.
//
// Code runs inside a namespace on a thread of its own (Run): sockets,
// rtnetlink calls and child processes made there, and the threads that
// thread starts, belong to the namespace. Process-wide worker threads of
// libraries do not follow. Long-running children are started with Start,
// which ties them to the test process, so a crashed test leaves none
// behind.
//
// The control sockets of user-space WireGuard devices share one folder
// across namespaces: give devices names from UniqueName, or run a whole
// program with its own folder (WithPrivateWireguardDir).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/child_process.h"
#include "cmd/exec.h"
#include "tests/net/skip.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::testnet {

// Why system tests cannot run here (not root, no /dev/net/tun, no right to
// make network namespaces), or empty.
std::string SystemTestBlocker();

// Skips the current test with the reason when system tests cannot run
// (fails it where they are required: tests/net/skip.h).
#define KELM_REQUIRE_SYSTEM_TEST()                                              \
  do {                                                                          \
    if (std::string why = ::kelm::testnet::SystemTestBlocker(); !why.empty()) { \
      KELM_SKIP_TEST(why);                                                      \
    }                                                                           \
  } while (0)

// A name unique to this test process and tag, short enough for an
// interface name (at most 15 characters with a tag of up to 4).
std::string UniqueName(std::string_view tag);

class NetNs {
 public:
  // A fresh namespace with its loopback up.
  static Result<std::unique_ptr<NetNs>> Create();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Runs fn on a thread inside the namespace and waits for it.
  Error Run(const std::function<void()>& fn) const;

  // Runs a command inside the namespace to its end.
  std::pair<cmd::ExecResult, Error> Exec(const std::vector<std::string>& argv) const;

  // Starts a child inside the namespace, ended when its owner goes or when
  // the test process dies.
  Result<std::unique_ptr<cmd::ChildProcess>> Start(cmd::SpawnOptions options) const;

  // A path that names the namespace to commands run from this process, as
  // in `ip link set DEV netns PATH`.
  std::string Path() const;

  // The processes of the machine that live in this namespace (none once a
  // test has stopped everything it started there).
  std::vector<pid_t> Processes() const;

 private:
  explicit NetNs(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// Moves the calling thread into a fresh network namespace with its
// loopback up; threads that it starts later are in it too. Called on the
// main thread before any other thread runs, it moves the whole test
// program (libraries' worker threads included), and the namespace goes
// with the program.
Error EnterNewNetNs();

// A veth pair from a to b; each end gets its address (CIDR text; empty:
// none, as for a bridge port) and is brought up. Both ends go with their
// namespaces.
Error AddVethPair(const NetNs& a, const std::string& name_a, const std::string& addr_a,
                  const NetNs& b, const std::string& name_b, const std::string& addr_b);

// The command line that runs argv in a mount namespace of its own with a
// private, empty /var/run/wireguard, so that its WireGuard devices may
// have names that other tests use too; with etc_dir, each file there is
// also bound over the file of its name in /etc (a hosts file, a
// resolv.conf of its own). The program keeps the first process's id.
std::vector<std::string> WithPrivateWireguardDir(const std::vector<std::string>& argv,
                                                 const std::string& etc_dir = "");

// The processes whose parent is this process.
std::vector<pid_t> LiveChildren();

}  // namespace kelm::testnet
