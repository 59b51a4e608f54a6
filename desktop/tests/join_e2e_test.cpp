// kelm-ui's join with the real kelm against the development server: it
// registers with the host that the configuration file names, and the setup
// key never stands on a command line that a local user could read.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "tests/net/skip.h"
#include "tests/support/cmdline_watch.h"
#include "tests/support/devserver.h"
#include "tests/support/kelm_service.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"
#include "util/key.h"

namespace kelm::desktop {
namespace {

using testsupport::TempDir;

std::string Member(const std::string& path, const char* name) {
  auto file = util::ReadJson(path);
  if (!file || !file->contains(name)) return "";
  return (*file)[name].get<std::string>();
}

TEST(JoinWithKelm, RegistersWithTheStoredHostAndTheKeyStaysOffEveryCommandLine) {
  if (::geteuid() != 0) KELM_SKIP_TEST("needs root (kelm-ui runs kelm as root)");
  const std::string setup = "SETUP-" + util::GeneratePrivateKey().String().substr(0, 16);
  // Through its control, not its command line, where the watcher would
  // find it.
  auto server = testsupport::DevServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE((*server)->ControlOk("add-key " + setup).ok());
  auto kelm = testsupport::InstalledKelm::Make();
  ASSERT_TRUE(kelm.ok()) << kelm.error().Message();

  // The file as `kelm init --server HOST` left it after a failed join.
  TempDir data;
  const std::string config = data.Path("Kelm/config.json");
  std::filesystem::create_directories(data.Path("Kelm"));
  const std::string private_key = util::GeneratePrivateKey().String();
  ASSERT_FALSE(util::WriteJson(
      config,
      nlohmann::ordered_json{{"PrivateKey", private_key}, {"ServerAddr", (*server)->address()}}));
  // kelm-ui's children find the file where kelm looks by default, and
  // trust the server's CA.
  ::setenv("PROGRAMDATA", data.path().c_str(), 1);
  ::setenv("SSL_CERT_FILE", (*server)->ca_file().c_str(), 1);
  App app;
  app.startup(nullptr, {config, (*kelm)->path()});

  auto watch = testsupport::CmdlineWatch::Start({setup, (*kelm)->path()});
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  // Until the watcher has caught kelm running: only then does its not
  // seeing the key tell anything.
  for (int i = 0; i < 20 && !(*watch)->Seen(1); ++i) {
    ASSERT_EQ(app.Join(setup), "register success\n");
  }
  EXPECT_TRUE((*watch)->Seen(1, std::chrono::milliseconds(500)));
  EXPECT_FALSE((*watch)->Seen(0)) << "the setup key stood on a command line";
  EXPECT_GT((*watch)->Stop(), 0);

  auto peers = (*server)->ControlOk("peers");
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  auto list = nlohmann::json::parse(*peers);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pubkey"], util::ParseKey(private_key)->PublicKey().String());
  EXPECT_EQ(app.GetIP(), list[0]["addr"]);
  EXPECT_EQ(Member(config, "ServerAddr"), (*server)->address());
}

}  // namespace
}  // namespace kelm::desktop
