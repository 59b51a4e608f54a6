// The installed service as a member of a mesh: `kelm service install` and
// `start` on this machine's SysV init, inside a member's namespaces, with
// the build's default server host (the service's command line carries only
// --config), which the member's hosts file gives the devserver's address;
// and a `kelm up` member beside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/mesh_fixture.h"
#include "tests/support/kelm_service.h"
#include "tests/support/machine_lock.h"

namespace kelm::testmesh {
namespace {

class MeshServiceTest : public MeshTest {
 protected:
  void SetUp() override {
    // A machine runs one service manager: where it is systemd this SysV
    // test skips, also in CI (systemd_service_e2e_test covers systemd).
    if (std::filesystem::is_directory("/run/systemd/system")) {
      GTEST_SKIP() << "systemd runs here, not SysV init";
    }
    StartMesh({.server_names = {KELM_DEFAULT_SERVER}});
    if (!mesh_) return;
    lock_.emplace(testsupport::kServiceLock);
    testsupport::RemoveTestService();
    ASSERT_FALSE(std::filesystem::exists(testsupport::kServiceScript))
        << "a kelm service of another build is installed here";
    auto installed = testsupport::InstalledKelm::Make();
    ASSERT_TRUE(installed) << installed.error().Message();
    kelm_ = std::move(*installed);
  }
  void TearDown() override {
    if (lock_) testsupport::RemoveTestService();
    MeshTest::TearDown();
  }

  void ExpectKelm(const Member* m, const std::vector<std::string>& args, const std::string& out) {
    auto run = m->Kelm(args);
    EXPECT_EQ(run.status, 0) << args[1] << ": " << run.err;
    EXPECT_EQ(run.out, out);
  }

  std::optional<testsupport::MachineLock> lock_;
  // The service runs an installed kelm: the build's is refused.
  std::unique_ptr<testsupport::InstalledKelm> kelm_;
};

TEST_F(MeshServiceTest, ServiceJoinsTheMeshAndItsAdapterGoesWithIt) {
  Lan* lan = AddLan();
  Member* s = Add("svc", lan);
  s->UseKelm(kelm_->path());
  Member* u = Add("up", lan);
  Error err = s->Init(/*default_server=*/true);
  ASSERT_FALSE(err) << err.Message();
  err = u->Init();
  ASSERT_FALSE(err) << err.Message();
  ExpectKelm(s, {"service", "install", "--config", s->config_path()},
             "KeLm service has been installed\n");
  ExpectKelm(s, {"service", "start"}, "KeLm service has been started\n");
  pid_t pid = testsupport::ServicePid();
  ASSERT_GT(pid, 0);
  auto in_ns = s->ns().Processes();
  EXPECT_NE(std::find(in_ns.begin(), in_ns.end(), pid), in_ns.end())
      << "the service does not run in the member's namespace";
  err = u->Up();
  ASSERT_FALSE(err) << err.Message();
  ExpectConnected({s, u});
  auto peer = s->WgPeerOf(*u);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->endpoint, u->lan_ip() + ":55555");

  ExpectKelm(s, {"service", "stop"}, "KeLm service has been stopped\n");
  EXPECT_TRUE(testsupport::WaitGone(pid));
  err = s->CheckNothingLeft();
  EXPECT_FALSE(err) << err.Message();
  ExpectKelm(s, {"service", "uninstall"}, "KeLm has been uninstalled\n");

  // The service logs to its file (at the default level, errors only) and
  // never its key.
  std::string log = testsupport::ReadFile(s->dir() + "/Kelm/client.log");
  EXPECT_EQ(log.find(s->PrivateKeyText()), std::string::npos);
  Leave(u);
}

}  // namespace
}  // namespace kelm::testmesh
