// A mesh of real kelm members in network namespaces, for the end-to-end
// tests, the demo's checks and the benchmarks.
//
// Every part is a network namespace that the mesh makes and that goes with
// it (also when the test process dies):
//
//   server   198.51.100.1/24: kelm-devserver (HTTPS 7443 and 443, signal
//      |     10000) and coturn (STUN and TURN on 3478)
//   wan      the router between all of them: 198.51.100.254/24 towards the
//      |     server, one 203.0.113.0/24 /30 towards each LAN router and
//      |     each member on the public side
//   LAN router  (one per Lan) 10.N.0.1/24 on a bridge; what leaves through
//      |        its uplink is masqueraded by nftables
//   members  10.N.0.x on a LAN, or 203.0.113.x on the public side
//
// Nothing is routed to the host's own interfaces: the namespaces have no
// link to the host namespace at all.
//
// Each member runs kelm (init, up, service) in a mount namespace of its
// own with a private /var/run/wireguard, so every member keeps the
// default device name, and a hosts file of its own that names the
// devserver by the build's default server host (with a resolv.conf whose
// name server on its loopback refuses at once); it trusts the devserver's
// CA through SSL_CERT_FILE.
//
// Processes and who stops them: the devserver and coturn are children of
// the test process owned by the Mesh; each `kelm up` is a child owned by
// its Member (Stop with a signal, or killed when the Member goes); a
// service started through the init script belongs to the service manager
// and is stopped by the test. Every child is bound to the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "ice/testing/turn_server.h"
#include "tests/net/netns.h"
#include "tests/support/devserver.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/result.h"

namespace kelm::testmesh {

using namespace std::chrono_literals;

inline constexpr const char* kServerIp = "198.51.100.1";
inline constexpr const char* kSetupKey = "mesh-setup-key";
inline constexpr int kTurnPort = 3478;
// The device name that kelm gives a member that names none.
inline constexpr const char* kDefaultDevice = "ZevuZor";

struct MeshOptions {
  int sync_timeout_seconds = 30;
  // Names besides kServerIp that the devserver's certificate carries and
  // that the members' hosts files give kServerIp.
  std::vector<std::string> server_names = {};
  // Coturn and the STUN/TURN list of the devserver.
  bool turn = true;
  // The devserver's log goes nowhere (else to standard error).
  bool quiet_server = false;
};

// One WireGuard peer of a member's device, as `wg show` gives it.
struct WgPeer {
  std::string public_key;
  std::string endpoint;     // "(none)" when there is none
  std::string allowed_ips;  // as wg writes them: "100.100.0.2/32 10.7.0.0/24"
  int keepalive = 0;        // seconds; 0: off
};

class Mesh;
class Lan;

class Member {
 public:
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  const std::string& name() const { return name_; }
  const testnet::NetNs& ns() const { return *ns_; }
  const std::string& config_path() const { return config_; }
  // Its folder: the configuration, the log of kelm up, and its program
  // data folder (PROGRAMDATA), where a service it runs writes Kelm/client.log.
  const std::string& dir() const { return dir_->path(); }
  // Its address on its LAN or on the public side.
  const std::string& lan_ip() const { return lan_ip_; }

  // kelm with args in the member's namespaces and environment, to its end.
  testsupport::ProgramRun Kelm(const std::vector<std::string>& args) const;
  // The program that Kelm runs from now on (the build's kelm until then),
  // such as an installed one for the service commands.
  void UseKelm(std::string program) { kelm_ = std::move(program); }

  // `kelm init` with the mesh's setup key; with default_server, without
  // --server (the build's default host, which the hosts file names).
  Error Init(bool default_server = false);
  // From the configuration file that init wrote.
  std::string PublicKey() const;
  std::string TunnelIp() const;        // without the prefix length
  std::string PrivateKeyText() const;  // only to check that it leaks nowhere

  // Starts `kelm up --server <devserver> --log-level LEVEL` (debug unless
  // given) with its log going to log().
  Error Up(const std::string& log_level = "debug");
  // The same inside a control group: procs_file is the group's cgroup.procs
  // (testsupport::TaskLimit), which kelm joins before it starts.
  Error UpIn(const std::string& procs_file, const std::string& log_level = "debug");
  bool Running();
  // Sends sig to `kelm up` and waits at most within for its end: the exit
  // status, or an error when it did not end (then it is killed).
  Result<int> Stop(int sig, std::chrono::seconds within = 45s);
  // SIGKILL, as a crash.
  void Kill();
  // Standard error of every `kelm up` of this member so far, then the log
  // file of a service it ran.
  std::string Log() const;

  // Pings ip until an answer comes or the time is up.
  bool Ping(const std::string& ip, std::chrono::seconds within = 90s) const;
  bool Ping(const Member& other, std::chrono::seconds within = 90s) const {
    return Ping(other.TunnelIp(), within);
  }
  // The peers of its WireGuard device, read inside the namespaces of its
  // running kelm (the foreground one or the service).
  Result<std::vector<WgPeer>> WgShow() const;
  std::optional<WgPeer> WgPeerOf(const Member& other) const;
  // The ICE addresses, local and remote, that its log names for the last
  // connection to other ("connected to peer ... [laddr <-> raddr] [L <-> R]").
  std::optional<std::pair<std::string, std::string>> IcePair(const Member& other) const;
  // `ip -4 route` inside its namespace.
  std::string Routes() const;
  // A command inside its network namespace: its standard output, or an
  // error with what it wrote on standard error.
  Result<std::string> Exec(const std::vector<std::string>& argv) const;

  // Once kelm has ended: no process left in its namespace (so no
  // wireguard-go, and its private folder of sockets is gone), no device but
  // those the mesh gave it, no route through the tunnel device.
  Error CheckNothingLeft() const;

 private:
  friend class Mesh;
  Member() = default;
  std::vector<std::string> Command(const std::vector<std::string>& kelm_args) const;
  std::vector<std::string> Env() const;

  Mesh* mesh_ = nullptr;
  std::string name_;
  std::unique_ptr<testnet::NetNs> ns_;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::string config_;
  std::string etc_;  // its own files for /etc
  std::string log_;
  std::string lan_ip_;
  std::string kelm_;                                 // empty: the build's
  std::vector<std::string> links_ = {"lo", "eth0"};  // what the mesh gave it
  std::unique_ptr<cmd::ChildProcess> up_;
};

// A host on a LAN that the mesh does not make itself (a container that
// joins the LAN's bridge): its address with the prefix length, and its
// gateway.
struct LanHost {
  std::string address;
  std::string gateway;
};

class Lan {
 public:
  const std::string& name() const { return name_; }
  // The bridge in router() that the LAN's hosts join.
  static constexpr const char* kBridge = "br0";
  // The address that its NAT gives what leaves it.
  const std::string& public_ip() const { return public_ip_; }
  const testnet::NetNs& router() const { return *router_; }

 private:
  friend class Mesh;
  std::string name_;
  int index_ = 0;  // the LAN is 10.<index>.0.0/24
  int hosts_ = 0;
  std::string public_ip_;
  std::unique_ptr<testnet::NetNs> router_;
};

class Mesh {
 public:
  // The server side: namespaces, devserver, coturn.
  static Result<std::unique_ptr<Mesh>> Create(const MeshOptions& options = {});
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // A LAN behind a NAT router of its own.
  Result<Lan*> AddLan();
  // A member in a namespace of its own, on lan or (nullptr) on the public
  // side. Its name is used in its paths and messages only.
  Result<Member*> AddMember(const std::string& name, Lan* lan);
  // The next free address on lan, for a host that joins Lan::kBridge.
  LanHost AddLanHost(Lan& lan);
  // The names of the hosts file that members get: the devserver by name.
  const std::string& hosts_text() const { return hosts_text_; }
  // The wan router drops what goes between the two LANs, so that their
  // members reach each other only through the TURN relay.
  Error BlockBetween(const Lan& a, const Lan& b);

  // Ends coturn, as a server that goes away (its allocations go with
  // it), and starts it again on the same address, port and user.
  void StopTurn();
  Error StartTurn();

  testsupport::DevServer& server() { return *server_; }
  const testnet::NetNs& server_ns() const { return *server_ns_; }
  // One control command that must succeed.
  Error Control(const std::string& line);
  // Queues update op (add, del, mod) naming peers for target, or (nullptr)
  // for every member the update does not name.
  Error Push(const Member* target, const std::string& op, const std::vector<const Member*>& peers);
  // Networks behind a member (its allowed IPs besides its own address).
  Error SetRoutes(const Member& member, const std::vector<std::string>& networks);
  // The routing interface name of a member (it then turns on forwarding).
  Error SetIface(const Member& member, const std::string& name);
  // A network behind member: a namespace of its own with one host,
  // PREFIX.2/24, linked to member's device "inside0" (PREFIX.1/24, the
  // host's gateway). Gives the host's address.
  Result<std::string> AddNetworkBehind(Member& member, const std::string& prefix);

  // Waits until each of the members pings every other one, both ways;
  // the first pair that did not, as an error.
  Error WaitConnected(const std::vector<const Member*>& members, std::chrono::seconds within = 90s);

 private:
  Mesh() = default;
  // A /30 of 203.0.113.0/24 between the wan router and ns: the address on
  // ns's side, which gets its default route through the wan router.
  Result<std::string> LinkToWan(const testnet::NetNs& ns, const std::string& dev);

  MeshOptions options_;
  std::unique_ptr<testnet::NetNs> server_ns_;
  std::unique_ptr<testnet::NetNs> wan_;
  std::unique_ptr<testsupport::DevServer> server_;
  std::unique_ptr<ice::testing::TurnServer> turn_;
  std::vector<std::unique_ptr<Lan>> lans_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<testnet::NetNs>> behind_;
  std::string hosts_text_;
  int links_ = 0;
  bool blocking_ = false;
};

// Field helpers for tests: the address and port of an endpoint text.
std::string EndpointHost(const std::string& endpoint);

}  // namespace kelm::testmesh
