// The tunnel interface on real wireguard-go devices, each test in network
// namespaces of its own, checked with wg, ip and nft.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/child_process.h"
#include "iface/iface.h"
#include "iface/wgctrl.h"
#include "tests/net/netns.h"
#include "util/errno_text.h"

namespace kelm::iface {
namespace {

using std::chrono::seconds;

// Splits text at newlines; a trailing newline gives no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts matches that may overlap, since each search restarts one character past the previous
// match.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives an empty string when the file cannot be opened, which the crash test takes as a process
// gone from /proc.
std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The parse is dereferenced unchecked, so only literal addresses that parse are passed.
util::UDPAddr Endpoint(const char* ip, uint16_t port) { return {*util::IPAddr::Parse(ip), port}; }

class WGIfaceSystem : public ::testing::Test {
 protected:
  // Each test gets a network namespace and a device name of its own, so one test's devices, rules
  // and sockets never meet another's.
  void SetUp() override {
    KELM_REQUIRE_SYSTEM_TEST();
    if (!cmd::LookPath("wireguard-go")) {
      KELM_SKIP_TEST("system test skipped: wireguard-go is not installed (scripts/deps.sh)");
    }
    auto ns = testnet::NetNs::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    name_ = testnet::UniqueName("a");
  }

  void TearDown() override {
    // Nothing to check when SetUp skipped before making the namespace.
    if (!ns_) return;
    // Every device object of the test is gone by now: so must be its
    // wireguard-go, its tun device and its control socket.
    EXPECT_EQ(testnet::LiveChildren(), std::vector<pid_t>{});
    struct stat st {};
    // The socket file lives in the file system that every namespace shares, so a file left over by
    // this test is seen from here.
    EXPECT_NE(stat(("/var/run/wireguard/" + name_ + ".sock").c_str(), &st), 0);
    // Puts back the PATH that OnlyPath replaced, so later tests find the real programs.
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }

  // Runs fn inside the test's namespace.
  void In(const std::function<void()>& fn, const testnet::NetNs* ns = nullptr) {
    // ns defaults to the test's own namespace; the test fails when Run reports an error.
    ASSERT_FALSE((ns ? ns : ns_.get())->Run(fn));
  }

  // A command's standard output, run inside the namespace; it must succeed.
  std::string Run(const std::vector<std::string>& argv, const testnet::NetNs* ns = nullptr) {
    // The result is only checked with EXPECT, so the caller still gets whatever output there was.
    auto [res, err] = (ns ? ns : ns_.get())->Exec(argv);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(res.ExitCode, 0) << argv[0] << " " << argv[1] << ": " << res.Stderr;
    return res.Stdout;
  }

  // `wg show NAME what` as peer key -> value.
  std::map<std::string, std::string> WgShow(const std::string& what) {
    std::map<std::string, std::string> out;
    for (const auto& line : Lines(Run({"wg", "show", name_, what}))) {
      auto tab = line.find('\t');
      // A line without a tab maps the whole line to an empty value.
      out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return out;
  }

  // The routes through the device, less the one of its own address.
  std::string Routes() {
    std::string out;
    for (const auto& line : Lines(Run({"ip", "-4", "route", "show", "dev", name_}))) {
      // The kernel's route for the device's own address carries proto kernel; leaving it out
      // leaves exactly the routes that UpdatePeer added.
      if (line.find("proto kernel") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // A WGIface named name_ at address, created inside the namespace.
  std::shared_ptr<WGIface> Created(const std::string& address = "100.100.0.1/24") {
    // Assigned only after both assertions pass, so a failed creation returns null, which callers
    // check with ASSERT_TRUE.
    std::shared_ptr<WGIface> wg;
    In([&] {
      auto [made, err] = NewWGIFace(name_, address, 1280);
      ASSERT_FALSE(err) << err.Message();
      Error created = made->Create();
      ASSERT_FALSE(created) << created.Message();
      wg = made;
    });
    return wg;
  }

  // Configures the device with peer A at 100.100.0.7/32.
  void WithPeerA(WGIface& wg) {
    In([&] {
      // Configure removes every peer, so it must run before UpdatePeer.
      ASSERT_FALSE(wg.Configure(priv_, 51820));
      ASSERT_FALSE(wg.UpdatePeer("100.100.0.1/24", peerA_, "100.100.0.7/32", seconds(25),
                                 Endpoint("198.51.100.2", 51820), std::nullopt));
    });
  }

  // A second namespace joined to the test's by veth0 (198.51.100.1 here,
  // .2 there), and in each a device that has the other as its peer: this
  // one named name_ at 100.100.0.1 (port 51820), the other name_b at
  // 100.100.0.2 (port 51821).
  struct Pair {
    std::unique_ptr<testnet::NetNs> b;
    std::string name_b = testnet::UniqueName("b");
    std::shared_ptr<WGIface> a_dev, b_dev;
  };
  // before_create runs in both namespaces once they are joined.
  Pair MakePair(const std::function<void(const testnet::NetNs&)>& before_create = nullptr) {
    // Returns early with null devices when a step fails; callers assert both devices before using
    // them.
    Pair p;
    auto other = testnet::NetNs::Create();
    EXPECT_TRUE(other);
    if (!other) return p;
    p.b = std::move(*other);
    EXPECT_FALSE(
        testnet::AddVethPair(*ns_, "veth0", "198.51.100.1/24", *p.b, "veth0", "198.51.100.2/24"));
    if (before_create) {
      // The host firewall goes in before Create, so that Create's survey finds it.
      before_create(*ns_);
      before_create(*p.b);
    }
    // Each side is configured with the other's public key, and both share one pre-shared key.
    util::Key priv_a = util::GeneratePrivateKey(), priv_b = util::GeneratePrivateKey();
    util::Key psk = util::GeneratePrivateKey();
    // This device is created first and the other one in p.b next; this one is configured only once
    // both exist.
    p.a_dev = Created("100.100.0.1/24");
    In(
        [&] {
          auto [wg, err] = NewWGIFace(p.name_b, "100.100.0.2/24", 1280);
          ASSERT_FALSE(wg->Create());
          ASSERT_FALSE(wg->Configure(priv_b.String(), 51821));
          ASSERT_FALSE(wg->UpdatePeer("100.100.0.2/24", priv_a.PublicKey().String(),
                                      "100.100.0.1/32", seconds(25),
                                      Endpoint("198.51.100.1", 51820), psk));
          p.b_dev = wg;
        },
        p.b.get());
    // When either creation failed, a is left unconfigured and the caller's assertion reports the
    // failure.
    if (!p.a_dev || !p.b_dev) return p;
    In([&] {
      ASSERT_FALSE(p.a_dev->Configure(priv_a.String(), 51820));
      ASSERT_FALSE(p.a_dev->UpdatePeer("100.100.0.1/24", priv_b.PublicKey().String(),
                                       "100.100.0.2/32", seconds(25),
                                       Endpoint("198.51.100.2", 51821), psk));
    });
    return p;
  }

  // Whether one ping from ns reaches ip and comes back.
  bool Pings(const testnet::NetNs& ns, const std::string& ip) {
    // -w 20 gives the handshake up to 20 seconds before the one reply must come back.
    auto [ping, err] = ns.Exec({"ping", "-c", "1", "-w", "20", ip});
    return !err && ping.ExitCode == 0;
  }

  // Keeps PATH to dir alone for the rest of the test.
  void OnlyPath(const std::string& dir) {
    // Saved for TearDown, which puts it back.
    old_path_ = getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
  }

  std::string TempDir() {
    char tmpl[] = "/tmp/kelm-iface-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; the Remover deletes the directory when the fixture
    // goes.
    std::string dir = mkdtemp(tmpl);
    dirs_.push_back(std::make_unique<Remover>(dir));
    return dir;
  }

  struct Remover {
    explicit Remover(std::string d) : dir(std::move(d)) {}
    // remove_all with an error_code does not throw, so the destructor cannot throw either.
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
  };

  std::unique_ptr<testnet::NetNs> ns_;
  std::string name_;
  std::string old_path_;
  std::vector<std::unique_ptr<Remover>> dirs_;
  // Fresh keys for every test; the peers need only public keys.
  const std::string priv_ = util::GeneratePrivateKey().String();
  const std::string peerA_ = util::GeneratePrivateKey().PublicKey().String();
  const std::string peerB_ = util::GeneratePrivateKey().PublicKey().String();
};

TEST_F(WGIfaceSystem, CreateMakesRuleAddressAndLinkAndCloseTakesTheDeviceAway) {
  // The rule as nft list prints the one that Create makes for this test's device.
  const std::string rule =
      "iifname \"" + name_ + "\" ip saddr 100.100.0.0/16 accept comment \"ZevuZor\"";
  // Two engine runs, each with its own object and adapter.
  for (int run = 0; run < 2; ++run) {
    auto wg = Created("100.100.0.5/24");
    ASSERT_TRUE(wg);
    EXPECT_TRUE(wg->HasAdapter());

    // Exactly one address: the one given to Create.
    auto addrs = Lines(Run({"ip", "-o", "addr", "show", "dev", name_}));
    ASSERT_EQ(addrs.size(), 1u) << Run({"ip", "-o", "addr", "show", "dev", name_});
    EXPECT_NE(addrs[0].find("inet 100.100.0.5/24"), std::string::npos) << addrs[0];
    std::string link = Run({"ip", "-o", "link", "show", name_});
    EXPECT_NE(link.find(",UP,"), std::string::npos) << link;
    // The 1280 given to NewWGIFace must not show up on the link.
    EXPECT_EQ(link.find("mtu 1280"), std::string::npos) << "the MTU is recorded only: " << link;

    std::string table = Run({"nft", "list", "table", "inet", "kelm"});
    EXPECT_EQ(Count(table, rule), 1) << table;
    // Only one commented accept in the whole table, so the second run did not add a second rule.
    EXPECT_EQ(Count(table, "accept comment"), 1) << table;

    In([&] { EXPECT_FALSE(wg->Close()); });
    auto [gone, err] = ns_->Exec({"ip", "link", "show", name_});
    EXPECT_NE(gone.ExitCode, 0) << "the device outlived Close";
    // After the second run too, the replace in Create left exactly one rule.
    EXPECT_EQ(Count(Run({"nft", "list", "table", "inet", "kelm"}), rule), 1)
        << "the rule must outlive Close";
  }
}

TEST_F(WGIfaceSystem, PartlyCreatedAdapterIsHeldAndClosed) {
  In([&] {
    // An address that did not parse: the adapter is made and up, then
    // giving it its address fails.
    auto [wg, err] = NewWGIFace(name_, "100.100.0.5", 1280);
    ASSERT_TRUE(err);
    // Create still makes the adapter and brings it up, then fails when it assigns the unset
    // address.
    EXPECT_EQ(wg->Create().Message(), "invalid CIDR address: <nil>/0");
    // The adapter made before the failure is kept, so the Close below can take it away.
    EXPECT_TRUE(wg->HasAdapter());
    std::string link = Run({"ip", "-o", "link", "show", name_});
    EXPECT_NE(link.find(",UP,"), std::string::npos) << link;
    EXPECT_FALSE(wg->Close());
    EXPECT_NE(ns_->Exec({"ip", "link", "show", name_}).first.ExitCode, 0);
  });
}

TEST_F(WGIfaceSystem, UpdateAddrReplacesEveryAddress) {
  auto wg = Created("100.100.0.5/24");
  ASSERT_TRUE(wg);
  // Three more addresses, IPv4, IPv6 unique-local and IPv6 link-local, all of which UpdateAddr
  // must remove.
  Run({"ip", "addr", "add", "10.9.9.9/8", "dev", name_});
  Run({"ip", "-6", "addr", "add", "fd11::1/64", "dev", name_});
  Run({"ip", "-6", "addr", "add", "fe80::5/64", "dev", name_});
  ASSERT_EQ(Lines(Run({"ip", "-o", "addr", "show", "dev", name_})).size(), 4u);

  In([&] {
    EXPECT_FALSE(wg->UpdateAddr("100.100.0.9/16"));
    // A text that fails to parse leaves the address of the first call, as the check below shows.
    EXPECT_EQ(wg->UpdateAddr("100.100.0.10").Message(), "invalid CIDR address: 100.100.0.10");
  });
  EXPECT_EQ(wg->GetAddress().String(), "100.100.0.9/16");
  auto addrs = Lines(Run({"ip", "-o", "addr", "show", "dev", name_}));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_NE(addrs[0].find("inet 100.100.0.9/16"), std::string::npos) << addrs[0];
}

TEST_F(WGIfaceSystem, PeersWithAllowedIPsKeepAlivePresharedKeyAndRoutes) {
  auto wg = Created();
  ASSERT_TRUE(wg);
  const util::Key psk = util::GeneratePrivateKey();
  In([&] {
    ASSERT_FALSE(wg->Configure(priv_, 51820));
    auto port = wg->GetListenPort();
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, 51820);
    // Peer A gets a mesh address, a LAN network and a pre-shared key; peer B gets only a mesh
    // address and no key.
    ASSERT_FALSE(wg->UpdatePeer("100.100.0.1/24", peerA_, "100.100.0.7/32,192.168.10.0/24",
                                seconds(25), Endpoint("198.51.100.2", 51820), psk));
    ASSERT_FALSE(wg->UpdatePeer("100.100.0.1/24", peerB_, "100.100.0.8/32", seconds(25),
                                Endpoint("198.51.100.3", 51821), std::nullopt));
  });
  EXPECT_EQ(Run({"wg", "show", name_, "listen-port"}), "51820");
  EXPECT_EQ(Run({"wg", "show", name_, "public-key"}), util::ParseKey(priv_)->PublicKey().String());
  EXPECT_EQ(WgShow("allowed-ips")[peerA_], "100.100.0.7/32 192.168.10.0/24");
  EXPECT_EQ(WgShow("allowed-ips")[peerB_], "100.100.0.8/32");
  EXPECT_EQ(WgShow("persistent-keepalive")[peerA_], "25");
  EXPECT_EQ(WgShow("endpoints")[peerA_], "198.51.100.2:51820");
  auto psks = WgShow("preshared-keys");
  // Compared with == so that a failure does not print the key.
  EXPECT_TRUE(psks[peerA_] == psk.String()) << "peer A lacks its pre-shared key";
  EXPECT_EQ(psks[peerB_], "(none)");

  // A route for the network behind the peer, none for mesh addresses.
  std::string routes = Routes();
  EXPECT_NE(routes.find("192.168.10.0/24 scope link src 100.100.0.1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("100.100.0.7"), std::string::npos) << routes;

  // A second update replaces the allowed IPs; the earlier routes stay.
  In([&] {
    ASSERT_FALSE(wg->UpdatePeer("100.100.0.1/24", peerA_, "100.100.0.7/32,10.20.0.0/16",
                                seconds(25), Endpoint("198.51.100.2", 51820), psk));
  });
  EXPECT_EQ(WgShow("allowed-ips")[peerA_], "100.100.0.7/32 10.20.0.0/16");
  routes = Routes();
  EXPECT_NE(routes.find("10.20.0.0/16"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.168.10.0/24"), std::string::npos) << routes;

  // Names every network the peer has had, so each route that UpdatePeer added is deleted.
  In([&] { ASSERT_FALSE(wg->RemovePeer(peerA_, "100.100.0.7/32,192.168.10.0/24,10.20.0.0/16")); });
  EXPECT_EQ(WgShow("allowed-ips").count(peerA_), 0u);
  EXPECT_EQ(Routes(), "") << "RemovePeer left routes";

  // Configure drops every peer.
  In([&] { ASSERT_FALSE(wg->Configure(priv_, 51822)); });
  // Configure removed every peer, so wg show lists none.
  EXPECT_EQ(Run({"wg", "show", name_, "peers"}), "");
  EXPECT_EQ(Run({"wg", "show", name_, "listen-port"}), "51822");
  In([&] { EXPECT_FALSE(wg->Close()); });
}

TEST_F(WGIfaceSystem, RouteCommandsGetTheEntriesAsWrittenAndNeverAnOption) {
  // A stand-in for ip that records its arguments, one line per call.
  std::string dir = TempDir();
  auto ip = cmd::LookPath("ip");
  ASSERT_TRUE(ip);
  std::string log = dir + "/ip.log";
  // The script logs each argument followed by |, then a newline, and execs the real ip so that
  // routes still change.
  std::ofstream(dir + "/ip") << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << log << "\necho >> " << log
                             << "\nexec " << *ip << " \"$@\"\n";
  chmod((dir + "/ip").c_str(), 0755);
  auto wg = Created();
  ASSERT_TRUE(wg);
  // Put in front of PATH only after Created, so the calls that Create makes are not in the log.
  OnlyPath(dir + ":" + getenv("PATH"));

  In([&] {
    ASSERT_FALSE(wg->Configure(priv_, 51820));
    ASSERT_FALSE(wg->UpdatePeer("100.100.0.1/24", peerA_,
                                "100.100.0.7/32,192.168.10.5/24,192.168.20.0/24", seconds(25),
                                Endpoint("198.51.100.2", 51820), std::nullopt));
    ASSERT_FALSE(wg->RemovePeer(peerA_, "-f,100.100.0.7/32,--help,192.168.20.0/24"));
  });
  std::string calls = ReadFile(log);
  EXPECT_EQ(calls, "route|add|192.168.10.5/24|dev|" + name_ + "|src|100.100.0.1|\n" +
                       "route|add|192.168.20.0/24|dev|" + name_ + "|src|100.100.0.1|\n" +
                       "route|del|192.168.20.0/24|dev|" + name_ + "|\n");
  // The device holds the network of an entry, host bits cleared.
  EXPECT_EQ(WgShow("allowed-ips").count(peerA_), 0u);
}

TEST_F(WGIfaceSystem, BadInputLeavesTheDeviceUnchanged) {
  auto wg = Created();
  ASSERT_TRUE(wg);
  WithPeerA(*wg);
  In([&] {
    auto update = [&](const std::string& key, const std::string& ips) {
      return wg->UpdatePeer("100.100.0.1/24", key, ips, seconds(25), Endpoint("198.51.100.9", 9),
                            std::nullopt);
    };
    EXPECT_EQ(update(peerA_, "100.100.0.7/32, 10.0.0.0/8").Message(),
              "invalid CIDR address:  10.0.0.0/8");
    // An empty list is an error too, not a peer without allowed IPs.
    EXPECT_EQ(update(peerA_, "").Message(), "invalid CIDR address: ");
    // A key that does not parse: the route is added, the device untouched.
    EXPECT_EQ(update("AAAA", "10.30.0.0/16").Message(), "incorrect key size: 3");
    EXPECT_EQ(wg->RemovePeer("AAAA", "10.30.0.0/16").Message(), "incorrect key size: 3");
  });
  // Peer A keeps exactly its first allowed IP and endpoint: none of the refused calls reached the
  // device.
  auto ips = WgShow("allowed-ips");
  EXPECT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[peerA_], "100.100.0.7/32");
  EXPECT_EQ(WgShow("endpoints")[peerA_], "198.51.100.2:51820");
  EXPECT_NE(Routes().find("10.30.0.0/16"), std::string::npos) << "the route was not added";
}

TEST_F(WGIfaceSystem, AllowedIPsOneAtATime) {
  auto wg = Created();
  ASSERT_TRUE(wg);
  WithPeerA(*wg);
  In([&] {
    ASSERT_FALSE(wg->AddAllowedIP(peerA_, "10.0.0.5/24"));
    // Update only: a peer that the device lacks is not made.
    ASSERT_FALSE(wg->AddAllowedIP(peerB_, "10.1.0.0/16"));
  });
  EXPECT_EQ(WgShow("allowed-ips")[peerA_], "100.100.0.7/32 10.0.0.0/24");
  EXPECT_EQ(WgShow("allowed-ips").count(peerB_), 0u);
  EXPECT_EQ(Routes(), "") << "AddAllowedIP adds no route";

  In([&] {
    // Removing an entry the peer does not have succeeds and changes nothing.
    ASSERT_FALSE(wg->RemoveAllowedIP(peerA_, "10.99.0.0/16"));  // not in the list
    ASSERT_FALSE(wg->RemoveAllowedIP(peerA_, "10.0.0.5/24"));
    // Removing from a peer the device lacks fails, while adding to one quietly does nothing.
    EXPECT_EQ(wg->RemoveAllowedIP(peerB_, "10.0.0.0/24").Message(), "peer not found");
  });
  EXPECT_EQ(WgShow("allowed-ips")[peerA_], "100.100.0.7/32");
  EXPECT_EQ(WgShow("allowed-ips").count(peerB_), 0u);
}

TEST_F(WGIfaceSystem, DeviceRefusalComesBackWrapped) {
  auto wg = Created();
  ASSERT_TRUE(wg);
  In([&] {
    // The listen port is taken inside the namespace.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(51830);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The device's own refusal is quoted inside an error that also names the interface and the
    // port.
    EXPECT_EQ(wg->Configure(priv_, 51830).Message(),
              "received error \"device " + name_ +
                  ": address already in use (errno=-98)\" while configuring interface " + name_ +
                  " with port 51830");
    close(fd);
  });
}

TEST_F(WGIfaceSystem, KilledDeviceDoesNotExistAndCloseStillCleansUp) {
  auto wg = Created();
  ASSERT_TRUE(wg);
  auto children = testnet::LiveChildren();
  // One child: this device's wireguard-go.
  ASSERT_EQ(children.size(), 1u);
  kill(children[0], SIGKILL);
  // Wait until the kernel has closed the dead device's socket: the file
  // stays, and nobody answers on it any more.
  std::string path = "/var/run/wireguard/" + name_ + ".sock";
  bool refused = false;
  // Up to 500 tries 10 ms apart, about five seconds.
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating NUL too.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // ECONNREFUSED means the file is there but nothing listens; a connection, or any other
    // failure, keeps the loop waiting.
    refused =
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(fd);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(refused) << "the killed device's socket still answers or is gone";
  In([&] {
    // A socket that nobody answers on is reported as a device that does not exist.
    EXPECT_EQ(wg->Configure(priv_, 51820).Message(),
              "received error \"device does not exist\" while configuring interface " + name_ +
                  " with port 51820");
    auto port = wg->GetListenPort();
    ASSERT_FALSE(port.ok());
    EXPECT_TRUE(port.error().Is(ErrDeviceNotExist));
    EXPECT_TRUE(wg->RemoveAllowedIP(peerA_, "10.0.0.0/8").Is(ErrDeviceNotExist));
    // Close still succeeds on the dead device, and TearDown then checks that nothing is left.
    EXPECT_FALSE(wg->Close());
  });
}

TEST_F(WGIfaceSystem, NameTakenFailsCreateAndLeavesTheFirstDevice) {
  auto first = Created();
  ASSERT_TRUE(first);
  In([&] {
    // The same name as the first device, in the same namespace.
    auto [second, err] = NewWGIFace(name_, "100.100.0.2/24", 1280);
    Error created = second->Create();
    ASSERT_TRUE(created);
    // rfind at position 0 checks only that the message begins with this text; more may follow.
    EXPECT_EQ(created.Message().rfind("error creating adapter: wireguard-go " + name_ +
                                          " ended during start (exit status 1)",
                                      0),
              0u)
        << created.Message();
    // The failed Create left no adapter, so second needs no Close.
    EXPECT_FALSE(second->HasAdapter());
    // The first device still takes a configuration.
    EXPECT_FALSE(first->Configure(priv_, 51820)) << "the first device was disturbed";
  });
  EXPECT_EQ(Run({"wg", "show", name_, "listen-port"}), "51820");
}

TEST_F(WGIfaceSystem, MissingProgramsFailCreateWithTheirStartError) {
  // empty holds nothing and with_nft only a link to nft, so that Create fails first at its first
  // program and then at its second.
  std::string empty = TempDir();
  std::string with_nft = TempDir();
  auto nft = cmd::LookPath("nft");
  ASSERT_TRUE(nft);
  ASSERT_EQ(symlink(nft->c_str(), (with_nft + "/nft").c_str()), 0);
  OnlyPath(empty);
  In([&] {
    auto [wg, err] = NewWGIFace(name_, "100.100.0.1/24", 1280);
    // Without nft, ReplaceFirewallRule fails before any adapter exists.
    EXPECT_EQ(wg->Create().Message(), "exec: \"nft\": executable file not found in $PATH");
    EXPECT_FALSE(wg->HasAdapter());
  });
  // Set directly, because OnlyPath already saved the PATH that TearDown puts back.
  setenv("PATH", with_nft.c_str(), 1);
  In([&] {
    auto [wg, err] = NewWGIFace(name_, "100.100.0.1/24", 1280);
    Error created = wg->Create();
    EXPECT_EQ(created.Message(),
              "error creating adapter: exec: \"wireguard-go\": executable file not found in $PATH");
    // The start error is wrapped with %w, so Unwrap gives it back.
    EXPECT_TRUE(created.Unwrap()) << "the cause is kept";
    EXPECT_FALSE(wg->HasAdapter());
  });
}

TEST_F(WGIfaceSystem, TwoAdaptersInTwoNamespacesPing) {
  Pair p = MakePair();
  ASSERT_TRUE(p.a_dev && p.b_dev);
  EXPECT_TRUE(Pings(*ns_, "100.100.0.2"));
  p.b_dev.reset();  // the object going closes its adapter
  struct stat st {};
  // The socket file being gone shows that the device closed together with its object.
  EXPECT_NE(stat(("/var/run/wireguard/" + p.name_b + ".sock").c_str(), &st), 0);
}

// Whether a datagram from src (an address in from) reaches dst:port in to.
bool DatagramArrives(const testnet::NetNs& from, const std::string& src, const testnet::NetNs& to,
                     const std::string& dst, uint16_t port) {
  // Builds an IPv4 sockaddr for ip and p; the result of inet_pton is not checked, so callers pass
  // literal addresses.
  auto address = [](const std::string& ip, uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  };
  int in = -1;
  // Bound in to's namespace before anything is sent, so the datagram has a socket to arrive at;
  // the socket stays in that namespace after Run returns.
  EXPECT_FALSE(to.Run([&] {
    in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = address("0.0.0.0", port);
    EXPECT_EQ(bind(in, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }));
  EXPECT_FALSE(from.Run([&] {
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self = address(src, 0), there = address(dst, port);
    // Binding to src needs the address on an interface in from, which the caller adds first.
    EXPECT_EQ(bind(out, reinterpret_cast<sockaddr*>(&self), sizeof self), 0)
        << util::ErrnoText(errno);
    EXPECT_EQ(sendto(out, "x", 1, 0, reinterpret_cast<sockaddr*>(&there), sizeof there), 1);
    close(out);
  }));
  pollfd p{in, POLLIN, 0};
  // Gives the datagram 1.5 seconds to arrive; a poll that times out counts as dropped.
  bool arrived = poll(&p, 1, 1500) == 1;
  close(in);
  return arrived;
}

// Host firewalls as users set them up: inbound traffic dropped but for
// answers to their own and the WireGuard port. One member behind nftables
// (an input chain with a drop policy), the other behind iptables.
class BehindFirewalls : public WGIfaceSystem {
 protected:
  // iptables names the flavour used in namespace b; the test is skipped when that command is
  // missing.
  void ReachEachOther(const std::string& iptables) {
    if (!cmd::LookPath(iptables)) KELM_SKIP_TEST(iptables + " is not installed (scripts/deps.sh)");
    const testnet::NetNs* a = ns_.get();
    auto rules_a = [&] { return Run({"nft", "list", "chain", "inet", "filter", "input"}, a); };
    auto rules_b = [&](const testnet::NetNs& b) {
      return Run({iptables, "-w", "-S", "INPUT"}, &b);
    };
    Pair p = MakePair([&](const testnet::NetNs& ns) {
      // a gets the nftables firewall, b the iptables one.
      if (&ns == a) {
        // Nothing spoofing the mesh range from the LAN may pass for lack
        // of a return path.
        Run({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.veth0.rp_filter=0"},
            a);
        // Drops all inbound traffic except answers and WireGuard's port 51820, so packets arriving
        // from the tunnel need the rule that Admit inserts.
        Run({"nft",
             "add table inet filter; add chain inet filter input { type filter hook input "
             "priority 0; policy drop; }; add rule inet filter input ct state "
             "established,related accept; add rule inet filter input udp dport 51820 accept"},
            a);
        // What a killed kelm left behind.
        Run({"nft",
             "insert rule inet filter input iifname \"old0\" ip saddr 100.100.0.0/16 "
             "accept comment \"ZevuZor\""},
            a);
      } else {
        // The same firewall on b through iptables, with port 51821 and the old copy inserted at
        // the top.
        for (const auto& rule : std::vector<std::vector<std::string>>{
                 {"-P", "INPUT", "DROP"},
                 {"-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
                  "ACCEPT"},
                 {"-A", "INPUT", "-p", "udp", "--dport", "51821", "-j", "ACCEPT"},
                 {"-I", "INPUT", "-i", "old0", "-s", "100.100.0.0/16", "-m", "comment", "--comment",
                  "ZevuZor", "-j", "ACCEPT"}}) {
          std::vector<std::string> argv = {iptables, "-w"};
          argv.insert(argv.end(), rule.begin(), rule.end());
          Run(argv, &ns);
        }
      }
    });
    ASSERT_TRUE(p.a_dev && p.b_dev);
    const testnet::NetNs& b = *p.b;

    // One rule each, for the device of now.
    std::string in_a = rules_a(), in_b = rules_b(b);
    EXPECT_EQ(Count(in_a, "ZevuZor"), 1) << in_a;
    EXPECT_EQ(Count(in_a, "iifname \"" + name_ + "\" ip saddr 100.100.0.0/16 accept"), 1) << in_a;
    EXPECT_EQ(Count(in_b, "ZevuZor"), 1) << in_b;
    // iptables -S lists -s before -i, although Admit passes -i first.
    EXPECT_EQ(
        Count(in_b, "-s 100.100.0.0/16 -i " + p.name_b + " -m comment --comment ZevuZor -j ACCEPT"),
        1)
        << in_b;

    EXPECT_TRUE(Pings(*a, "100.100.0.2")) << "behind nftables to behind " << iptables;
    EXPECT_TRUE(Pings(b, "100.100.0.1")) << "behind " << iptables << " to behind nftables";
    // A LAN address of the mesh range is not the mesh.
    Run({"ip", "addr", "add", "100.100.0.9/32", "dev", "veth0"}, &b);
    // Sent from the LAN side with a mesh source address to a's LAN address; every copy of the rule
    // names the tunnel interface, so this traffic on veth0 is still dropped.
    EXPECT_FALSE(DatagramArrives(b, "100.100.0.9", *a, "198.51.100.1", 9999));

    // Each Close runs in its own device's namespace, since the firewall commands act in the
    // calling thread's namespace.
    In([&] { EXPECT_FALSE(p.a_dev->Close()); });
    In([&] { EXPECT_FALSE(p.b_dev->Close()); }, &b);
    // Close has removed the copies from the host's chains on both sides.
    EXPECT_EQ(Count(rules_a(), "ZevuZor"), 0) << rules_a();
    EXPECT_EQ(Count(rules_b(b), "ZevuZor"), 0) << rules_b(b);
    EXPECT_EQ(Count(Run({"nft", "list", "table", "inet", "kelm"}, a), "ZevuZor"), 1)
        << "our own table's rule outlives Close";
  }
};

TEST_F(BehindFirewalls, NftablesAndIptablesNft) { ReachEachOther("iptables-nft"); }
TEST_F(BehindFirewalls, NftablesAndIptablesLegacy) { ReachEachOther("iptables-legacy"); }

TEST_F(WGIfaceSystem, CrashOfTheOwnerLeavesNoDevice) {
  // The owner made its device from a thread that ended at once, and then
  // dies without closing it.
  cmd::SpawnOptions helper;
  // A separate program that creates the device named name_ and prints "ready" followed by the
  // device's pid.
  helper.name = KELM_CRASH_HELPER;
  helper.args = {name_};
  helper.stderr_mode = cmd::StdStream::kInherit;
  helper.kill_with_process = true;
  auto child = cmd::ChildProcess::Start(helper);
  ASSERT_TRUE(child) << child.error().Message();
  std::string line;
  char c;
  // Reads one byte at a time up to the newline, so nothing past that line is consumed.
  while (line.find('\n') == std::string::npos && read((*child)->stdout_fd().get(), &c, 1) == 1)
    line += c;
  int device_pid = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "ready %d", &device_pid), 1) << "helper said: " << line;
  std::string sock = "/var/run/wireguard/" + name_ + ".sock";
  struct stat st {};
  // The device is still alive after the thread that made it ended.
  ASSERT_EQ(stat(sock.c_str(), &st), 0) << "the device died with the thread that made it";

  (*child)->Signal(SIGKILL);
  (*child)->Wait();
  auto gone = [&] {
    std::string text = ReadFile("/proc/" + std::to_string(device_pid) + "/stat");
    // Gone means no /proc entry or a zombie (state Z), and no socket file either.
    return (text.empty() || text.find(") Z ") != std::string::npos) && stat(sock.c_str(), &st) != 0;
  };
  // Up to 1000 checks 10 ms apart, about ten seconds.
  for (int i = 0; i < 1000 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << "wireguard-go " << device_pid << " outlived its owner";
}

}  // namespace
}  // namespace kelm::iface
