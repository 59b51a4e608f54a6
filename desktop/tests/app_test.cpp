#include "desktop/app.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/dispatcher.h"
#include "tests/net/skip.h"
#include "tests/support/temp_dir.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::desktop {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The shell's context as the App sees it: it records the events.
class RecordingContext : public shell::Context {
 public:
  void EmitEvent(const std::string& name, const shell::Value& data) override {
    util::MutexLock lock(mu_);
    events_.emplace_back(name, data);
  }
  std::vector<std::pair<std::string, shell::Value>> events() {
    util::MutexLock lock(mu_);
    return events_;
  }

 private:
  util::Mutex mu_;
  std::vector<std::pair<std::string, shell::Value>> events_ KELM_GUARDED_BY(mu_);
};

// An App that runs the stand-in kelm, whose state and configuration file
// live in a fresh folder. Run as root, the App runs only a kelm that root
// alone can change: the stand-in is copied into a folder of root's.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELM_STAND_IN_DIR", state_.path().c_str(), 1);
    ::setenv("PROGRAMDATA", data_.path().c_str(), 1);
    std::filesystem::copy_file(KELM_STAND_IN, kelm_);
    ::chmod(kelm_.c_str(), 0755);
    app_->startup(ctx_, {config_, kelm_});
  }
  void Service(const std::string& state) { WriteFile(state_.Path("service"), state + "\n"); }
  std::string Calls() { return ReadFile(state_.Path("calls")); }

  TempDir bin_;
  TempDir state_;
  TempDir data_;
  std::string kelm_ = bin_.Path("kelm");
  std::string config_ = data_.Path("Kelm/config.json");
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  std::unique_ptr<App> app_ = NewApp();
};

TEST_F(AppTest, ServiceCommandsGiveKelmsOutput) {
  Service("stopped");
  EXPECT_EQ(app_->GetStatus(), "KeLm service Stopped\n");
  EXPECT_EQ(app_->Start(), "KeLm service has been started\n");
  EXPECT_EQ(app_->GetStatus(), "KeLm service Running\n");
  // Starting a running service fails: only the status reaches the page.
  EXPECT_EQ(app_->Start(), "exit status 1");
  EXPECT_EQ(app_->Stop(), "KeLm service has been stopped\n");
  EXPECT_EQ(app_->Stop(), "exit status 1");
  EXPECT_EQ(Calls(),
            "[service][status]\n[service][start]\n[service][status]\n[service][start]\n"
            "[service][stop]\n[service][stop]\n");
}

TEST_F(AppTest, StatusWithoutTheServiceIsExitStatus1) {
  EXPECT_EQ(app_->GetStatus(), "exit status 1");
}

TEST_F(AppTest, JoinHandsTheKeyOverOnStandardInput) {
  EXPECT_FALSE(app_->Joined());
  // A key that ends with a line end keeps it: kelm takes off only the one
  // that Join adds.
  const std::string key = "key with 'quotes' \"and\" $(shell) `chars`; & | *\n";
  EXPECT_EQ(app_->Join(key), "register success\n");
  EXPECT_EQ(ReadFile(state_.Path("setup-key")), key);
  EXPECT_TRUE(app_->Joined());
  EXPECT_EQ(app_->GetIP(), "100.100.0.7/16");
  // An empty key: kelm's own failure text comes back.
  EXPECT_EQ(app_->Join(""), "--setup-key-file: standard input holds no key\n");
  EXPECT_EQ(ReadFile(state_.Path("setup-key")), "");
  EXPECT_EQ(Calls(), "[init][--setup-key-file][-]\n[init][--setup-key-file][-]\n");
  EXPECT_TRUE(ctx_->events().empty());
}

TEST_F(AppTest, MissingKelmGivesTheStartError) {
  std::string missing = state_.Path("kelm");
  app_->startup(ctx_, {config_, missing});
  std::string want = "fork/exec " + missing + ": no such file or directory";
  EXPECT_EQ(app_->Start(), want);
  EXPECT_EQ(app_->Stop(), want);
  EXPECT_EQ(app_->GetStatus(), want);
  EXPECT_EQ(app_->Join("k"), want);
}

TEST_F(AppTest, KelmThatOthersMayReplaceIsNotRunAsRoot) {
  if (::geteuid() != 0) KELM_SKIP_TEST("the check guards root's children only");
  ::chmod(bin_.path().c_str(), 0777);
  std::string want = "refusing to run " + kelm_ + " as root: " + bin_.path() +
                     " is writable by users other than root (mode 0777)";
  EXPECT_EQ(app_->Start(), want);
  EXPECT_EQ(app_->GetStatus(), want);
  EXPECT_EQ(app_->Join("k"), want);
  EXPECT_EQ(Calls(), "") << "the stand-in ran";
}

TEST_F(AppTest, ConfigurationFile) {
  // No file: not joined, and GetIP reports the file system's text.
  EXPECT_FALSE(app_->Joined());
  EXPECT_EQ(app_->GetIP(), "");
  auto events = ctx_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  EXPECT_EQ(events[0].second, "open " + config_ + ": no such file or directory");

  ASSERT_EQ(::mkdir(data_.Path("Kelm").c_str(), 0755), 0);
  struct Case {
    const char* text;
    const char* ip;
  };
  const Case cases[] = {
      {R"({"PrivateKey": "x", "WgAddr": "100.100.3.4/16"})", "100.100.3.4/16"},
      {R"({"PrivateKey": "x"})", ""},  // registration failed: joined, no address
      {R"({"WgAddr": ""})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    WriteFile(config_, c.text);
    EXPECT_TRUE(app_->Joined()) << c.text;
    EXPECT_EQ(app_->GetIP(), c.ip) << c.text;
  }
  EXPECT_EQ(ctx_->events().size(), 1u);

  // A path that cannot be reached is not joined either.
  app_->startup(ctx_, {config_ + "/inside-a-file", kelm_});
  EXPECT_FALSE(app_->Joined());
}

TEST_F(AppTest, NotificationEvent) {
  app_->EmitNotificationEvent("error", "something broke");
  auto events = ctx_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "error");
  EXPECT_EQ(events[0].second, "something broke");
}

TEST_F(AppTest, PageCallsRunAtTheSameTimeEachWithItsOwnChild) {
  // Each stand-in start waits for the other one: they finish only when both
  // run at once.
  WriteFile(state_.Path("rendezvous"), "2");
  shell::Dispatcher dispatcher(app_->Bindings());
  // A local: clang checks the guards of fields and globals only.
  std::mutex mu;
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    dispatcher.Call("Start", shell::Value::array(), [&](Result<shell::Value> r) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      std::lock_guard lock(mu);
      answers.push_back(r->get<std::string>());
    });
  }
  dispatcher.Wait();
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a.rfind("KeLm service has been started by ", 0), 0u) << a;
  EXPECT_NE(answers[0], answers[1]);
}

TEST_F(AppTest, BindingsCheckTheirArguments) {
  shell::Dispatcher dispatcher(app_->Bindings());
  EXPECT_EQ(dispatcher.Names(),
            (std::vector<std::string>{"EmitNotificationEvent", "GetIP", "GetStatus", "Join",
                                      "Joined", "Start", "Stop"}));
  auto call = [&](const std::string& name, shell::Value args) {
    std::optional<Result<shell::Value>> out;
    dispatcher.Call(name, std::move(args), [&](Result<shell::Value> r) { out = std::move(r); });
    dispatcher.Wait();
    return std::move(*out);
  };
  auto joined = call("Joined", shell::Value::array());
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, false);
  auto join = call("Join", {"k"});
  ASSERT_TRUE(join.ok());
  EXPECT_EQ(*join, "register success\n");
  auto emitted = call("EmitNotificationEvent", {"error", "text"});
  ASSERT_TRUE(emitted.ok());
  EXPECT_TRUE(emitted->is_null());

  for (auto args : {shell::Value::array(), shell::Value{1}, shell::Value{"a", "b"}}) {
    auto bad = call("Join", args);
    ASSERT_FALSE(bad.ok()) << args.dump();
    EXPECT_EQ(bad.error().Message().rfind("Join: wants 1 arguments", 0), 0u);
  }
  auto unknown = call("Install", shell::Value::array());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "no bound method Install");
  EXPECT_EQ(Calls(), "[init][--setup-key-file][-]\n");
}

TEST(DefaultAppPaths, FromTheEnvironmentAndTheProgramsFolder) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string folder(self, static_cast<size_t>(n));
  folder.resize(folder.rfind('/'));

  ::setenv("PROGRAMDATA", "/data/here", 1);
  auto set = DefaultAppPaths();
  EXPECT_EQ(set.configPath, "/data/here/Kelm/config.json");
  EXPECT_EQ(set.exePath, folder + "/kelm");
  // Unset and empty alike: kelm's own default.
  ::setenv("PROGRAMDATA", "", 1);
  EXPECT_EQ(DefaultAppPaths().configPath, "/var/lib/kelm/config.json");
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(DefaultAppPaths().configPath, "/var/lib/kelm/config.json");
}

}  // namespace
}  // namespace kelm::desktop
