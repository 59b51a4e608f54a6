// kelm killed (SIGKILL) while it rewrites its configuration file: every
// load of `kelm up` with --server rewrites the file, and the kills land
// before, during and after that write. The file is always whole and keeps
// its private key.
//
// KELM_CONFIG_KILLS sets the number of kills (40 by default; the benchmark
// script runs 200).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "client/internal/config.h"
#include "cmd/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"
#include "util/unique_fd.h"

namespace kelm {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Kills() {
  const char* v = std::getenv("KELM_CONFIG_KILLS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 40;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files made and renamed into a folder, as inotify reports them.
class Watch {
 public:
  explicit Watch(const std::string& dir) {
    fd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (fd_ && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      fd_.Reset();
    }
  }
  bool ok() const { return fd_.valid(); }

  void Drain() {
    alignas(inotify_event) char buf[4096];
    while (::read(fd_.get(), buf, sizeof buf) > 0) {
    }
    seen_.clear();
  }

  // When the next event of the mask came (when it was read: one read may
  // bring several), or nothing within the time.
  std::optional<Clock::time_point> Next(uint32_t mask, Clock::duration within) {
    auto until = Clock::now() + within;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      while (!seen_.empty()) {
        auto [m, at] = seen_.front();
        seen_.pop_front();
        if (m & mask) return at;
      }
      if (Clock::now() >= until) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      auto at = Clock::now();
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        seen_.emplace_back(e->mask, at);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  util::UniqueFd fd_;
  std::deque<std::pair<uint32_t, Clock::time_point>> seen_;
};

class ConfigKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.Path("config.json");
    // No server listens on these addresses: each run retries at once and
    // goes nowhere else.
    servers_ = {testsupport::LoopbackIp(0), testsupport::LoopbackIp(1)};
  }

  std::unique_ptr<cmd::ChildProcess> StartUp(int i) {
    cmd::SpawnOptions o;
    o.name = testsupport::KelmBinary();
    o.args = {"up", "--config", config_, "--server", servers_[i % 2], "--log-level", "panic"};
    o.stdout_mode = cmd::StdStream::kNull;
    o.stderr_mode = cmd::StdStream::kNull;
    auto child = cmd::ChildProcess::Start(o);
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // The file parses and holds the key it was made with.
  void ExpectWhole(const std::string& key, int run) {
    auto json = util::ReadJson(config_);
    ASSERT_TRUE(json) << "run " << run << ": " << json.error().Message();
    auto c = internal::FromJson(*json);
    ASSERT_TRUE(c) << "run " << run << ": " << c.error().Message();
    EXPECT_EQ(c->PrivateKey, key) << "run " << run;
    EXPECT_TRUE(c->ServerAddr == servers_[0] || c->ServerAddr == servers_[1]) << c->ServerAddr;
    EXPECT_EQ(c->WgIface, "ZevuZor") << "run " << run;
    EXPECT_EQ(c->WgPort, 55555) << "run " << run;
  }

  // Files in the folder besides the configuration: temporary files that
  // a killed rewrite left.
  std::set<std::string> Leftovers() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != "config.json") names.insert(e.path().filename());
    }
    return names;
  }

  testsupport::TempDir dir_;
  std::string config_;
  std::vector<std::string> servers_;
};

TEST_F(ConfigKillTest, FileStaysWholeWithItsKey) {
  // The file with its key, from a first run.
  auto first = StartUp(0);
  ASSERT_TRUE(first);
  auto until = Clock::now() + 10s;
  while (Inode(config_) == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  first->Signal(SIGKILL);
  first->Wait();
  auto json = util::ReadJson(config_);
  ASSERT_TRUE(json) << json.error().Message();
  auto made = internal::FromJson(*json);
  ASSERT_TRUE(made);
  const std::string key = made->PrivateKey;
  ASSERT_FALSE(key.empty());

  Watch watch(dir_.path());
  ASSERT_TRUE(watch.ok());
  // When a start begins its rewrite (the temporary file appears), on the
  // average, and how long the rewrite takes (until the rename), at least
  // and at most.
  Clock::duration begins{}, shortest = Clock::duration::max(), lasts{};
  constexpr int kRuns = 5;
  for (int i = 1; i <= kRuns; ++i) {
    watch.Drain();
    auto t0 = Clock::now();
    auto up = StartUp(i);
    ASSERT_TRUE(up);
    auto created = watch.Next(IN_CREATE, 10s);
    auto renamed = watch.Next(IN_MOVED_TO, 10s);
    up->Signal(SIGKILL);
    up->Wait();
    ASSERT_TRUE(created && renamed) << "kelm up does not rewrite its configuration file";
    begins += (*created - t0) / kRuns;
    shortest = std::min(shortest, *renamed - *created);
    lasts = std::max(lasts, *renamed - *created);
  }

  std::random_device seed;
  const unsigned s = seed();
  std::mt19937 rng(s);
  auto us = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  // Half the kills at any moment of the start, half while the rewrite is
  // under way: within its shortest duration after its temporary file came.
  std::uniform_int_distribution<int64_t> anytime(0, us(begins + lasts) * 2);
  std::uniform_int_distribution<int64_t> inside(0, us(shortest));
  const int kills = Kills();
  int before = 0, during = 0, after = 0;
  for (int i = 0; i < kills; ++i) {
    ino_t was = Inode(config_);
    auto left_before = Leftovers();
    watch.Drain();
    auto up = StartUp(i);
    ASSERT_TRUE(up);
    if (i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(anytime(rng)));
    } else {
      (void)watch.Next(IN_CREATE, 10s);
      auto until_kill = Clock::now() + std::chrono::microseconds(inside(rng));
      while (Clock::now() < until_kill) {
      }
    }
    up->Signal(SIGKILL);
    int status = up->Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << i << " ended by itself";
    auto left = Leftovers();
    if (Inode(config_) != was) {
      ++after;
    } else if (std::any_of(left.begin(), left.end(),
                           [&](const std::string& n) { return !left_before.contains(n); })) {
      ++during;
    } else {
      ++before;
    }
    ExpectWhole(key, i);
    // Each start clears what the killed ones before it left: at most the
    // temporary file of the last kill remains.
    EXPECT_LE(left.size(), 1u) << "run " << i << ": temporary files pile up";
    if (HasFailure()) break;
  }
  std::printf(
      "figure: %d kills (seed %u): %d before the rewrite, %d during it, %d after the rename; "
      "%zu temporary files left; the rewrite begins %lld us after the start and takes %lld to %lld "
      "us\n",
      kills, s, before, during, after, Leftovers().size(), static_cast<long long>(us(begins)),
      static_cast<long long>(us(shortest)), static_cast<long long>(us(lasts)));
  EXPECT_GT(during, 0) << "no kill landed during a rewrite";
}

}  // namespace
}  // namespace kelm
