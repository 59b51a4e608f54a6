// The run loop's pieces that need no management service: the key check,
// an already cancelled run, the engine settings, the signal connect
// failure and the back-off's course.
#include "client/internal/run_loop.h"

#include <gtest/gtest.h>

#include "client/internal/status.h"
#include "client/internal/testing/engine_testing.h"
#include "tests/support/loopback.h"
#include "util/status_error.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

// A configuration whose key parses and whose server address has nothing listening; each test
// changes single fields of it.
Config ValidConfig() {
  Config c;
  c.PrivateKey = util::GeneratePrivateKey().String();
  // Nothing listens there: a request would fail, not hang.
  c.ServerAddr = testsupport::LoopbackIp(2);
  c.WgIface = "wt-never";
  c.WgAddr = "100.100.0.1/24";
  c.WgPort = 51820;
  return c;
}

TEST(RunClient, KeyThatDoesNotParseEndsItAtOnce) {
  testing::LogFile log;
  // Keys that fail to parse: bad characters, too short, and empty. Each run ends with the parser's
  // own message.
  for (const char* bad : {"not base64!", "AAAA", ""}) {
    ContextPtr ctx = CtxInitState(Background());
    Config c = ValidConfig();
    c.PrivateKey = bad;
    Error err = RunClient(ctx, c);
    EXPECT_EQ(err.Message(), util::ParseKey(bad).error().Message()) << bad;
    // The idle guard runs last, so the holder ends idle with no error even though the returned
    // error went through Wrap.
    EXPECT_EQ(CtxGetState(ctx)->Status(), std::make_pair(StatusIdle, Error())) << bad;
    EXPECT_TRUE(log.Has("error", "failed parsing Wireguard key: [" + err.Message() + "]"));
  }
  // No attempt was made.
  EXPECT_EQ(log.Text().find("Post \""), std::string::npos) << log.Text();
}

TEST(RunClient, CancelledContextEndsItWithSuccess) {
  auto [ctx, cancel] = WithCancel(CtxInitState(Background()));
  cancel();
  // On the done context, connectAttempt returns success at once, so RunClient returns no error.
  EXPECT_FALSE(RunClient(ctx, ValidConfig()));
  EXPECT_EQ(CtxGetState(ctx)->Status(), std::make_pair(StatusIdle, Error()));

  // The attempt itself leaves the holder alone.
  auto [ctx2, cancel2] = WithCancel(CtxInitState(Background()));
  // An error recorded beforehand shows that the early return on a done context neither sets nor
  // wraps the status.
  IgnoreError(CtxGetState(ctx2)->Wrap(NewError("earlier")), "only recorded");
  cancel2();
  Config c = ValidConfig();
  util::ExponentialBackOff backoff(runClientBackOff());
  EXPECT_FALSE(connectAttempt(ctx2, c, util::GeneratePrivateKey(), backoff));
  EXPECT_EQ(CtxGetState(ctx2)->Status().second.Message(), "earlier");
}

TEST(RunClient, BackOffWaitsGrowToFifteenSecondsAndStayWithinTwiceTheInterval) {
  auto settings = runClientBackOff();
  // With random pinned just below 1 and randomization 1.0, each wait lands just below twice its
  // interval, which the bounds below check.
  settings.random = [] { return 0.9999999; };
  util::ExponentialBackOff b(settings);
  // Each interval is 1.7 times the last: 1 s, 1.7 s, 2.89 s, 4.913 s, 8.3521 s, 14.19857 s. The
  // next would be 24.137569 s and is capped at 15 s.
  const std::chrono::nanoseconds nominal[] = {1000000000ns,  1700000000ns, 2890000000ns,
                                              4913000000ns,  8352100000ns, 14198570000ns,
                                              15000000000ns, 15000000000ns};
  for (auto n : nominal) {
    EXPECT_EQ(b.current_interval(), n);
    auto wait = b.NextBackOff();
    EXPECT_LE(wait, 2 * n);
    EXPECT_GT(wait, 2 * n - 1ms);
  }
  // 90 days since the last reset end the loop.
  auto now = std::chrono::system_clock::now();
  // The clock captures now by reference, so moving now afterwards moves the backoff's time without
  // waiting.
  settings.now = [&] { return now; };
  util::ExponentialBackOff late(settings);
  // Even one second short of the 90 days, NextBackOff already yields kStop.
  now += 90 * 24h - 1s;
  EXPECT_EQ(late.NextBackOff(), util::ExponentialBackOff::kStop);
}

TEST(CreateEngineConfig, CopiesTheSettingsAndParsesThePreSharedKey) {
  Config c = ValidConfig();
  c.IFaceBlackList = std::vector<std::string>{"wt", "docker"};
  util::Key key = util::GeneratePrivateKey();
  auto ec = createEngineConfig(c, key);
  ASSERT_TRUE(ec.ok());
  EXPECT_EQ(ec->WgIfaceName, "wt-never");
  EXPECT_EQ(ec->WgAddr, "100.100.0.1/24");
  EXPECT_EQ(ec->ServerAddr, c.ServerAddr);
  EXPECT_EQ(ec->WgPort, 51820);
  EXPECT_EQ(ec->IFaceBlackList, (std::vector<std::string>{"wt", "docker"}));
  EXPECT_TRUE(ec->WgPrivateKey == key);
  // An empty PreSharedKey is skipped rather than parsed, so the engine gets none.
  EXPECT_FALSE(ec->PreSharedKey.has_value());
  // IfaceName is left for connectAttempt, which fills it from the management answer.
  EXPECT_EQ(ec->IfaceName, "");

  util::Key psk = util::GeneratePrivateKey();
  c.PreSharedKey = psk.String();
  ec = createEngineConfig(c, key);
  ASSERT_TRUE(ec.ok());
  EXPECT_TRUE(ec->PreSharedKey && *ec->PreSharedKey == psk);

  // A pre-shared key that does not parse fails the whole result with the parser's message.
  c.PreSharedKey = "short";
  ec = createEngineConfig(c, key);
  ASSERT_FALSE(ec.ok());
  EXPECT_EQ(ec.error().Message(), util::ParseKey("short").error().Message());
}

TEST(ConnectToSignal, FailureIsAFailedPreconditionStatus) {
  testing::LogFile log;
  // 10000 is the run loop's signal port; nothing listens on this address, so the connect fails.
  const std::string addr = testsupport::LoopbackIp(2) + ":10000";
  auto client = connectToSignal(Background(), addr, util::GeneratePrivateKey());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(util::StatusCodeOf(client.error()), util::StatusCode::FailedPrecondition);
  // The prefix is how the status error renders FailedPrecondition together with the text that
  // connectToSignal builds.
  const std::string prefix =
      "rpc error: code = FailedPrecondition desc = failed connecting to Signal Service : ";
  EXPECT_EQ(client.error().Message().substr(0, prefix.size()), prefix);
  std::string cause = client.error().Message().substr(prefix.size());
  EXPECT_FALSE(cause.empty());
  // The logged line and the returned error carry the same cause text from the signal client's
  // failure.
  EXPECT_TRUE(log.Has(
      "error", "error while connecting to the Signal Exchange Service " + addr + ": " + cause));
}

}  // namespace
}  // namespace kelm::internal
