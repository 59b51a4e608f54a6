/*
 * Tests the rotating log sink end to end in temporary folders: rotated file names and their
 * parsing, creation of the folder and file at the first line, when rotation happens against
 * kLogMaxSize, the tidy's count and age limits and compression, reporting of failed writes and
 * recovery from them, and the logger InitLog sets up for a file. Tests that look at rotated files
 * call WaitTidied first, as compression runs on the tidier's thread.
 */
#include "util/detail/rotating_file.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace kelm::util {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Writes lines through a logger as the process-wide logger does: the line
// arrives formatted and the sink adds the line end.
struct SinkFixture {
  explicit SinkFixture(const std::string& path)
      : sink(std::make_shared<RotatingFileSink>(path)), logger("t", sink) {
    // With "%v" only the message text is formatted, so the file holds exactly the lines plus their
    // line ends.
    logger.set_pattern("%v");
  }
  void Line(const std::string& text) { logger.info(text); }
  std::shared_ptr<RotatingFileSink> sink;
  spdlog::logger logger;
};

// The one rotated file in dir, after tidying (so compressed).
std::string OnlyRotated(const std::string& dir) {
  std::string found;
  for (const auto& name : Names(dir)) {
    // Every name other than the live log counts as a rotated file.
    if (name != "client.log") {
      EXPECT_TRUE(found.empty()) << "second rotated file " << name;
      found = name;
    }
  }
  return found;
}

TEST(RotatedFileName, UtcTimeWithMilliseconds) {
  SystemTime t =
      std::chrono::system_clock::from_time_t(1714563909) + std::chrono::milliseconds(123);
  EXPECT_EQ(RotatedFileName("/var/lib/kelm/client.log", t),
            "/var/lib/kelm/client-2024-05-01T11-45-09.123.log");
  EXPECT_EQ(RotatedFileName("noext", t), "noext-2024-05-01T11-45-09.123");
  EXPECT_EQ(RotatedFileTime("/x/client.log", "client-2024-05-01T11-45-09.123.log"), t);
  EXPECT_EQ(RotatedFileTime("/x/client.log", "client-2024-05-01T11-45-09.123.log.gz"), t);
  // Rejected in turn: no stamp, no milliseconds, another prefix, another extension and month 13.
  for (const char* other :
       {"client.log", "client-2024-05-01T11-45-09.log", "other-2024-05-01T11-45-09.123.log",
        "client-2024-05-01T11-45-09.123.txt", "client-2024-13-01T11-45-09.123.log"}) {
    EXPECT_FALSE(RotatedFileTime("/x/client.log", other)) << other;
  }
}

TEST(RotatingFile, CreatesFolderAndFileAtFirstLine) {
  TempDir dir;
  std::string path = dir.Path("a/b/client.log");
  {
    SinkFixture f(path);
    // Nothing exists before the first line.
    EXPECT_FALSE(fs::exists(dir.Path("a")));
    f.Line("first");
    f.Line("second");
  }
  EXPECT_EQ(ReadFile(path), "first\nsecond\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("a/b").c_str(), &st), 0);
  // Folders are made with mode 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(RotatingFile, RotatesBeforeALineWouldPassTheLimit) {
  TempDir dir;
  std::string path = dir.Path("client.log");
  const std::string old(kLogMaxSize - 100, 'x');
  WriteFile(path, old);
  SinkFixture f(path);
  const std::string fits(48, 'a');  // 49 bytes with the line end: size stays below the limit
  const std::string next(60, 'b');  // would pass it
  f.Line(fits);
  // After the first line only the live log exists: limit minus 100 plus 49 bytes stays below the
  // limit.
  EXPECT_EQ(Names(dir.path()).size(), 1u);
  // This 61-byte line would bring limit minus 51 to limit plus 10, so the file rotates first.
  f.Line(next);
  f.sink->WaitTidied();
  EXPECT_EQ(ReadFile(path), next + "\n");
  std::string rotated = OnlyRotated(dir.path());
  ASSERT_TRUE(rotated.ends_with(".log.gz")) << rotated;
  EXPECT_TRUE(RotatedFileTime(path, rotated));
  // The rotated copy holds the old contents and the line that still fitted.
  EXPECT_EQ(Gunzip(dir.Path(rotated)), old + fits + "\n");
}

TEST(RotatingFile, FirstLineThatWouldReachTheLimitRotatesFirst) {
  TempDir dir;
  std::string path = dir.Path("client.log");
  const std::string old(kLogMaxSize - 10, 'x');
  WriteFile(path, old);
  SinkFixture f(path);
  // The sum reaches the limit exactly, which at open already rotates.
  f.Line("123456789");  // 10 bytes: old size + line == limit
  f.sink->WaitTidied();
  EXPECT_EQ(ReadFile(path), "123456789\n");
  EXPECT_EQ(Gunzip(dir.Path(OnlyRotated(dir.path()))), old);
}

TEST(RotatingFile, TidyKeepsTenNewestAndDropsOldOnes) {
  TempDir dir;
  std::string path = dir.Path("client.log");
  auto now = std::chrono::system_clock::now();
  auto name = [&](SystemTime t) { return fs::path(RotatedFileName(path, t)).filename().string(); };
  // Nine recent moments (one of them both plain and compressed), the oldest
  // of which becomes the eleventh after the rotation below; and one of 31
  // days ago.
  std::vector<std::string> recent;
  // recent[0] is one hour old and recent[9] ten; with the file rotated below, recent[9] becomes
  // the eleventh moment.
  for (int i = 1; i <= 10; ++i) recent.push_back(name(now - hours(i)));
  for (const auto& n : recent) WriteFile(dir.Path(n), "old " + n);
  WriteFile(dir.Path(recent[0] + ".gz"), "stale copy");
  std::string ancient = name(now - hours(24 * 31));
  WriteFile(dir.Path(ancient + ".gz"), "ancient");
  WriteFile(dir.Path("client-notatime.log"), "not ours");

  // A file already at the limit forces rotation at the first line.
  WriteFile(path, std::string(kLogMaxSize, 'x'));
  SinkFixture f(path);
  f.Line("after rotation");
  f.sink->WaitTidied();

  auto names = Names(dir.path());
  EXPECT_FALSE(names.count(recent[9])) << "the eleventh moment is deleted";
  EXPECT_FALSE(names.count(recent[9] + ".gz"));
  EXPECT_FALSE(names.count(ancient + ".gz")) << "older than 30 days";
  EXPECT_TRUE(names.count("client-notatime.log"));
  EXPECT_TRUE(names.count("client.log"));
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(names.count(recent[i] + ".gz")) << recent[i];
    EXPECT_FALSE(names.count(recent[i])) << "compressed and removed: " << recent[i];
  }
  // The plain copy was compressed over the stale .gz, so the copy holds the plain file's text.
  EXPECT_EQ(Gunzip(dir.Path(recent[0] + ".gz")), "old " + recent[0]);
  EXPECT_EQ(names.size(), 12u);  // current, new rotated, nine kept, the stranger
}

TEST(RotatingFile, FailedWriteIsReportedAndTheNextLineTriesAgain) {
  TempDir dir;
  // A file where the folder should be makes folder creation fail.
  WriteFile(dir.Path("blocker"), "a file where the folder should be");
  std::string path = dir.Path("blocker/client.log");
  SinkFixture f(path);
  testing::internal::CaptureStderr();
  f.Line("lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Failed to write to log, mkdir ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with("\n"));

  // The sink's file stayed closed after the failure, so this line opens it anew.
  fs::remove(dir.Path("blocker"));
  f.Line("kept");
  EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST(RotatingFile, RefusesALineLongerThanTheLimit) {
  TempDir dir;
  std::string path = dir.Path("client.log");
  SinkFixture f(path);
  testing::internal::CaptureStderr();
  // Refused before any file is opened; the next short line then creates the file.
  f.Line(std::string(kLogMaxSize + 1, 'y'));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to write to log, write length"), std::string::npos)
      << err.substr(0, 200);
  f.Line("short");
  EXPECT_EQ(ReadFile(path), "short\n");
}

// The logger set up for a file: the line form with caller reporting at
// debug, backslashes taken as slashes, and Shutdown back to standard error.
TEST(InitLogFile, DebugLinesCarryTheCaller) {
  TempDir dir;
  // Backslashes in the path must name the same folders as slashes.
  std::string windows_style = dir.path() + "\\logs\\client.log";
  ASSERT_FALSE(log::InitLog("DEBUG", windows_style));
  log::Debugf("peer %s connected", "abc");
  // The line of the Debugf call above, which the file field must report.
  int line = __LINE__ - 1;
  ASSERT_FALSE(log::InitLog("trace", "console"));
  log::Shutdown();
  ASSERT_FALSE(log::InitLog("info", "console"));

  std::string text = ReadFile(dir.Path("logs/client.log"));
  // Expects the level, the quoted message and the caller's file and line at the end of the line.
  EXPECT_NE(text.find(" level=debug msg=\"peer abc connected\" file=\"rotating_file_test.cpp:" +
                      std::to_string(line) + "\"\n"),
            std::string::npos)
      << text;
  // The file must begin with a time field.
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
}

}  // namespace
}  // namespace kelm::util
