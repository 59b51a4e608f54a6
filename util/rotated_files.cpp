#include "util/rotated_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

namespace kelm::util {
namespace {

constexpr std::string_view kGzExt = ".gz";

struct NameParts {
  std::string dir;     // with its trailing slash; empty for a bare name
  std::string prefix;  // base name without the extension, and "-"
  std::string ext;     // the extension with its point; may be empty
};

NameParts SplitLogPath(const std::string& path) {
  NameParts p;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = path.substr(0, slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = name + "-";
  } else {
    p.prefix = name.substr(0, dot) + "-";
    p.ext = name.substr(dot);
  }
  return p;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses "2006-01-02T15-04-05.000" exactly.
std::optional<SystemTime> ParseStamp(std::string_view s) {
  static constexpr std::string_view kForm = "0000-00-00T00-00-00.000";
  if (s.size() != kForm.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kForm[i] == '0' ? !digit : s[i] != kForm[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

struct Rotated {
  std::string name;
  SystemTime time;
};

// The rotated files of the log, newest first.
std::vector<Rotated> ListRotated(const std::string& path) {
  std::vector<Rotated> out;
  NameParts parts = SplitLogPath(path);
  DIR* d = opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (auto t = RotatedFileTime(path, name)) out.push_back({name, *t});
  }
  closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const Rotated& a, const Rotated& b) { return a.time > b.time; });
  return out;
}

// Compresses src into src + ".gz" with src's mode, then deletes src. A
// half-written compressed file is deleted.
bool Compress(const std::string& src) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0) {
    close(in);
    return false;
  }
  std::string dst = src + std::string(kGzExt);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    close(out);
    close(in);
    unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  close(in);
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    unlink(dst.c_str());
    return false;
  }
  return unlink(src.c_str()) == 0;
}

}  // namespace

std::string RotatedFileName(const std::string& path, SystemTime t) {
  NameParts parts = SplitLogPath(path);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return parts.dir + parts.prefix + stamp + parts.ext;
}

std::optional<SystemTime> RotatedFileTime(const std::string& path, std::string_view name) {
  NameParts parts = SplitLogPath(path);
  if (name.substr(0, parts.prefix.size()) != parts.prefix) return std::nullopt;
  name.remove_prefix(parts.prefix.size());
  if (EndsWith(name, parts.ext + std::string(kGzExt))) {
    name.remove_suffix(parts.ext.size() + kGzExt.size());
  } else if (EndsWith(name, parts.ext)) {
    name.remove_suffix(parts.ext.size());
  } else {
    return std::nullopt;
  }
  return ParseStamp(name);
}

void TidyRotatedFiles(const std::string& path, SystemTime now) {
  NameParts parts = SplitLogPath(path);
  std::vector<Rotated> files = ListRotated(path);

  std::vector<Rotated> kept;
  std::set<std::string> moments;  // names without ".gz": a file and its copy count once
  for (const auto& f : files) {
    std::string plain = EndsWith(f.name, kGzExt) ? f.name.substr(0, f.name.size() - kGzExt.size())
                                                 : f.name;
    moments.insert(plain);
    if (moments.size() > kLogMaxBackups) {
      unlink((parts.dir + f.name).c_str());
    } else {
      kept.push_back(f);
    }
  }

  const SystemTime cutoff = now - kLogMaxAge;
  std::vector<Rotated> young;
  for (const auto& f : kept) {
    if (f.time < cutoff) {
      unlink((parts.dir + f.name).c_str());
    } else {
      young.push_back(f);
    }
  }

  for (const auto& f : young) {
    if (!EndsWith(f.name, kGzExt)) Compress(parts.dir + f.name);
  }
}

RotatedFileTidier::RotatedFileTidier(std::string path)
    : path_(std::move(path)), thread_([this] { Loop(); }) {}

RotatedFileTidier::~RotatedFileTidier() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void RotatedFileTidier::Request() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void RotatedFileTidier::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || (!pending_ && !running_); });
}

void RotatedFileTidier::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || pending_; });
    if (stopping_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    TidyRotatedFiles(path_, std::chrono::system_clock::now());
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

}  // namespace kelm::util
