// The real kelm binary: its help, errors and exit statuses, and
// registration against the development server over real HTTPS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/internal/config.h"
#include "tests/net/skip.h"
#include "tests/support/cmdline_watch.h"
#include "tests/support/devserver.h"
#include "tests/support/loopback.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"
#include "util/key.h"

namespace kelm {
namespace {

using testsupport::DevServer;
using testsupport::ProgramRun;
using testsupport::ReadFile;
using testsupport::RunKelm;
using testsupport::TempDir;
using testsupport::WriteFile;

// True when line begins with the local date and time as the entry
// writes them: "2024/05/01 11:45:09 ".
bool HasDatedPrefix(const std::string& line) {
  // Each '0' in this pattern stands for any digit and every other character must match exactly;
  // the pattern is 20 characters long, which is why the callers cut 20 characters off a dated
  // line.
  const std::string form = "0000/00/00 00:00:00 ";
  // A shorter line cannot hold the prefix, and this check keeps the loop below from indexing past
  // its end.
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    // For "2024/05/01 11:45:09 ", position 0 needs a digit, position 4 must be '/', and position
    // 19 must be the trailing space.
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// Gathers the exit status and both streams, for failure messages.
std::string Describe(const ProgramRun& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// Failures here use EXPECT, so the test goes on; an unreadable file is parsed as an empty object,
// and a failed parse gives a default Config, whose empty fields then fail the callers'
// comparisons.
internal::Config LoadConfig(const std::string& path) {
  auto v = util::ReadJson(path);
  EXPECT_TRUE(v.ok()) << path;
  auto c = internal::FromJson(v.ok() ? *v : nlohmann::ordered_json::object());
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : internal::Config{};
}

// The private key in the file at path never shows in what kelm printed.
void ExpectNoSecret(const ProgramRun& r, const std::string& config_path) {
  std::string key = LoadConfig(config_path).PrivateKey;
  // An empty key would be found at position 0 of any output, so an empty key stops the helper
  // before the checks.
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(r.out.find(key), std::string::npos) << "private key on standard output";
  EXPECT_EQ(r.err.find(key), std::string::npos) << "private key on standard error";
}

TEST(KelmCli, VersionAndHelpGoToStandardOutput) {
  // "--" ends the flags: the words after it still name commands, and past
  // those they are positional arguments, which version ignores.
  std::vector<std::vector<std::string>> versions = {
      {"version", "extra", "words"},
      {"--", "version"},
      {"version", "--", "-x", "--bogus"},
      {"--config", "/nonexistent/c.json", "--", "version", "--help", "--"}};
  // Every argument list here has at least two words, so args[1] is in range.
  for (const auto& args : versions) {
    ProgramRun v = RunKelm(args);
    EXPECT_EQ(v.status, 0) << args[1] << "\n" << Describe(v);
    // Only the version text itself, with no log line or other output.
    EXPECT_EQ(v.out, "v1.2\n") << args[1];
    EXPECT_EQ(v.err, "") << args[1];
  }

  // The empty list runs kelm with no arguments at all; all of these print usage on standard output
  // with status 0.
  std::vector<std::vector<std::string>> helps = {{},
                                                 {"--help"},
                                                 {"service"},
                                                 {"service", "foo"},
                                                 {"init", "-h"},
                                                 {"help", "service"},
                                                 {"completion"},
                                                 {"service", "run", "--help"},
                                                 {"--", "service"},
                                                 {"help", "--", "service"},
                                                 {"service", "--", "--help"},
                                                 {"--"}};
  for (const auto& args : helps) {
    ProgramRun r = RunKelm(args);
    // The first one or two words name the case; "(none)" stands for the empty list.
    std::string name = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.status, 0) << name << "\n" << Describe(r);
    EXPECT_NE(r.out.find("Usage:\n"), std::string::npos) << name;
    EXPECT_NE(r.out.find("--setup-key string"), std::string::npos) << name;
    EXPECT_EQ(r.err, "") << name;
  }
  // The service help alone is checked for its own description, to tell it apart from the top-level
  // help.
  EXPECT_NE(RunKelm({"service"}).out.find("uninstalls KeLm service from system"),
            std::string::npos);
}

TEST(KelmCli, RefusedArgumentsAndFailingHandlersEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string error;        // the text after "Error: "
    std::string extra;        // a line the parser adds
    std::string logged = "";  // a log line written before
  } cases[] = {
      {{"foo"}, "unknown command \"foo\" for \"kelm\"", "Run 'kelm --help' for usage.\n"},
      {{"--server", "x", "bogus", "init"},
       "unknown command \"bogus\" for \"kelm\"",
       "Run 'kelm --help' for usage.\n"},
      {{"--bogus"}, "unknown flag: --bogus", ""},
      {{"--", "foo"}, "unknown command \"foo\" for \"kelm\"", "Run 'kelm --help' for usage.\n"},
      {{"--", "--server", "x", "version"},
       "unknown command \"--server\" for \"kelm\"",
       "Run 'kelm --help' for usage.\n"},
      {{"init", "--nope=1"}, "unknown flag: --nope", ""},
      {{"version", "-x"}, "unknown flag: -x", ""},
      {{"init", "--config"}, "flag needs an argument: --config", ""},
      {{"init", "--setup-key", "k", "--setup-key-file=/nonexistent/k"},
       "give --setup-key or --setup-key-file, not both",
       ""},
      // A handler that fails: the foreground run refuses a level name
      // before it reads or makes a configuration file.
      {{"up", "--log-level", "verbose", "--config", "/nonexistent/config.json"},
       "failed initializing log not a valid log level: \"verbose\"",
       "",
       "level=error msg=\"Failed parsing log-level verbose: not a valid log level: "
       "\\\"verbose\\\"\"\n"},
  };
  for (const auto& c : cases) {
    ProgramRun r = RunKelm(c.args);
    // A refusal writes nothing to standard output; everything goes to standard error.
    EXPECT_EQ(r.status, 1) << c.error << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << c.error;
    std::string err = r.err;
    // When a log line comes first, only its end is compared, since the start of the line is not
    // fixed; the line is then dropped so the rest can be checked as for the other cases.
    if (!c.logged.empty()) {
      // Without a newline, npos + 1 wraps to 0: the empty prefix fails the check and nothing is
      // erased.
      size_t end = err.find('\n') + 1;
      EXPECT_TRUE(err.substr(0, end).ends_with(c.logged)) << Describe(r);
      err.erase(0, end);
    }
    // The parser's error line, followed by its extra line when the case has one (an empty string
    // otherwise).
    std::string head = "Error: " + c.error + "\n" + c.extra;
    ASSERT_EQ(err.substr(0, head.size()), head) << Describe(r);
    // After the head, the same error is written again as a dated log line, for example "2024/05/01
    // 11:45:09 unknown flag: --bogus\n".
    std::string dated = err.substr(head.size());
    ASSERT_TRUE(HasDatedPrefix(dated)) << dated;
    // Skips the 20-character date and time to compare the text that follows.
    EXPECT_EQ(dated.substr(20), c.error + "\n");
  }
}

TEST(KelmInit, RegistersAndStoresTheAddress) {
  auto server = DevServer::Start({.setup_keys = {"SETUP-1"}});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  TempDir dir;
  // The Kelm directory does not exist yet inside the fresh temp dir, so this run must create it
  // before it can write the file.
  std::string config = dir.Path("Kelm/config.json");
  ProgramRun r = RunKelm(
      {"init", "--server", (*server)->address(), "--config", config, "--setup-key", "SETUP-1"},
      {(*server)->TrustEnv()});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "register success\n");
  EXPECT_NE(r.err.find("level=info msg=\"generating new config " + config + "\""),
            std::string::npos)
      << r.err;
  ExpectNoSecret(r, config);

  // The control answer is "ok " followed by a JSON list of peers; the prefix is checked, then the
  // JSON is parsed from character 3 on.
  auto peers = (*server)->Control("peers");
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->rfind("ok ", 0), 0u) << *peers;
  auto list = nlohmann::json::parse(peers->substr(3));
  ASSERT_EQ(list.size(), 1u);
  internal::Config c = LoadConfig(config);
  // The file holds the address that the server handed out at registration.
  EXPECT_EQ(c.WgAddr, list[0]["addr"]);
  EXPECT_EQ(c.ServerAddr, (*server)->address());
  // The public key derived from the stored private key is the one the server registered.
  EXPECT_EQ(list[0]["pubkey"], util::ParseKey(c.PrivateKey)->PublicKey().String());
  EXPECT_EQ(list[0]["version"], "v1.2");
  EXPECT_FALSE(list[0]["os"].get<std::string>().empty());

  // Registering again keeps the key and the address.
  ProgramRun again = RunKelm(
      {"init", "--server", (*server)->address(), "--config", config, "--setup-key", "SETUP-1"},
      {(*server)->TrustEnv()});
  EXPECT_EQ(again.out, "register success\n");
  // The second run reuses the existing file: the same private key and the same address.
  EXPECT_EQ(LoadConfig(config).PrivateKey, c.PrivateKey);
  EXPECT_EQ(LoadConfig(config).WgAddr, c.WgAddr);
  EXPECT_EQ((*server)->Stop(), 0) << "the devserver shuts down cleanly";
}

TEST(KelmInit, EveryFailurePrintsItsTextAndEndsWithStatusZero) {
  auto server = DevServer::Start({.setup_keys = {"SETUP-1"}});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  DevServer& s = **server;
  // The URL kelm posts to, with port 7443 and the register path; the untrusted-certificate case
  // expects it in its error text.
  const std::string url = "https://" + s.address() + ":7443/v1/register";
  TempDir other_dir;  // a CA that did not sign the server's certificate
  auto other_pki = testsupport::MakeServerPki(other_dir.path(), "127.0.0.1");
  ASSERT_TRUE(other_pki.ok());

  struct Case {
    std::string name;
    std::string setup_key;
    std::string answer_once;  // a control line before the run
    std::string server;       // empty: the devserver
    std::string trust;        // SSL_CERT_FILE
    std::string out_prefix;
    std::string out_suffix;
  } cases[] = {
      {"refused setup key", "WRONG", "", "", s.ca_file(), "invalid setup key\n", ""},
      {"empty setup key", "", "", "", s.ca_file(), "invalid setup key\n", ""},
      {"server down", "SETUP-1", "", testsupport::LoopbackIp(2), s.ca_file(), "Post \"https://",
       "Couldn't connect to server\n"},
      {"certificate not trusted", "SETUP-1", "", "", other_pki->ca_cert,
       "Post \"" + url + "\": SSL certificate problem", "\n"},
      {"answer not JSON", "SETUP-1", "answer-once /v1/register 502 <html>bad gateway</html>", "",
       s.ca_file(), "management answer is not JSON: json: syntax error at line 1, column 1\n", ""},
      {"err not a text", "SETUP-1", "answer-once /v1/register 200 {\"err\": false}", "",
       s.ca_file(), "false\n", ""},
      {"neither err nor addr", "SETUP-1", "answer-once /v1/register 500 {}", "", s.ca_file(),
       "register success\n", ""},
  };
  // A fresh directory for each case, so no file is carried over from the one before.
  for (const auto& c : cases) {
    TempDir dir;
    std::string config = dir.Path("config.json");
    // Sets up a single canned reply for the next request to that path before kelm runs; the
    // control must answer "ok".
    if (!c.answer_once.empty()) {
      ASSERT_EQ(*s.Control(c.answer_once), "ok");
    }
    std::string host = c.server.empty() ? s.address() : c.server;
    ProgramRun r =
        RunKelm({"init", "--server", host, "--config", config, "--setup-key", c.setup_key},
                {"SSL_CERT_FILE=" + c.trust});
    // init ends with status 0 even when registration fails; the failure text goes to standard
    // output.
    EXPECT_EQ(r.status, 0) << c.name << "\n" << Describe(r);
    // rfind at position 0 returning 0 means the output starts with the prefix.
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.name << "\n" << Describe(r);
    EXPECT_TRUE(r.out.ends_with(c.out_suffix)) << c.name << "\n" << Describe(r);
    // The file was made before anything was sent, and stays.
    EXPECT_TRUE(std::filesystem::exists(config)) << c.name;
    // The file keeps the address it was created with, since no case here gets an address from the
    // server, not even the one that prints "register success".
    EXPECT_EQ(LoadConfig(config).WgAddr, "100.100.0.1/24") << c.name;
    ExpectNoSecret(r, config);
  }
}

TEST(KelmInit, BrokenConfigurationFiles) {
  TempDir dir;
  std::string config = dir.Path("config.json");
  struct Case {
    std::string file;
    std::string out;
  } cases[] = {
      {"{\"WgPort\": \"x\"}",
       "get config file: json: cannot unmarshal string into Config field WgPort of type int64"},
      {"not json", "get config file: json: syntax error at line 1, column 2"},
      {"{\"PrivateKey\": \"c2VjcmV0\", \"WgIface\": \"wg0\"}",
       "failed parsing Wireguard key: [incorrect key size: 6]"},
  };
  for (const auto& c : cases) {
    // The same path is overwritten with each broken file in turn.
    WriteFile(config, c.file);
    ProgramRun r = RunKelm({"init", "--server", "127.0.0.9", "--config", config});
    EXPECT_EQ(r.status, 0);
    // The expected texts end without a newline, and nothing else reaches standard output.
    EXPECT_EQ(r.out, c.out) << Describe(r);
    // The key text from the third file must show in neither stream, and every case checks this.
    EXPECT_EQ(r.out.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(r.err.find("c2VjcmV0"), std::string::npos);
  }
}

TEST(KelmInit, WithoutServerPostsToTheStoredHostAndDefaultsFollowProgramData) {
  auto server = DevServer::Start({.setup_keys = {"SETUP-1"}});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // An empty --server, or none: the host and the pre-shared key that the
  // file holds.
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "--server="}, {"init"}}) {
    TempDir dir;
    std::string config = dir.Path("Kelm/config.json");
    internal::Config stored;
    stored.PrivateKey = internal::generateKey();
    stored.PreSharedKey = util::GeneratePrivateKey().String();
    stored.ServerAddr = (*server)->address();
    stored.WgPort = 51820;
    stored.WgAddr = "100.100.0.1/24";
    // The file has to be at PROGRAMDATA/Kelm/config.json, where kelm looks when no --config is
    // given.
    std::filesystem::create_directories(dir.Path("Kelm"));
    // WriteJson gives a false value on success.
    ASSERT_FALSE(util::WriteJson(config, internal::ToJson(stored)));

    // No --config: the default path under PROGRAMDATA.
    args.insert(args.end(), {"--setup-key", "SETUP-1"});
    // With PROGRAMDATA set to the temp dir and no --config, kelm reads and writes the file made
    // above.
    ProgramRun r = RunKelm(args, {(*server)->TrustEnv(), "PROGRAMDATA=" + dir.path()});
    EXPECT_EQ(r.out, "register success\n") << args[1] << "\n" << Describe(r);
    internal::Config after = LoadConfig(config);
    EXPECT_EQ(after.ServerAddr, (*server)->address());
    EXPECT_EQ(after.PrivateKey, stored.PrivateKey);
    EXPECT_EQ(after.PreSharedKey, stored.PreSharedKey);
    // The stored address is replaced by the one the server hands out.
    EXPECT_NE(after.WgAddr, "100.100.0.1/24");
    ExpectNoSecret(r, config);
  }
}

// A local user who polls every process's arguments never sees a key that
// kelm init reads from a file or from standard input, though it sees kelm
// init itself run.
TEST(KelmInit, KeyFilesKeepTheKeysOffEveryCommandLine) {
  // The test runs only as root, because the watcher process runs as nobody.
  if (::geteuid() != 0) KELM_SKIP_TEST("needs root (the watcher runs as nobody)");
  // A random setup key, so a match the watcher reports can only come from this test.
  const std::string setup = "SETUP-" + util::GeneratePrivateKey().String().substr(0, 16);
  const std::string psk = util::GeneratePrivateKey().String();
  // Through its control, not its command line, where the watcher would
  // find it.
  auto server = DevServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE((*server)->ControlOk("add-key " + setup).ok());
  struct Form {
    const char* name;
    bool files;  // else standard input
  } forms[] = {{"setup key on standard input, pre-shared key in a file", false},
               {"both keys in files", true}};
  for (const auto& form : forms) {
    TempDir dir;
    const std::string config = dir.Path("Kelm/config.json");
    WriteFile(dir.Path("psk"), psk + "\n");
    WriteFile(dir.Path("setup"), setup + "\n");
    // The watcher looks for three strings, which are indexed in this order: 0 the setup key, 1 the
    // pre-shared key, and 2 the config path, which does appear on kelm init's command line.
    auto watch = testsupport::CmdlineWatch::Start({setup, psk, config});
    ASSERT_TRUE(watch.ok()) << watch.error().Message();
    std::vector<std::string> args = {"init",         "--server", (*server)->address(),
                                     "--config",     config,     "--preshared-key-file",
                                     dir.Path("psk")};
    // "-" makes kelm read the setup key from standard input.
    args.insert(args.end(), {"--setup-key-file", form.files ? dir.Path("setup") : "-"});
    std::optional<std::string> input;
    if (!form.files) input = setup + "\n";
    // Until the watcher has caught kelm init running: only then does its
    // not seeing the keys tell anything.
    for (int i = 0; i < 20 && !(*watch)->Seen(2); ++i) {
      ProgramRun r = RunKelm(args, {(*server)->TrustEnv()}, input);
      ASSERT_EQ(r.out, "register success\n") << form.name << "\n" << Describe(r);
    }
    // Gives the watcher up to 500 ms more to report the config path.
    EXPECT_TRUE((*watch)->Seen(2, std::chrono::milliseconds(500))) << form.name;
    EXPECT_FALSE((*watch)->Seen(0)) << form.name << ": the setup key stood on a command line";
    EXPECT_FALSE((*watch)->Seen(1)) << form.name << ": the pre-shared key stood on a command line";
    EXPECT_GT((*watch)->Stop(), 0) << form.name;
    // The pre-shared key was taken from its file.
    EXPECT_EQ(LoadConfig(config).PreSharedKey, psk) << form.name;
  }
  auto peers = (*server)->ControlOk("peers");
  ASSERT_TRUE(peers.ok());
  // Each form uses its own directory and so its own private key, and repeated runs in one form
  // reuse a key, so exactly two peers exist.
  EXPECT_EQ(nlohmann::json::parse(*peers).size(), 2u) << "both registered with the setup key";
}

TEST(KelmInit, KeyFilesThatHoldNoKeyPrintTheirFailureAndWriteNothing) {
  TempDir dir;
  // A file that holds only a newline has no key.
  WriteFile(dir.Path("empty"), "\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {{"--setup-key-file", dir.Path("none")},
       std::nullopt,
       "--setup-key-file: open " + dir.Path("none") + ": no such file or directory\n"},
      {{"--setup-key-file", "-"}, "", "--setup-key-file: standard input holds no key\n"},
      {{"--setup-key", "k", "--preshared-key-file", dir.Path("empty")},
       std::nullopt,
       "--preshared-key-file: " + dir.Path("empty") + " holds no key\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"init", "--server", "127.0.0.9", "--config",
                                     dir.Path("config.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun r = RunKelm(args, {}, c.input);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, c.out) << Describe(r);
    // The key sources are checked before any configuration file is written.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("config.json"))) << c.out;
  }
}

// A running kelm up shows its flags' values to every local user through
// /proc/PID/cmdline, save the secret ones, which it still uses.
TEST(KelmUp, SecretValuesLeaveTheCommandLine) {
  TempDir dir;
  std::string config = dir.Path("config.json");
  const std::string psk = util::GeneratePrivateKey().String();
  const std::string setup = "SETUP-KEY-never-shown";
  // Nothing listens on the server address: the client retries until it
  // is stopped.
  std::vector<std::string> args = {"up",
                                   "--config",
                                   config,
                                   "--server",
                                   testsupport::LoopbackIp(1),
                                   "--preshared-key",
                                   psk,
                                   "--setup-key=" + setup};
  cmd::SpawnOptions options;
  options.name = testsupport::KelmBinary();
  options.args = args;
  options.stdout_mode = cmd::StdStream::kNull;
  options.stderr_mode = cmd::StdStream::kNull;
  options.kill_with_process = true;
  auto child = cmd::ChildProcess::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  // Waits up to 500 × 20 ms = 10 s for the file, whose presence shows that kelm up has read its
  // flags.
  for (int i = 0; i < 500 && !std::filesystem::exists(config); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(config)) << "kelm up made no configuration file";
  // /proc cmdline holds the arguments, each followed by a NUL.
  std::string cmdline = ReadFile("/proc/" + std::to_string((*child)->pid()) + "/cmdline");

  // The binary name comes first, so each argument shifts one place: args[6] (the psk) becomes
  // want[7], and args[7] (--setup-key=...) becomes want[8].
  std::vector<std::string> want = {options.name};
  want.insert(want.end(), args.begin(), args.end());
  // A secret is masked with the same number of '*', so the length of the arguments stays the same.
  want[7] = std::string(psk.size(), '*');
  want[8] = "--setup-key=" + std::string(setup.size(), '*');
  std::string joined;
  for (const auto& w : want) joined += w + '\0';
  EXPECT_EQ(cmdline, joined);
  // Not even the first 8 characters of the psk remain anywhere in the arguments.
  EXPECT_EQ(cmdline.find(psk.substr(0, 8)), std::string::npos);
  // The masking does not reach the stored value: the file still holds the real key.
  EXPECT_EQ(LoadConfig(config).PreSharedKey, psk) << "the value itself was lost";

  (*child)->Stop();
}

}  // namespace
}  // namespace kelm
