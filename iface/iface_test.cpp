// The tunnel interface object without a device: addresses, and what every
// operation answers for a name that no device has.
#include "iface/iface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "iface/allowed_ips.h"
#include "iface/detail/guid.h"
#include "iface/detail/ip_helper.h"
#include "iface/ifname.h"
#include "iface/wgctrl.h"
#include "util/log.h"

namespace kelm::iface {
namespace {

TEST(NewWGIFace, KeepsTheAddressAsWritten) {
  auto [wg, err] = NewWGIFace("wt0", "100.100.0.5/24", 1280);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(wg->GetName(), "wt0");
  EXPECT_EQ(wg->MTU, 1280);
  EXPECT_EQ(wg->GetAddress().IP.String(), "100.100.0.5");
  EXPECT_EQ(wg->GetAddress().Network.String(), "100.100.0.0/24");
  EXPECT_EQ(wg->GetAddress().String(), "100.100.0.5/24");
  EXPECT_FALSE(wg->HasAdapter());

  auto [v6, err6] = NewWGIFace("wt0", "fd00::5/64", 1280);
  ASSERT_FALSE(err6);
  EXPECT_EQ(v6->GetAddress().String(), "fd00::5/64");
  EXPECT_EQ(v6->GetAddress().Network.String(), "fd00::/64");
}

// Each input fails the CIDR parse: a missing prefix, a prefix of 33 (longer than IPv4's 32 bits),
// an empty string, and a space before the slash. The object still comes back non-null with its
// name and MTU, and with an empty IP.
TEST(NewWGIFace, BadAddressStillGivesTheObject) {
  for (const char* bad : {"100.100.0.5", "100.100.0.5/33", "", "100.100.0.5 /24"}) {
    auto [wg, err] = NewWGIFace("wt0", bad, 1280);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), std::string("invalid CIDR address: ") + bad);
    ASSERT_TRUE(wg);
    EXPECT_EQ(wg->Name, "wt0");
    EXPECT_EQ(wg->MTU, 1280);
    EXPECT_TRUE(wg->GetAddress().IP.empty());
  }
}

// A name that no device on this machine has.
std::string NoDevice() { return "kx" + std::to_string(getpid()) + "nd"; }

// A fixed base64 peer key that parses, so the operations below get past key parsing and fail at
// the device lookup.
const char* kPeer = "Ag8rGTx7BhmQmbDvJrLrTkbcn79AuGCNBm5Lg7wmoXc=";

// Each wrapped message names the operation and the interface. The peer operations add their
// settings. The private key never appears; only the port does.
TEST(WGIfaceWithoutDevice, EveryOperationWrapsTheDoesNotExistError) {
  std::string name = NoDevice();
  auto [wg, err] = NewWGIFace(name, "100.100.0.1/24", 1280);
  ASSERT_FALSE(err);
  std::string priv = util::GeneratePrivateKey().String();
  util::UDPAddr ep{util::IPAddr::V4(198, 51, 100, 2), 51820};

  EXPECT_EQ(wg->Configure(priv, 51820).Message(),
            "received error \"device does not exist\" while configuring interface " + name +
                " with port 51820");
  // The settings part lists the allowed IPs and the endpoint. The keepalive and the key are not in
  // it.
  EXPECT_EQ(wg->UpdatePeer("100.100.0.1/24", kPeer, "100.100.0.7/32", std::chrono::seconds(25), ep,
                           std::nullopt)
                .Message(),
            "received error \"device does not exist\" while updating peer on interface " + name +
                " with settings: allowed ips 100.100.0.7/32, endpoint 198.51.100.2:51820");
  EXPECT_EQ(wg->RemovePeer(kPeer, "100.100.0.7/32").Message(),
            std::string("received error \"device does not exist\" while removing peer ") + kPeer +
                " from interface " + name);
  EXPECT_EQ(wg->AddAllowedIP(kPeer, "10.0.0.0/8").Message(),
            "received error \"device does not exist\" while adding allowed Ip to peer on "
            "interface " +
                name + " with settings: allowed ips 10.0.0.0/8");
  // The peer lookup's error comes back unchanged.
  EXPECT_TRUE(wg->RemoveAllowedIP(kPeer, "10.0.0.0/8").Is(ErrDeviceNotExist));
  // GetListenPort returns a result type, so the error is checked with Is on error() instead of
  // through a message.
  auto port = wg->GetListenPort();
  ASSERT_FALSE(port.ok());
  EXPECT_TRUE(port.error().Is(ErrDeviceNotExist));
}

// These inputs fail while they are parsed, before any device lookup, so the parser's own message
// is returned without the "received error" wrapper.
TEST(WGIfaceWithoutDevice, ParseErrorsComeBackUnchanged) {
  auto made = NewWGIFace(NoDevice(), "100.100.0.1/24", 1280);
  auto& wg = made.first;
  util::UDPAddr ep{util::IPAddr::V4(198, 51, 100, 2), 51820};
  auto update = [&](const std::string& key, const std::string& ips) {
    return wg->UpdatePeer("100.100.0.1/24", key, ips, std::chrono::seconds(25), ep, std::nullopt)
        .Message();
  };
  EXPECT_EQ(update(kPeer, "100.100.0.7/32, 100.100.0.8/32"),
            "invalid CIDR address:  100.100.0.8/32");
  // An empty list yields one empty entry, which fails the parse, rather than an empty set of
  // allowed IPs.
  EXPECT_EQ(update(kPeer, ""), "invalid CIDR address: ");
  EXPECT_EQ(update(kPeer, "100.100.0.7"), "invalid CIDR address: 100.100.0.7");
  // The base64 decoder reports its offset: in "not-a-key", index 3 is the '-', which is not a
  // base64 character.
  EXPECT_EQ(update("not-a-key", "100.100.0.7/32"),
            "failed to parse base64-encoded key: illegal base64 data at input byte 3");
  // Four base64 characters decode to 3 bytes, so "AAAA" gets past decoding and fails the key-size
  // check.
  EXPECT_EQ(wg->Configure("AAAA", 1).Message(), "incorrect key size: 3");
  EXPECT_EQ(wg->RemovePeer("AAAA", "100.100.0.7/32").Message(), "incorrect key size: 3");
  EXPECT_EQ(wg->AddAllowedIP(kPeer, "10.0.0.0").Message(), "invalid CIDR address: 10.0.0.0");
  EXPECT_EQ(wg->RemoveAllowedIP("AAAA", "10.0.0.0/8").Message(), "incorrect key size: 3");

  // A private key never shows in an error.
  std::string priv = util::GeneratePrivateKey().String();
  // Only the first 40 characters of a generated key are kept, so this truncated key fails parsing;
  // the error must not echo any of it.
  std::string cut = priv.substr(0, 40);
  EXPECT_EQ(wg->Configure(cut, 1).Message().find(cut), std::string::npos);
}

// Before the firewall rule, a command or a path meets the name.
TEST(WGIfaceWithoutDevice, CreateRefusesANameThatIsNoInterfaceName) {
  // Wildcard characters, a slash, an empty name and a tab are each refused by Create before
  // anything uses the name. No adapter is left behind.
  for (const char* name : {"wg*", "eth+", "a/b", "", "tab\tname"}) {
    auto [wg, err] = NewWGIFace(name, "100.100.0.1/24", 1280);
    ASSERT_FALSE(err);
    EXPECT_EQ(wg->Create().Message(), "invalid interface name " + log::QuoteValue(name)) << name;
    EXPECT_FALSE(wg->HasAdapter());
  }
}

// Without an adapter, Close and UpdateAddr fail at once. The failed UpdateAddr leaves the stored
// address unchanged.
TEST(WGIfaceWithoutDevice, CloseAndUpdateAddrNeedAnAdapter) {
  auto [wg, err] = NewWGIFace("wt0", "100.100.0.1/24", 1280);
  EXPECT_EQ(wg->Close().Message(), "interface wt0 has no adapter");
  EXPECT_EQ(wg->UpdateAddr("100.100.0.2/24").Message(), "interface wt0 has no adapter");
  EXPECT_EQ(wg->GetAddress().String(), "100.100.0.1/24");
}

// Logs at debug level to a fresh temporary file, then runs every operation against a missing
// device. Each returns an error, yet the log must hold only progress lines, with no error-level
// line and neither the private nor the pre-shared key.
TEST(WGIfaceLog, ProgressAtDebugLevelAndNoSecrets) {
  char tmpl[] = "/tmp/kelm-iface-log-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/client.log";
  ASSERT_FALSE(log::InitLog("debug", file));
  std::string name = NoDevice();
  std::string priv = util::GeneratePrivateKey().String();
  std::string peer = util::GeneratePrivateKey().PublicKey().String();
  util::Key psk = util::GeneratePrivateKey();
  auto [wg, err] = NewWGIFace(name, "100.100.0.1/24", 1280);
  // A device that does not exist: only progress lines, the failures are
  // returned.
  EXPECT_TRUE(wg->Configure(priv, 51820));
  EXPECT_TRUE(wg->UpdatePeer("100.100.0.1/24", peer, "100.100.0.7/32", std::chrono::seconds(25),
                             util::UDPAddr{util::IPAddr::V4(198, 51, 100, 2), 51820}, psk));
  EXPECT_TRUE(wg->RemovePeer(peer, "100.100.0.7/32"));
  EXPECT_TRUE(wg->AddAllowedIP(peer, "10.0.0.0/8"));
  EXPECT_TRUE(wg->RemoveAllowedIP(peer, "10.0.0.0/8"));
  EXPECT_FALSE(wg->GetListenPort().ok());
  // The logger is shut down before the file is read, so every line has been written out first.
  log::Shutdown();
  std::ifstream in(file);
  std::stringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // Entries ending in a space and a quote pin the end of the quoted message, so no further field
  // may follow the endpoint or allowed IP inside it.
  for (const std::string& msg : {
           "configuring Wireguard interface " + name,
           std::string("adding Wireguard private key"),
           "updating interface " + name + " peer " + peer + ": endpoint 198.51.100.2:51820 \"",
           "Removing peer " + peer + " from interface " + name + " \"",
           "adding allowed IP to interface " + name + " and peer " + peer +
               ": allowed IP 10.0.0.0/8 \"",
           "removing allowed IP from interface " + name + " and peer " + peer +
               ": allowed IP 10.0.0.0/8 \"",
           "getting Wireguard listen port of interface " + name,
       }) {
    EXPECT_NE(text.find(msg), std::string::npos) << msg << "\n" << text;
  }
  EXPECT_EQ(text.find("level=error"), std::string::npos) << text;
  EXPECT_EQ(text.find(priv), std::string::npos) << "the private key reached the log";
  EXPECT_EQ(text.find(psk.String()), std::string::npos) << "the pre-shared key reached the log";
}

// The resolvectl calls, against a stand-in that records one line per call
// and fails the verb named in the file "fail".
TEST(SetResolvedDNS, TheLinkGetsItsServerAndIsNeverADefaultRoute) {
  char tmpl[] = "/tmp/kelm-iface-dns-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The script joins its arguments as [a][b]..., appends that line to "calls", and exits 1 with a
  // stderr message when its first argument equals a line of "fail".
  std::ofstream(dir + "/resolvectl")
      << "#!/bin/sh\nd='" << dir << "'\nline=\nfor a; do line=\"$line[$a]\"; done\n"
      << "echo \"$line\" >>\"$d/calls\"\n"
      << "if grep -qx \"$1\" \"$d/fail\" 2>/dev/null; then echo \"no $1 today\" >&2; exit 1; fi\n";
  ::chmod((dir + "/resolvectl").c_str(), 0755);
  // The script directory is put first on PATH so this resolvectl is found before any system one.
  // The old PATH is restored at the end.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir + ":" + path).c_str(), 1);
  // Reads the recorded calls and deletes the file, so each check sees only the calls made since
  // the previous check.
  auto calls = [&] {
    std::ifstream in(dir + "/calls");
    std::stringstream text;
    text << in.rdbuf();
    std::remove((dir + "/calls").c_str());
    return text.str();
  };
  auto server = *util::IPAddr::Parse("100.100.0.1");

  // Three calls in this order: the link is taken off the default route, then given the server,
  // then given an empty domain list.
  EXPECT_FALSE(SetResolvedDNS("kelm0", server));
  EXPECT_EQ(calls(),
            "[default-route][kelm0][false]\n[dns][kelm0][100.100.0.1]\n[domain][kelm0][]\n");

  std::ofstream(dir + "/fail") << "default-route\n";
  // The error is the command line followed by the script's stderr text.
  EXPECT_EQ(SetResolvedDNS("kelm0", server).Message(),
            "resolvectl default-route kelm0 false: no default-route today");
  // After the default-route call fails, no further call is made, so the server is never set on a
  // link that might still be a default route.
  EXPECT_EQ(calls(), "[default-route][kelm0][false]\n") << "a server was set on a default route";

  ::setenv("PATH", path.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}: upper-case hex, a random GUID.
bool RegistryForm(const std::string& g) {
  // Each '.' must be an upper-case hex digit, and every other character must match exactly,
  // including the version digit '4' at index 15.
  const std::string shape = "{........-....-4...-....-............}";
  if (g.size() != shape.size()) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    bool hex = (g[i] >= '0' && g[i] <= '9') || (g[i] >= 'A' && g[i] <= 'F');
    if (shape[i] == '.' ? !hex : g[i] != shape[i]) return false;
  }
  // Index 20 is the first digit of the fourth group, the variant digit, which must be 8, 9, A or
  // B.
  return std::string("89AB").find(g[20]) != std::string::npos;
}

TEST(GUID, RandomInRegistryForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = NewGUID();
    EXPECT_TRUE(RegistryForm(g)) << g;
    seen.insert(g);
  }
  // One hundred GUIDs, all distinct, as expected of random ones.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ValidInterfaceName, Table) {
  // "abcdefghijklmno" is 15 characters and passes; the 16-character "abcdefghijklmnop" below
  // fails.
  for (const char* good : {"ZevuZor", "wg0", "a", "abcdefghijklmno", "wg-mesh_1.x"}) {
    EXPECT_TRUE(ValidInterfaceName(good)) << good;
  }
  // The wildcards of nftables ("eth*") and iptables ("eth+") would make
  // a rule for the name match every name that begins alike.
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "a/b", "../../etc", "a:b", "a b",
                          "a\tb", "a\nb", "eth*", "*", "wg+", "a\x01", "del\x7f"}) {
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
  }
}

TEST(IsMeshEntry, NetworksInsideTheMeshOnly) {
  struct Case {
    const char* cidr;
    bool mesh;
  } cases[] = {{"100.100.0.7/32", true}, {"100.100.3.0/24", true},        {"100.100.0.0/16", true},
               {"100.64.0.0/10", false}, {"100.0.0.0/8", false},          {"100.101.0.1/32", false},
               {"10.100.0.0/16", false}, {"::ffff:100.100.0.7/128", true}};
  for (const auto& c : cases)
    EXPECT_EQ(IsMeshEntry(util::ParseCIDR(c.cidr)->net), c.mesh) << c.cidr;
}

// GetDevice answers ErrDeviceNotExist for names that fail the interface-name rules, including
// path-like and over-long names, rather than a different error.
TEST(WGClient, NamesThatCannotBeDevicesDoNotExist) {
  auto client = NewWGClient();
  ASSERT_TRUE(client);
  for (const char* name : {"../../tmp/x", "a/b", "", "abcdefghijklmnop"}) {
    auto dev = (*client)->GetDevice(name);
    ASSERT_FALSE(dev.ok());
    EXPECT_TRUE(dev.error().Is(ErrDeviceNotExist)) << name;
  }
}

}  // namespace
}  // namespace kelm::iface
