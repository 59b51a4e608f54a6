// The close handler: SIGINT and SIGTERM, and the end of the context
// without a signal, all end in one cancel; later signals are absorbed.
#include "client/cmd/detail/close_handler.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace kelm::cli {
namespace {

using namespace std::chrono_literals;

class CloseHandler : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(log::InitLog("info", log_path_)); }
  void TearDown() override { log::Shutdown(); }
  size_t Lines() {
    std::string text = testsupport::ReadFile(log_path_);
    size_t n = 0;
    for (size_t at = text.find("msg=\"shutdown signal received\""); at != std::string::npos;
         at = text.find("msg=\"shutdown signal received\"", at + 1)) {
      ++n;
    }
    return n;
  }

  testsupport::TempDir dir_;
  std::string log_path_ = dir_.Path("client.log");
};

TEST_F(CloseHandler, EachSignalCancelsAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto [ctx, cancel] = WithCancel(Background());
    SetupCloseHandler(ctx, cancel);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(ctx->WaitFor(10s)) << sig;
  }
  // The subscriptions stay: these neither end the process nor log.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Lines(), 2u);
}

TEST_F(CloseHandler, EndOfTheContextAlsoLogsAndCancels) {
  auto [parent, cancelParent] = WithCancel(Background());
  std::atomic<int> calls{0};
  SetupCloseHandler(parent, [&] { ++calls; });
  cancelParent();
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Lines(), 1u);
}

}  // namespace
}  // namespace kelm::cli
