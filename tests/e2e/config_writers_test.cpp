// Several processes rewrite one configuration file at once, as the desktop
// window's `kelm init` does while the service starts: four writer
// processes, each loading the file with a server of its own (every such
// load rewrites it) as often as the count says. Every load succeeds, the
// file is always whole with the key it holds, and no temporary file is
// left.
//
// KELM_CONFIG_WRITES sets the loads per writer (500 by default).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/internal/config.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"
#include "util/unique_fd.h"

namespace kelm {
namespace {

int Writes() {
  const char* v = std::getenv("KELM_CONFIG_WRITES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 500;
}

struct Writer {
  pid_t pid = -1;
  util::UniqueFd report;  // read end: the first failure's text
};

// A writer process: loads the file count times as every start of kelm
// does, and ends with status 1 after writing its first failure to the
// pipe, else with 0. Forked before this process has drawn a random number,
// so each writer's temporary file names are its own.
Writer StartWriter(const std::string& config, const std::string& server, int count) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  util::UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    read_end.Reset();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      auto c = internal::GetConfig(server, config, "");
      if (!c && failed++ == 0) {
        std::string text = c.error().Message();
        (void)!::write(write_end.get(), text.data(), text.size());
      }
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  write_end.Reset();
  return {pid, std::move(read_end)};
}

TEST(ConfigWriters, FourWriterProcessesOnOneFileNeverFail) {
  testsupport::TempDir dir;
  const std::string config = dir.Path("config.json");
  const std::string key = "eKbMHJ9eXHhKDhx0Dp8mVhHTgWRgYvV1Om3eDXWJ6nw=";
  testsupport::WriteFile(config, "{\"PrivateKey\": \"" + key + "\"}");
  const std::vector<std::string> servers = {"one.example", "two.example", "three.example",
                                            "four.example"};
  const int writes = Writes();
  std::vector<Writer> writers;
  for (const auto& s : servers) {
    writers.push_back(StartWriter(config, s, writes));
    ASSERT_GT(writers.back().pid, 0);
  }

  // Meanwhile the file is read as the desktop window reads it.
  int reads = 0, broken = 0;
  std::string first_broken;
  std::vector<int> statuses(writers.size(), -1);
  for (size_t left = writers.size(); left > 0;) {
    auto json = util::ReadJson(config);
    auto c = json ? internal::FromJson(*json) : Result<internal::Config>(json.error());
    if (!c || c->PrivateKey != key) {
      if (broken++ == 0) first_broken = c ? "another key" : c.error().Message();
    }
    ++reads;
    for (size_t i = 0; i < writers.size(); ++i) {
      if (statuses[i] == -1 && ::waitpid(writers[i].pid, &statuses[i], WNOHANG) > 0) --left;
    }
  }

  for (size_t i = 0; i < writers.size(); ++i) {
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(writers[i].report.get(), buf, sizeof buf)) > 0;) {
      report.append(buf, static_cast<size_t>(n));
    }
    writers[i].report.Reset();
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
        << servers[i] << " of " << writes << " loads: " << report;
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; first: " << first_broken;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  auto last = util::ReadJson(config);
  ASSERT_TRUE(last);
  auto c = internal::FromJson(*last);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PrivateKey, key);
  EXPECT_NE(std::find(servers.begin(), servers.end(), c->ServerAddr), servers.end());
}

}  // namespace
}  // namespace kelm
