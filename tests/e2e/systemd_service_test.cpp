// kelm's Debian packages on a Debian machine that boots with a real
// systemd (a container, tests/container), as a user installs and runs
// them: the README's install section word for word, then the service's
// life under systemd (restart, a crash, a reboot, stop, uninstall) and the
// package's removal, an upgrade and a purge.
//
// The machine is a host on a LAN of the test's own mesh (tests/mesh),
// behind a firewall that drops what it did not ask for, as users set one
// up: the development server is the mesh's (it keeps its registrations
// across the machine's reboots, which an in-memory server inside the
// machine would not), named by a host name that the machine's hosts file
// gives it, with a test CA that the machine trusts. A `kelm up` member on
// the same LAN is the peer that the service's tunnel must carry a ping
// to and from. Nothing reaches past the mesh's namespaces.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/container/container.h"
#include "tests/e2e/mesh_fixture.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"

namespace kelm::testmesh {
namespace {

namespace fs = std::filesystem;
using testcontainer::Container;
using testsupport::ProgramRun;
using Clock = std::chrono::steady_clock;

// The server host that the machine registers with (the README's HOST).
constexpr const char* kServerHost = "mgmt.mesh.test";
constexpr const char* kKeyFile = "/root/setup-key";
constexpr const char* kUnitFile = "/etc/systemd/system/kelm.service";

// Inbound traffic dropped but for answers to the machine's own and the
// WireGuard port: kelm must admit the mesh itself.
constexpr const char* kFirewall =
    "#!/usr/sbin/nft -f\n"
    "flush ruleset\n"
    "table inet filter {\n"
    "  chain input {\n"
    "    type filter hook input priority 0; policy drop;\n"
    "    iif lo accept\n"
    "    ct state established,related accept\n"
    "    udp dport 55555 accept\n"
    "  }\n"
    "}\n";

// The packages of this build (the test debian_packages packs them).
std::vector<std::string> Packages() {
  std::vector<std::string> debs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(std::string(KELM_BUILD_DIR) + "/packages", ec)) {
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  }
  return debs;
}

// text with each whole word `word` (not inside a longer word) replaced.
std::string ReplaceWord(const std::string& text, const std::string& word,
                        const std::string& value) {
  auto inside = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(word, at)) != std::string::npos; at = hit + word.size()) {
    size_t end = hit + word.size();
    bool whole = (hit == 0 || !inside(text[hit - 1])) && (end == text.size() || !inside(text[end]));
    out += text.substr(at, hit - at);
    out += whole ? value : word;
  }
  return out + text.substr(at);
}

// The commands of the README's install section that run on the machine
// (those given to sudo), with its words for what the user fills in
// replaced.
std::vector<std::string> ReadmeInstallCommands() {
  std::string readme = testsupport::ReadFile(std::string(KELM_SOURCE_DIR) + "/README.md");
  size_t start = readme.find("\n## Installing\n");
  if (start == std::string::npos) return {};
  size_t end = readme.find("\n## ", start + 1);
  std::istringstream section(readme.substr(start, end - start));
  std::vector<std::string> commands;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("    sudo ", 0) != 0) continue;
    line = ReplaceWord(line.substr(4), "HOST", kServerHost);
    line = ReplaceWord(line, "KEY", kSetupKey);
    line = ReplaceWord(line, "KEYFILE", kKeyFile);
    line = ReplaceWord(line, "FILE", kKeyFile);
    commands.push_back(line);
  }
  return commands;
}

class SystemdService : public MeshTest {
 protected:
  void SetUp() override {
    StartMesh({.server_names = {kServerHost}});
    if (!mesh_) return;
    lan_ = AddLan();
    ASSERT_NE(lan_, nullptr);
    debs_ = Packages();
    ASSERT_FALSE(debs_.empty()) << "no packages in " << KELM_BUILD_DIR << "/packages";
    LanHost host = mesh_->AddLanHost(*lan_);
    std::vector<testcontainer::ContainerFile> files = {
        {"/etc/hosts", mesh_->hosts_text()},
        // A name server that refuses at once: no look-up leaves the mesh.
        {"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
        {"/usr/local/share/ca-certificates/kelm-test-ca.crt", "", mesh_->server().ca_file()},
        {"/etc/nftables.conf", kFirewall, "", 0755},
        {kKeyFile, std::string(kSetupKey) + "\n", "", 0600},
    };
    // Where the README's package step puts them.
    for (const auto& deb : debs_) {
      files.push_back({"/root/build-package/" + fs::path(deb).filename().string(), "", deb});
    }
    auto box = Container::Boot({.root = testcontainer::DebianRoot(),
                                .netns = &lan_->router(),
                                .bridge = Lan::kBridge,
                                .address = host.address,
                                .gateway = host.gateway,
                                .files = files});
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    // As an administrator sets the machine up.
    Must("update-ca-certificates && systemctl enable --now nftables");
  }

  void TearDown() override {
    if (box_ && HasFailure()) {
      std::cerr << "---- the machine's journal of kelm ----\n"
                << box_->Sh("journalctl --no-pager -u kelm.service | tail -n 60").out
                << "---- the service's log ----\n"
                << box_->Sh("tail -n 60 /var/lib/kelm/client.log").out << "\n";
    }
    box_.reset();
    MeshTest::TearDown();
  }

  ProgramRun In(const std::string& command) { return box_->Sh(command); }

  // A command that must succeed; its standard output.
  std::string Must(const std::string& command) {
    ProgramRun r = In(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.err;
    return r.out;
  }

  void ExpectKelm(const std::string& args, const std::string& out) {
    ProgramRun r = In("kelm " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    EXPECT_EQ(r.out, out) << args;
  }

  std::string Unit(const std::string& property) {
    std::string v = Must("systemctl show --value -p " + property + " kelm.service");
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // Waits until the service runs a process other than not_this; its id.
  std::string WaitMainPid(const std::string& not_this, std::chrono::seconds within = 60s) {
    for (auto until = Clock::now() + within; Clock::now() < until;) {
      std::string pid = Unit("MainPID");
      if (pid != "0" && pid != not_this && Unit("ActiveState") == "active") return pid;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the service runs no new process (" << Unit("ActiveState") << ")";
    return "";
  }

  // What the devserver knows of the machine: its "addr", its "pubkey".
  std::string Registered(const std::string& field) {
    auto peers = mesh_->server().ControlOk("peers");
    if (!peers) return "";
    auto list = util::ParseJson<nlohmann::json>(*peers);
    if (!list) return "";
    for (const auto& p : *list) {
      if (p.value("hostname", "") == "kelm-box") return p.value(field, "");
    }
    return "";
  }
  std::string RegisteredAddress() { return Registered("addr"); }

  // Waits until the tunnel device exists with the registered address: the
  // service has reached the server (only its answer names the address)
  // and brought the tunnel up.
  void ExpectTunnelUp(std::chrono::seconds within = 90s) {
    std::string want = RegisteredAddress();
    ASSERT_FALSE(want.empty()) << "the machine did not register";
    std::string got;
    for (auto until = Clock::now() + within; Clock::now() < until;) {
      got = In("ip -4 -o addr show dev " + std::string(kDefaultDevice)).out;
      if (got.find(" inet " + want + " ") != std::string::npos) return;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "no tunnel with " << want << ": " << got;
  }

  // Pings over the mesh from the machine to up, and from up to the machine.
  void ExpectPings(const Member& up) {
    std::string self = RegisteredAddress();
    self = self.substr(0, self.find('/'));
    EXPECT_TRUE(up.Ping(self)) << "up does not reach the service's machine";
    bool reached = false;
    for (auto until = Clock::now() + 60s; !reached && Clock::now() < until;) {
      reached = In("ping -c 1 -W 1 " + up.TunnelIp()).status == 0;
    }
    EXPECT_TRUE(reached) << "the service's machine does not reach up";
  }

  // Nothing failed on the machine, no unit left behind.
  void ExpectNothingFailed() {
    EXPECT_EQ(Must("systemctl --failed --plain --no-legend"), "");
    EXPECT_EQ(In("systemctl is-system-running").out, "running\n");
  }

  void ExpectTunnelGone() {
    EXPECT_NE(In("ip link show " + std::string(kDefaultDevice)).status, 0);
    EXPECT_NE(In("pgrep -x wireguard-go").status, 0);
    EXPECT_NE(In("test -e /run/wireguard/" + std::string(kDefaultDevice) + ".sock").status, 0);
  }

  std::string Deb(const std::string& name) {
    for (const auto& d : debs_) {
      if (fs::path(d).filename().string().rfind(name + "_", 0) == 0) {
        return "./build-package/" + fs::path(d).filename().string();
      }
    }
    ADD_FAILURE() << "no package " << name;
    return "";
  }

  Lan* lan_ = nullptr;
  std::vector<std::string> debs_;
  std::unique_ptr<Container> box_;
};

TEST_F(SystemdService, ReadmeInstallThenTheServiceLifeCycle) {
  // A machine of the mesh that registered before this one (the
  // devserver names later ones only in updates that the test pushes).
  Member* up = Add("up", lan_);
  ASSERT_NE(up, nullptr);
  Error err = up->Init();
  ASSERT_FALSE(err) << err.Message();

  // The README's install section, as a user types it.
  std::vector<std::string> readme = ReadmeInstallCommands();
  ASSERT_FALSE(readme.empty()) << "README.md has no install commands";
  for (const auto& command : readme) {
    SCOPED_TRACE(command);
    ProgramRun r = In(command);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (command.find("kelm init") != std::string::npos) {
      EXPECT_EQ(r.out, "register success\n");
    }
    if (command.find("kelm service install") != std::string::npos) {
      EXPECT_EQ(r.out, "KeLm service has been installed\n");
    }
    if (command.find("kelm service start") != std::string::npos) {
      EXPECT_EQ(r.out, "KeLm service has been started\n");
    }
  }
  ExpectKelm("service status", "KeLm service Running\n");
  EXPECT_EQ(Unit("UnitFileState"), "enabled");
  ExpectTunnelUp();
  std::cout << "systemd-analyze security kelm.service:\n"
            << In("systemd-analyze security --no-pager kelm.service").out;

  // The sandboxed service admits the mesh through the firewall and
  // carries a ping both ways.
  err = up->Up();
  ASSERT_FALSE(err) << err.Message();
  ExpectPings(*up);

  // Restarted as a router member of the mesh, it turns forwarding on
  // from inside its sandbox.
  EXPECT_EQ(Must("sysctl -n net.ipv4.ip_forward"), "0\n");
  Control("set-iface " + Registered("pubkey") + " host0");
  std::string first = Unit("MainPID");
  ExpectKelm("service restart", "KeLm service has been restarted\n");
  std::string second = WaitMainPid(first);
  ExpectTunnelUp();
  EXPECT_EQ(Must("sysctl -n net.ipv4.ip_forward"), "1\n");

  // A crash: systemd starts it again after its pause.
  Must("kill -KILL " + second);
  WaitMainPid(second);
  ExpectTunnelUp();

  // Enabled, it comes back with the machine.
  err = box_->Reboot();
  ASSERT_FALSE(err) << err.Message();
  ExpectKelm("service status", "KeLm service Running\n");
  ExpectTunnelUp();
  ExpectPings(*up);

  ExpectKelm("service stop", "KeLm service has been stopped\n");
  ExpectKelm("service status", "KeLm service Stopped\n");
  ExpectTunnelGone();
  ExpectKelm("service uninstall", "KeLm has been uninstalled\n");
  EXPECT_NE(In(std::string("test -e ") + kUnitFile).status, 0);
  ExpectNothingFailed();

  // Removing the package takes a registered service with it.
  ExpectKelm("service install", "KeLm service has been installed\n");
  ExpectKelm("service start", "KeLm service has been started\n");
  ProgramRun removal = In("apt remove -y kelm-ui kelm");
  EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
  EXPECT_NE(removal.out.find("KeLm has been uninstalled"), std::string::npos) << removal.out;
  EXPECT_NE(In("test -e /usr/bin/kelm").status, 0);
  EXPECT_NE(In(std::string("test -e ") + kUnitFile).status, 0);
  EXPECT_EQ(In("systemctl show --value -p LoadState kelm.service").out, "not-found\n");
  ExpectTunnelGone();
  ExpectNothingFailed();
  // A removal keeps the configuration; a purge takes it.
  Must("test -e /var/lib/kelm/config.json");
  Must("apt purge -y kelm");
  EXPECT_NE(In("test -e /var/lib/kelm").status, 0);
}

// A service whose program cannot run: the start fails with systemd's
// reason and status 1, systemd does not try it again and again, and the
// uninstall leaves no failed unit. Also: a relative --config, whose folder
// the sandbox lets the service write.
TEST_F(SystemdService, StartOfAProgramThatCannotRunFails) {
  Must("apt install -y " + Deb("kelm"));
  Must("mkdir -p /srv/work");
  ProgramRun r = In("cd /srv/work && kelm service install --config '../my kelm/config.json'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Must(std::string("cat ") + kUnitFile)
                .find("ExecStart=\"/usr/bin/kelm\" \"service\" \"run\" \"--config\" "
                      "\"/srv/my kelm/config.json\"\n"),
            std::string::npos);
  ExpectKelm("service start", "KeLm service has been started\n");
  bool made = false;
  for (auto until = Clock::now() + 30s; !made && Clock::now() < until;) {
    made = In("test -s '/srv/my kelm/config.json'").status == 0;
  }
  EXPECT_TRUE(made) << "the service did not write its configuration in its folder";
  ExpectKelm("service stop", "KeLm service has been stopped\n");

  Must("mv /usr/bin/kelm /usr/local/sbin/kelm-elsewhere");
  r = In("kelm-elsewhere service start");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Job for kelm.service failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
  std::this_thread::sleep_for(6s);  // past the restart pause
  EXPECT_EQ(Unit("ActiveState"), "failed");
  EXPECT_EQ(Unit("NRestarts"), "0");
  r = In("kelm-elsewhere service status");
  EXPECT_EQ(r.out, "KeLm service Stopped\n") << r.err;
  r = In("kelm-elsewhere service uninstall");
  EXPECT_EQ(r.out, "KeLm has been uninstalled\n") << r.err;
  ExpectNothingFailed();
  Must("mv /usr/local/sbin/kelm-elsewhere /usr/bin/kelm");
}

// An upgrade restarts a running service with the new program.
TEST_F(SystemdService, UpgradeRestartsARunningService) {
  // The same package under a later version.
  testsupport::TempDir work;
  std::string deb = Deb("kelm");
  std::string built;
  for (const auto& d : debs_) {
    if (fs::path(d).filename().string().rfind("kelm_", 0) == 0) built = d;
  }
  std::string unpacked = work.Path("unpacked"), later = work.Path("kelm_9.9_amd64.deb");
  cmd::SpawnOptions repack_options;
  repack_options.name = "sh";
  repack_options.args = {"-c",
                         "dpkg-deb -R \"$0\" \"$1\" && sed -i 's/^Version: .*/Version: 9.9/' "
                         "\"$1/DEBIAN/control\" && dpkg-deb -b \"$1\" \"$2\" >/dev/null",
                         built, unpacked, later};
  auto repack = testsupport::RunToEnd(cmd::ChildProcess::Start(repack_options));
  ASSERT_EQ(repack.status, 0) << repack.err;
  ASSERT_FALSE(box_->Put("/root/kelm_9.9_amd64.deb", later));

  Must("apt install -y " + deb);
  ExpectKelm("service install", "KeLm service has been installed\n");
  ExpectKelm("service start", "KeLm service has been started\n");
  std::string before = WaitMainPid("0");
  ProgramRun upgrade = In("apt install -y ./kelm_9.9_amd64.deb");
  EXPECT_EQ(upgrade.status, 0) << upgrade.out << upgrade.err;
  EXPECT_NE(upgrade.out.find("KeLm service has been restarted"), std::string::npos) << upgrade.out;
  std::string after = WaitMainPid(before);
  // Not the removed file of the former version.
  EXPECT_EQ(Must("readlink /proc/" + after + "/exe"), "/usr/bin/kelm\n");
  EXPECT_EQ(Must("dpkg-query -W -f '${Version}' kelm"), "9.9");
  ProgramRun purge = In("apt purge -y kelm");
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_NE(purge.out.find("KeLm has been uninstalled"), std::string::npos) << purge.out;
  EXPECT_NE(In(std::string("test -e ") + kUnitFile).status, 0);
  EXPECT_EQ(In("systemctl show --value -p LoadState kelm.service").out, "not-found\n")
      << In("systemctl status kelm.service").out;
  EXPECT_NE(In("test -e /var/lib/kelm").status, 0);
  ExpectNothingFailed();
}

}  // namespace
}  // namespace kelm::testmesh
