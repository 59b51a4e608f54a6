/*
 * Tests NetNs against the real kernel. A veth pair carries a ping between two namespaces and
 * leaves no end in the host namespace. A child started inside sees that namespace's links, and no
 * thread of the test keeps the namespace afterwards. WithPrivateWireguardDir hides its files from
 * the host and binds a hosts file. Processes lists the child started inside, and nothing once it
 * has stopped. Each test is skipped where system tests cannot run.
 */
#include "tests/net/netns.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelm::testnet {
namespace {

TEST(NetNs, VethPairJoinsTwoNamespaces) {
  KELM_REQUIRE_SYSTEM_TEST();
  auto a = NetNs::Create();
  auto b = NetNs::Create();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(AddVethPair(**a, "va", "198.51.100.1/24", **b, "vb", "198.51.100.2/24"));

  // One echo request with up to 5 seconds to answer, sent from a's end of the pair to b's address.
  auto [ping, err] = (*a)->Exec({"ping", "-c", "1", "-W", "5", "198.51.100.2"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ping.ExitCode, 0) << ping.Stdout << ping.Stderr;

  // The host namespace has neither end.
  auto [host, herr] = cmd::Exec({"ip", {"-o", "link"}, "", false});
  // "ip -o link" prints a veth as "NAME@PEER", hence the search for " va@".
  EXPECT_EQ(host.Stdout.find(" va@"), std::string::npos);
  EXPECT_EQ(host.Stdout.find(" vb@"), std::string::npos);
}

TEST(NetNs, ChildrenStartInsideAndOutliveTheStartingThread) {
  KELM_REQUIRE_SYSTEM_TEST();
  auto ns = NetNs::Create();
  ASSERT_TRUE(ns);
  // kmark0 exists only in this namespace, so finding it in the child's output shows the child runs
  // inside.
  auto [add, add_err] =
      (*ns)->Exec({"ip", "link", "add", "kmark0", "type", "veth", "peer", "name", "kmark1"});
  ASSERT_EQ(add.ExitCode, 0) << add.Stderr;

  cmd::SpawnOptions sh;
  sh.name = "sh";
  // The pause makes ip run after Start has returned and its namespace thread has been joined, so
  // the child stays in the namespace on its own.
  sh.args = {"-c", "sleep 0.3; ip -o link show kmark0"};
  auto child = (*ns)->Start(sh);
  ASSERT_TRUE(child) << child.error().Message();
  std::string out, errout;
  (*child)->ReadOutputs(&out, &errout);
  EXPECT_EQ((*child)->Wait(), 0) << errout;
  EXPECT_NE(out.find("kmark0"), std::string::npos);

  // Once its user is gone, no thread of this process holds the namespace
  // (the launcher that forked the child went back to its own).
  struct stat ns_stat {};
  // The inode is taken while the descriptor is still open, because Path names it through that
  // descriptor.
  ASSERT_EQ(stat((*ns)->Path().c_str(), &ns_stat), 0);
  const std::string link = "net:[" + std::to_string(ns_stat.st_ino) + "]";
  // The child goes first, then the descriptor, so that no user of the namespace is left when the
  // threads are checked.
  child->reset();
  ns->reset();
  DIR* tasks = opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  while (dirent* e = readdir(tasks)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/task/") + e->d_name + "/ns/net";
    if (readlink(path.c_str(), target, sizeof target - 1) > 0) {
      EXPECT_NE(std::string(target), link) << "thread " << e->d_name << " keeps the namespace";
    }
  }
  closedir(tasks);
}

TEST(NetNs, PrivateWireguardDir) {
  KELM_REQUIRE_SYSTEM_TEST();
  std::string file = UniqueName("f");
  auto argv = WithPrivateWireguardDir(
      {"sh", "-c", "touch /var/run/wireguard/" + file + " && ls /var/run/wireguard"});
  auto [res, err] = cmd::Exec({argv[0], {argv.begin() + 1, argv.end()}, "", false});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Stdout, file) << res.Stderr;
  struct stat st {};
  // The file was made on a tmpfs private to the program's mount namespace, so the host's folder
  // does not have it.
  EXPECT_NE(stat(("/var/run/wireguard/" + file).c_str(), &st), 0);

  // With a hosts file of its own, the program resolves what it names.
  std::string etc = "/tmp/" + UniqueName("e");
  ASSERT_EQ(mkdir(etc.c_str(), 0700), 0);
  FILE* f = fopen((etc + "/hosts").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("198.51.100.7 mesh.kelm.test\n", f);
  fclose(f);
  // getent reads the hosts file bound over /etc/hosts, so the name resolves only through that
  // private file.
  argv = WithPrivateWireguardDir({"getent", "hosts", "mesh.kelm.test"}, etc);
  auto [named, nerr] = cmd::Exec({argv[0], {argv.begin() + 1, argv.end()}, "", false});
  unlink((etc + "/hosts").c_str());
  rmdir(etc.c_str());
  ASSERT_FALSE(nerr) << nerr.Message();
  EXPECT_EQ(named.Stdout, "198.51.100.7    mesh.kelm.test") << named.Stderr;
}

TEST(NetNs, ProcessesInside) {
  KELM_REQUIRE_SYSTEM_TEST();
  auto ns = NetNs::Create();
  ASSERT_TRUE(ns);
  EXPECT_TRUE((*ns)->Processes().empty());
  cmd::SpawnOptions sleeper;
  sleeper.name = "sleep";
  sleeper.args = {"30"};
  auto child = (*ns)->Start(sleeper);
  ASSERT_TRUE(child) << child.error().Message();
  // Exactly the child: the test process itself stays in its own namespace.
  EXPECT_EQ((*ns)->Processes(), std::vector<pid_t>{(*child)->pid()});
  (*child)->Stop(1000);
  // Once the child is stopped, nothing is left in the namespace.
  EXPECT_TRUE((*ns)->Processes().empty());
}

}  // namespace
}  // namespace kelm::testnet
