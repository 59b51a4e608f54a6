// A connection's attempt with a signalling pair inside the test: offers
// and answers go straight to the other connection. Candidates are not
// handed over here, so no attempt gets as far as a way to the peer (that
// needs a tunnel device: see the system tests).
#include "client/internal/peer/conn.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "util/format.h"
#include "util/key.h"
#include "util/log.h"
#include "util/task_group.h"

namespace kelm::peer {
namespace {

using namespace std::chrono_literals;

// Every interface but loopback, so the agents stay on loopback.
std::vector<std::string> AllButLoopback() {
  std::vector<std::string> out;
  if (auto* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) {
      if (std::string(i->if_name) != "lo") out.push_back(i->if_name);
    }
    if_freenameindex(list);
  }
  return out;
}

ConnConfig Config(const std::string& local, const std::string& remote,
                  std::chrono::milliseconds timeout) {
  ConnConfig c;
  c.Key = remote;
  c.LocalKey = local;
  c.InterfaceBlackList = AllButLoopback();
  c.Timeout = timeout;
  c.LocalWgPort = 51820;
  return c;
}

// What one side's callbacks saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int offers = 0;
  int answers = 0;
  std::vector<bool> answerTaken;
  OfferAnswer lastOffer;

  void WaitOffers(int n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return offers >= n; }));
  }
};

// Offers and answers of a go to b (when b is set), straight into its
// hand-offs, as the engine's signal handler would pass them.
void Wire(Conn& a, Seen& seen, std::weak_ptr<Conn> to) {
  a.SetSignalOffer([&seen, to](const OfferAnswer& o) {
    if (auto b = to.lock()) b->OnRemoteOffer(o);
    std::lock_guard l(seen.mu);
    ++seen.offers;
    seen.lastOffer = o;
    seen.cv.notify_all();
    return Error();
  });
  a.SetSignalAnswer([&seen, to](const OfferAnswer& o) {
    auto b = to.lock();
    bool taken = b ? b->OnRemoteAnswer(o) : false;
    std::lock_guard l(seen.mu);
    ++seen.answers;
    seen.answerTaken.push_back(taken);
    seen.cv.notify_all();
    return Error();
  });
  a.SetSignalCandidate([](const ice::Candidate&) { return Error(); });
}

const std::string kA = "A" + std::string(43, 'a');
const std::string kB = "B" + std::string(43, 'b');

TEST(Conn, TimesOutWithoutOfferOrAnswer) {
  auto c = NewConn(Config(kA, kB, 1500ms));
  Seen seen;
  Wire(*c, seen, {});
  Error err = c->Open();
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ConnectionTimeoutError>(), nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "connection to peer " + kB + " timed out after 1.5s");
  EXPECT_EQ(c->Status(), StatusDisconnected);
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.offers, 1);
  EXPECT_EQ(seen.lastOffer.WgListenPort, 51820);
  EXPECT_EQ(seen.lastOffer.Version, "v1.2");
  EXPECT_FALSE(seen.lastOffer.IceCredentials.UFrag.empty());
  EXPECT_FALSE(seen.lastOffer.IceCredentials.Pwd.empty());
}

// A close request, or the owner letting go of the connection, while Open
// waits for the offer ends the attempt as closed. Only letting go stays:
// the next attempt ends the same way instead of waiting out its time-out,
// and a close request keeps its own rule.
TEST(Conn, CloseOrAbandonWhileWaitingForTheOffer) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandon" : "close");
    auto c = NewConn(Config(kA, kB, 30s));
    Seen seen;
    Wire(*c, seen, {});
    auto open = std::async(std::launch::async, [c] { return c->Open(); });
    seen.WaitOffers(1);
    std::this_thread::sleep_for(50ms);
    if (abandon) {
      c->Abandon();
    } else {
      EXPECT_FALSE(c->Close());
    }
    Error err = open.get();
    ASSERT_NE(err.As<ConnectionClosedError>(), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "connection to peer " + kB + " has been closed");
    EXPECT_EQ(c->Status(), StatusDisconnected);
    if (!abandon) continue;
    Error again = c->Open();
    EXPECT_NE(again.As<ConnectionClosedError>(), nullptr) << again.Message();
    EXPECT_NE(c->Close().As<ConnectionAlreadyClosedError>(), nullptr);
  }
}

TEST(Conn, HandOffsWithoutAWaitingAttemptAreRefused) {
  auto c = NewConn(Config(kA, kB, 1s));
  Seen seen;
  Wire(*c, seen, {});
  Error err = c->Close();
  ASSERT_NE(err.As<ConnectionAlreadyClosedError>(), nullptr);
  EXPECT_EQ(err.Message(), "connection to peer " + kB + " has been already closed");
  EXPECT_FALSE(c->OnRemoteOffer(OfferAnswer{{"u", "p"}, 51820, "v1.2"}));
  EXPECT_FALSE(c->OnRemoteAnswer(OfferAnswer{{"u", "p"}, 51820, "v1.2"}));
  auto cand = ice::ParseCandidate("1 1 udp 2130706431 127.0.0.1 5000 typ host");
  c->OnRemoteCandidate(*cand);  // no agent: dropped
  // None of it is remembered: the next attempt waits for its own offer.
  Error open = c->Open();
  EXPECT_NE(open.As<ConnectionTimeoutError>(), nullptr) << open.Message();
}

// The remote answer can come back before the offer's send has returned
// (here inside it): the attempt waits for it already, and goes on to ICE.
// A send that fails ends the attempt with its error, also when an answer
// came back first.
TEST(Conn, AnswerThatComesBackDuringTheOfferIsTaken) {
  const OfferAnswer remote{{"remoteufragremot", "remotepasswordremotepassword"}, 51820, "v1.2"};
  for (bool sendFails : {false, true}) {
    SCOPED_TRACE(sendFails ? "the send fails" : "the send succeeds");
    auto c = NewConn(Config(kA, kB, 30s));
    Seen seen;
    Wire(*c, seen, {});
    std::weak_ptr<Conn> weak = c;
    std::atomic<bool> taken{false};
    c->SetSignalOffer([&, weak](const OfferAnswer&) {
      if (auto self = weak.lock()) taken = self->OnRemoteAnswer(remote);
      return sendFails ? NewError("no connection to signal") : Error();
    });
    std::promise<Error> result;
    c->Open([&result](Error err) { result.set_value(std::move(err)); });
    auto ended = result.get_future();
    if (sendFails) {
      ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(taken);
      EXPECT_EQ(ended.get().Message(), "no connection to signal");
      EXPECT_EQ(c->Status(), StatusDisconnected);
      continue;
    }
    for (int i = 0; i < 500 && c->Status() != StatusConnecting; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(taken);
    EXPECT_EQ(c->Status(), StatusConnecting);
    c->Abandon();
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    EXPECT_NE(ended.get().As<ConnectionClosedError>(), nullptr);
  }
}

// Both sides start at once: each answers the other's offer, and the answers,
// which nobody waits for any more, are dropped. Without candidates the
// attempts then fail in ICE; a close request meanwhile is refused.
TEST(Conn, BothSidesOfferAtOnceAndCloseIsRefusedWhileConnecting) {
  util::TaskGroup deliveries;
  auto a = NewConn(Config(kA, kB, 10s));
  auto b = NewConn(Config(kB, kA, 10s));
  Seen sa, sb;
  Wire(*a, sa, b);
  Wire(*b, sb, a);
  // Each offer is delivered once both sides have sent theirs, and each
  // answer only half a second later, so that both offers are taken first.
  std::atomic<int> sent{0};
  // The callbacks hold the other side weakly: the two connections must not
  // keep each other alive.
  auto gate = [&sent, &deliveries](Conn& c, Seen& seen, std::weak_ptr<Conn> to) {
    c.SetSignalOffer([&seen, to, &sent, &deliveries](const OfferAnswer& o) {
      ++sent;
      Error started = deliveries.Go([to, o, &sent] {
        for (int i = 0; i < 500 && sent < 2; ++i) std::this_thread::sleep_for(2ms);
        for (int i = 0; i < 200; ++i) {
          auto other = to.lock();
          if (!other || other->OnRemoteOffer(o)) break;
          std::this_thread::sleep_for(5ms);
        }
      });
      std::lock_guard l(seen.mu);
      ++seen.offers;
      seen.cv.notify_all();
      return started;
    });
    c.SetSignalAnswer([&seen, to, &deliveries](const OfferAnswer& o) {
      return deliveries.Go([&seen, to, o] {
        std::this_thread::sleep_for(500ms);
        auto other = to.lock();
        bool taken = other && other->OnRemoteAnswer(o);
        std::lock_guard l(seen.mu);
        ++seen.answers;
        seen.answerTaken.push_back(taken);
      });
    });
  };
  gate(*a, sa, b);
  gate(*b, sb, a);
  auto openA = std::async(std::launch::async, [a] { return a->Open(); });
  auto openB = std::async(std::launch::async, [b] { return b->Open(); });

  for (int i = 0; i < 200 && (a->Status() != StatusConnecting || b->Status() != StatusConnecting);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a->Status(), StatusConnecting);
  Error refused = a->Close();
  EXPECT_NE(refused.As<ConnectionAlreadyClosedError>(), nullptr);

  Error ea = openA.get();
  Error eb = openB.get();
  deliveries.Wait();
  EXPECT_TRUE(ea && eb);
  EXPECT_EQ(ea.As<ConnectionClosedError>(), nullptr) << ea.Message();
  EXPECT_EQ(eb.As<ConnectionClosedError>(), nullptr) << eb.Message();
  EXPECT_EQ(a->Status(), StatusDisconnected);
  for (Seen* s : {&sa, &sb}) {
    std::lock_guard l(s->mu);
    EXPECT_EQ(s->answers, 1);
    EXPECT_EQ(s->answerTaken, std::vector<bool>{false});
  }
}

// A close request, or the owner letting go (Abandon), at each step of an
// attempt that has no tunnel: only a waiting attempt takes a close request;
// a refused one leaves the attempt going (it reaches ICE), while letting go
// ends the attempt as closed at its next step, or at once while ICE
// connects.
TEST(Conn, CloseOrAbandonAtEachStep) {
  enum class Step { AwaitingOffer, SendingAnswer, ConnectingIce, AfterTheEnd };
  struct Case {
    const char* name;
    Step step;
    bool abandon;
    bool taken;  // Close's answer (Abandon answers nothing)
  } cases[] = {
      {"close while awaiting the offer", Step::AwaitingOffer, false, true},
      {"abandon while awaiting the offer", Step::AwaitingOffer, true, true},
      {"close while sending the answer", Step::SendingAnswer, false, false},
      {"abandon while sending the answer", Step::SendingAnswer, true, true},
      {"close while ICE connects", Step::ConnectingIce, false, false},
      {"abandon while ICE connects", Step::ConnectingIce, true, true},
      {"close after the attempt ended", Step::AfterTheEnd, false, false},
  };
  const OfferAnswer remote{{"remoteufragremot", "remotepasswordremotepassword"}, 51820, "v1.2"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = NewConn(Config(kA, kB, k.step == Step::AfterTheEnd ? 500ms : 30s));
    Seen seen;
    Wire(*c, seen, {});
    std::promise<void> answering;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    c->SetSignalAnswer([&](const OfferAnswer&) {
      answering.set_value();
      released.wait();
      return Error();
    });
    std::promise<Error> result;
    c->Open([&result](Error err) { result.set_value(std::move(err)); });
    auto ended = result.get_future();
    if (k.step == Step::AfterTheEnd) {
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
      EXPECT_NE(ended.get().As<ConnectionTimeoutError>(), nullptr);
      EXPECT_NE(c->Close().As<ConnectionAlreadyClosedError>(), nullptr);
      continue;
    }
    seen.WaitOffers(1);
    std::this_thread::sleep_for(50ms);
    // What the step's close or abandon does, from another task, as the
    // engine's would.
    auto act = [&] {
      if (k.abandon) {
        c->Abandon();
        return Error();
      }
      return c->Close();
    };
    std::future<Error> acted;
    if (k.step == Step::AwaitingOffer) {
      acted = std::async(std::launch::async, act);
    } else if (k.step == Step::SendingAnswer) {
      ASSERT_TRUE(c->OnRemoteOffer(remote));
      answering.get_future().wait();
      // The answer's send holds the connection's mutex: Close waits for
      // it, Abandon does not.
      acted = std::async(std::launch::async, act);
      std::this_thread::sleep_for(100ms);
      release.set_value();
    } else {
      release.set_value();
      ASSERT_TRUE(c->OnRemoteAnswer(remote));
      for (int i = 0; i < 500 && c->Status() != StatusConnecting; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(c->Status(), StatusConnecting);
      acted = std::async(std::launch::async, act);
    }
    Error answer = acted.get();
    if (k.taken) {
      EXPECT_FALSE(answer) << answer.Message();
    } else {
      EXPECT_NE(answer.As<ConnectionAlreadyClosedError>(), nullptr) << answer.Message();
      // Refused: the attempt goes on into ICE; letting go ends it there.
      for (int i = 0; i < 500 && c->Status() != StatusConnecting; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(c->Status(), StatusConnecting);
      EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
      c->Abandon();
    }
    // Ended as closed, and at once: ICE would fail only after its time-out.
    ASSERT_EQ(ended.wait_for(3s), std::future_status::ready);
    Error err = ended.get();
    EXPECT_NE(err.As<ConnectionClosedError>(), nullptr) << err.Message();
    EXPECT_EQ(c->Status(), StatusDisconnected);
  }
}

// A flood of remote candidates while the connection's mutex is held (here
// by the offer's send, as a clean-up holds it while the agent closes): one
// worker waits for the mutex, a bounded number of candidates waits behind
// it, the rest is dropped with one warn line, and the attempt goes on.
TEST(Conn, FloodOfRemoteCandidatesCostsOneThread) {
  testsupport::TempDir dir;
  const std::string logPath = dir.Path("conn.log");
  ASSERT_FALSE(log::InitLog("debug", logPath));
  struct LogOff {
    ~LogOff() { log::Shutdown(); }
  } logOff;

  auto c = NewConn(Config(kA, kB, 30s));
  Seen seen;
  Wire(*c, seen, {});
  std::promise<void> sending;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  c->SetSignalOffer([&](const OfferAnswer&) {
    sending.set_value();
    released.wait();
    return Error();
  });
  auto open = std::async(std::launch::async, [c] { return c->Open(); });
  sending.get_future().wait();

  const size_t before = testsupport::ThreadCount();
  size_t most = before;
  for (int i = 0; i < 10000; ++i) {
    auto cand =
        ice::ParseCandidate(util::Sprintf("1 1 udp 2130706431 127.0.0.1 %d typ host", 1024 + i));
    ASSERT_TRUE(cand);
    c->OnRemoteCandidate(*cand);
    if (i % 100 == 0) most = std::max(most, testsupport::ThreadCount());
  }
  most = std::max(most, testsupport::ThreadCount());
  EXPECT_LE(most, before + 1);

  release.set_value();
  // The attempt waits for the remote offer or answer as usual.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(c->Close());
  Error err = open.get();
  EXPECT_NE(err.As<ConnectionClosedError>(), nullptr) << err.Message();

  log::Shutdown();
  const std::string text = testsupport::ReadFile(logPath);
  const std::string dropped = "dropping remote candidates of peer " + kB;
  size_t lines = 0;
  for (size_t at = text.find(dropped); at != std::string::npos; at = text.find(dropped, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(
      text.find("level=warning msg=" + log::QuoteValue(dropped + ": 256 are waiting already")),
      std::string::npos);
}

}  // namespace
}  // namespace kelm::peer
