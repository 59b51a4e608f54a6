// The management requests of the client (HttpPost and the reading rules)
// against the development server over real HTTPS on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "client/internal/management.h"
#include "cmd/exec.h"
#include "tests/support/devserver.h"
#include "util/key.h"

namespace kelm::internal {
namespace {

using testsupport::DevServer;

class ManagementTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = DevServer::Start({.setup_keys = {"K1"}, .sync_timeout_seconds = 2});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_EQ(setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1), 0);
  }

  // Registers a fresh key; its public key text.
  std::string Register() {
    std::string pub = util::GeneratePrivateKey().PublicKey().String();
    auto body = RequestBody(
        {{"hostname", "h"}, {"os", "o"}, {"pubkey", pub}, {"setupkey", "K1"}, {"version", "v1.2"}});
    auto answer = HttpPost(RegisterURL(server_->address()), *body);
    EXPECT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_NE(answer->find("\"addr\""), std::string::npos) << *answer;
    return pub;
  }

  nlohmann::json Post(const char* path, const std::string& pub, const ContextPtr& ctx = nullptr) {
    auto text = HttpPost(ManagementURL(server_->address(), path), *PubKeyBody(pub), ctx);
    EXPECT_TRUE(text.ok()) << text.error().Message();
    auto answer = ParseAnswer(text.ok() ? *text : "{}");
    EXPECT_TRUE(answer.ok()) << *text;
    return answer.ok() ? *answer : nlohmann::json::object();
  }

  void Control(const std::string& line) {
    auto r = server_->Control(line);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(*r, "ok") << line;
  }

  std::unique_ptr<DevServer> server_;
};

TEST_F(ManagementTest, ConfigurationTurnsAndPeers) {
  std::string a = Register();
  std::string b = Register();
  Control("set-iface " + a + " eth7");
  Control("set-routes " + b + " 10.20.0.0/16,10.30.0.0/24");
  Control(
      R"(set-turns [{"url":"stun:127.0.0.1:3478"},{"url":"turn:127.0.0.1:3478","username":"u","password":"p"}])");

  nlohmann::json conf = Post(kGetWgConfPath, a);
  EXPECT_FALSE(HasMember(conf, "err")) << conf;
  EXPECT_EQ(MemberText(conf, "wgAddr").rfind("100.100.", 0), 0u);
  EXPECT_EQ(MemberText(conf, "ifaceName"), "eth7");

  nlohmann::json turns = Post(kGetTurnsPath, a);
  EXPECT_FALSE(HasMember(turns, "err"));
  auto list = MemberList(turns, "turns");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(MemberText(list[1], "username"), "u");

  auto peers = MemberList(Post(kGetAllPeersPath, a), "peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(MemberText(peers[0], "pubkey"), b);
  EXPECT_TRUE(MemberText(peers[0], "allowedips").ends_with("/32,10.20.0.0/16,10.30.0.0/24"));

  // An unknown peer gets an error member; so does a path that is not
  // served, whose 404 body is read all the same.
  EXPECT_EQ(MemberText(Post(kGetWgConfPath, util::GeneratePrivateKey().String()), "err"),
            "peer is not registered");
  EXPECT_EQ(MemberText(Post("/v1/nothing", a), "err"), "not found");
}

// Members that never come online: in every other peer's list under keys of
// their own, and left out of an update for every peer.
TEST_F(ManagementTest, AbsentMembersAreListedAndTakeNoUpdates) {
  std::string a = Register();
  Control("add-absent 3");
  auto peers = MemberList(Post(kGetAllPeersPath, a), "peers");
  ASSERT_EQ(peers.size(), 3u);
  std::set<std::string> keys;
  for (const auto& p : peers) {
    EXPECT_TRUE(util::ParseKey(MemberText(p, "pubkey")).ok()) << p;
    EXPECT_TRUE(MemberText(p, "allowedips").starts_with("100.100.")) << p;
    keys.insert(MemberText(p, "pubkey"));
  }
  EXPECT_EQ(keys.size(), 3u);
  Control("push * add " + a);
  auto text = server_->ControlOk("peers");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto listed = nlohmann::json::parse(*text);
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& p : listed) {
    EXPECT_EQ(p["pendingUpdates"], 0) << p;
  }
  auto bad = server_->Control("add-absent 0");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(*bad, "error add-absent takes a count from 1 to 60000");
}

TEST_F(ManagementTest, SyncPeersIsHeldUntilAnUpdateAndOtherPostsGoOn) {
  std::string a = Register();
  std::string b = Register();
  auto held = std::async(std::launch::async, [&] { return Post(kSyncPeersPath, a); });
  // Several posts at once through the one client while the request is held.
  std::vector<std::future<std::string>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::async(std::launch::async,
                                [&] { return MemberText(Post(kGetWgConfPath, b), "wgAddr"); }));
  }
  for (auto& o : others) EXPECT_EQ(o.get().rfind("100.100.", 0), 0u);
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Control("push " + a + " add " + b);
  nlohmann::json update = held.get();
  EXPECT_EQ(MemberText(update, "op"), "add");
  auto peers = MemberList(update, "peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(MemberText(peers[0], "pubkey"), b);

  // Nothing queued: after the bounded time the answer is "none".
  EXPECT_EQ(MemberText(Post(kSyncPeersPath, a), "op"), "none");
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(ManagementTest, ContextEndsAHeldRequest) {
  std::string a = Register();
  Control("push " + a + " del");  // first answer right away; the next is held
  EXPECT_EQ(MemberText(Post(kSyncPeersPath, a), "op"), "del");
  auto [ctx, cancel] = WithCancel(Background());
  auto held = std::async(std::launch::async, [&, ctx = ctx] {
    return HttpPost(ManagementURL(server_->address(), kSyncPeersPath), *PubKeyBody(a), ctx);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  auto r = held.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "Post \"https://" + server_->address() + "/v1/syncPeers\": context canceled");
}

// A client that polls anew (as after a restart) takes over: its former
// request, still held, is answered at once with nothing, and the update
// goes to the new one.
TEST_F(ManagementTest, NewerSyncPeersRequestEndsTheOlderOne) {
  std::string a = Register();
  std::string b = Register();
  auto older = std::async(std::launch::async, [&] { return Post(kSyncPeersPath, a); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto newer = std::async(std::launch::async, [&] { return Post(kSyncPeersPath, a); });
  ASSERT_EQ(older.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(MemberText(older.get(), "op"), "none");
  EXPECT_EQ(newer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  Control("push " + a + " add " + b);
  EXPECT_EQ(MemberText(newer.get(), "op"), "add");
}

// The largest answer is read whole; one byte more is refused.
TEST_F(ManagementTest, AnswersAreCappedAtTheirLimit) {
  std::string a = Register();
  auto answer_of = [](size_t size) {
    std::string head = "{\"wgAddr\":\"100.100.0.9/16\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  for (size_t size : {kMaxAnswerSize, kMaxAnswerSize + 1}) {
    Control("answer-once " + std::string(kGetWgConfPath) + " 200 " + answer_of(size));
    std::string url = ManagementURL(server_->address(), kGetWgConfPath);
    auto text = HttpPost(url, *PubKeyBody(a));
    if (size == kMaxAnswerSize) {
      ASSERT_TRUE(text.ok()) << text.error().Message();
      EXPECT_EQ(text->size(), size);
      EXPECT_EQ(MemberText(*ParseAnswer(*text), "wgAddr"), "100.100.0.9/16");
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().Message(),
                "Post \"" + url + "\": answer body larger than 8388608 bytes");
    }
  }
}

// A management service that goes down answers nothing, a held request
// included, and comes back with what it knew.
TEST_F(ManagementTest, DownAndBackAgain) {
  std::string a = Register();
  std::string b = Register();
  auto held = std::async(std::launch::async, [&] {
    return HttpPost(ManagementURL(server_->address(), kSyncPeersPath), *PubKeyBody(a));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Control("stop-management");
  auto cut = held.get();
  EXPECT_FALSE(cut.ok()) << *cut;
  auto refused = HttpPost(ManagementURL(server_->address(), kGetWgConfPath), *PubKeyBody(a));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(*server_->Control("stop-management"),
            "error the management service is stopped already");

  Control("push " + a + " del " + b);  // queued while down
  Control("start-management");
  EXPECT_EQ(MemberText(Post(kGetWgConfPath, b), "wgAddr").rfind("100.100.", 0), 0u);
  EXPECT_EQ(MemberText(Post(kSyncPeersPath, a), "op"), "del");
  EXPECT_EQ(server_->Stop(), 0);
}

// The signal service stops (its port is closed) and starts again on the
// same port.
TEST_F(ManagementTest, SignalServiceStopsAndStarts) {
  auto port_open = [&] {
    auto [r, err] =
        cmd::Exec({"bash", {"-c", "exec 3<>/dev/tcp/" + server_->address() + "/10000"}, "", false});
    return !err && r.ExitCode == 0;
  };
  EXPECT_TRUE(port_open());
  Control("stop-signal");
  EXPECT_FALSE(port_open());
  Control("start-signal");
  EXPECT_TRUE(port_open());
  EXPECT_EQ(*server_->Control("start-signal"), "error the signal service runs already");
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace kelm::internal
