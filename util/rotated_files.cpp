/*
 * Names, finds, ages and compresses the rotated copies of a log file. RotatedFileName and
 * RotatedFileTime are inverses: a rotated name is the folder, base name, "-", a UTC stamp and the
 * extension, possibly followed by ".gz". TidyRotatedFiles lists matching files newest first,
 * deletes those beyond kLogMaxBackups moments or older than kLogMaxAge, then compresses the rest.
 * RotatedFileTidier runs that tidy on its own thread; mu_ guards pending_, running_ and stopping_,
 * and several requests made before a run starts collapse into that one run.
 */
#include "util/detail/rotated_files.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "util/fs.h"

namespace kelm::util {
namespace {

constexpr std::string_view kGzExt = ".gz";

struct NameParts {
  std::string dir;     // with its trailing slash; empty for a bare name
  std::string prefix;  // base name without the extension, and "-"
  std::string ext;     // the extension with its point; may be empty
};

// Example: "/var/lib/kelm/client.log" gives dir "/var/lib/kelm/", prefix "client-" and ext ".log";
// "noext" gives prefix "noext-" and an empty ext. Only the part after the last slash is searched
// for a dot.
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
    // Each zero in kForm marks a digit position; every other character must match exactly.
    if (kForm[i] == '0' ? !digit : s[i] != kForm[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int y = num(0, 4);
  int mon = num(5, 2);
  int mday = num(8, 2);
  int h = num(11, 2);
  int min = num(14, 2);
  int sec = num(17, 2);
  // Only upper bounds plus a lowest day of 1 are checked here; month 00, a 31st in a short month
  // and second 60 pass on to the carrying below.
  if (mon > 12 || mday < 1 || mday > 31 || h > 23 || min > 59 || sec > 60) return std::nullopt;
  // Out-of-range parts carry over as in the C library's UTC conversion:
  // month 00 is December of the year before, 31 February is in March, a
  // leap second is the next minute's first.
  if (mon == 0) {
    mon = 12;
    --y;
  }
  namespace c = std::chrono;
  // Days are added to the first of the month, so they carry: 31 February 2023 is 1 February plus
  // 30 days, 3 March.
  c::sys_days first =
      c::year_month_day(c::year(y), c::month(static_cast<unsigned>(mon)), c::day(1));
  auto t = first + c::days(mday - 1) + c::hours(h) + c::minutes(min) + c::seconds(sec) +
           c::milliseconds(num(20, 3));
  return c::time_point_cast<SystemTime::duration>(t);
}

struct Rotated {
  std::string name;
  SystemTime time;
};

// The rotated files of the log, newest first.
std::vector<Rotated> ListRotated(const std::string& path) {
  std::vector<Rotated> out;
  NameParts parts = SplitLogPath(path);
  for (std::string& name : ListFolder(parts.dir.empty() ? "." : parts.dir)) {
    // RotatedFileTime filters out every name without this log's prefix, extension and stamp; plain
    // and compressed copies both pass.
    if (auto t = RotatedFileTime(path, name)) out.push_back({std::move(name), *t});
  }
  // The stable sort keeps folder order among equal times, such as a file and its compressed copy.
  std::stable_sort(out.begin(), out.end(),
                   [](const Rotated& a, const Rotated& b) { return a.time > b.time; });
  return out;
}

// Compresses src into src + ".gz" with src's mode, then deletes src. A
// half-written compressed file is deleted.
bool Compress(const std::string& src) {
  auto in = File::Open(src, File::Mode::kRead);
  if (!in) return false;
  auto info = in->Info();
  if (!info) return false;
  std::string dst = src + std::string(kGzExt);
  // The compressed file takes the source's permissions.
  auto out = File::Open(dst, File::Mode::kCreateTruncate, info->perms);
  if (!out) return false;
  gzFile gz = gzdopen(out->fd().get(), "wb");
  if (gz == nullptr) {
    (void)out->Close();
    (void)in->Close();
    RemoveFile(dst);
    return false;
  }
  // Released so that the File no longer closes the descriptor, which gzclose now closes.
  out->release();  // gz owns it now
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    // A read of 0 bytes is the end of the file; a failed read or a short gzwrite marks the copy
    // failed.
    if (n && *n == 0) break;
    if (!n || gzwrite(gz, buf, static_cast<unsigned>(*n)) != static_cast<int>(*n)) {
      ok = false;
      break;
    }
  }
  (void)in->Close();
  // gzclose writes the last compressed data, so its failure also fails the copy.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    RemoveFile(dst);
    return false;
  }
  // The source is removed only after a complete compressed copy.
  return RemoveFile(src);
}

}  // namespace

std::string RotatedFileName(const std::string& path, SystemTime t) {
  NameParts parts = SplitLogPath(path);
  // The stamp is UTC. Example: 1714563909 s plus 123 ms gives "2024-05-01T11-45-09.123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  using namespace std::chrono;
  sys_seconds secs{seconds(ms / 1000)};
  sys_days date = floor<days>(secs);
  year_month_day ymd(date);
  hh_mm_ss clock(secs - date);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(ms % 1000));
  return parts.dir + parts.prefix + stamp + parts.ext;
}

std::optional<SystemTime> RotatedFileTime(const std::string& path, std::string_view name) {
  NameParts parts = SplitLogPath(path);
  if (name.substr(0, parts.prefix.size()) != parts.prefix) return std::nullopt;
  name.remove_prefix(parts.prefix.size());
  // The ".gz" form is tried first, as the plain extension is its inner part: "client-….log.gz"
  // loses ".log.gz". With an empty extension the second test always matches.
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
    std::string plain =
        EndsWith(f.name, kGzExt) ? f.name.substr(0, f.name.size() - kGzExt.size()) : f.name;
    moments.insert(plain);
    // Files come newest first and the set never shrinks, so once it holds more than kLogMaxBackups
    // moments, this file and every older one are deleted.
    if (moments.size() > kLogMaxBackups) {
      RemoveFile(parts.dir + f.name);
    } else {
      kept.push_back(f);
    }
  }

  // The age limit applies only to files that survived the count limit.
  const SystemTime cutoff = now - kLogMaxAge;
  std::vector<Rotated> young;
  for (const auto& f : kept) {
    if (f.time < cutoff) {
      RemoveFile(parts.dir + f.name);
    } else {
      young.push_back(f);
    }
  }

  for (const auto& f : young) {
    // Only kept plain files are compressed; an existing .gz of the same moment is overwritten, as
    // Compress opens its output with truncation.
    if (!EndsWith(f.name, kGzExt)) Compress(parts.dir + f.name);
  }
}

RotatedFileTidier::RotatedFileTidier(std::string path)
    : path_(std::move(path)), thread_([this] { Loop(); }) {}

RotatedFileTidier::~RotatedFileTidier() {
  {
    // stopping_ is set under the lock so Loop and WaitIdle cannot miss it between their check and
    // their wait; join then waits for a tidy in progress to finish.
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void RotatedFileTidier::Request() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.NotifyAll();
}

void RotatedFileTidier::WaitIdle() {
  // Returns when no request is pending and no run is going, or once stopping.
  MutexLock lock(mu_);
  while (!stopping_ && (pending_ || running_)) cv_.Wait(mu_);
}

void RotatedFileTidier::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && !pending_) cv_.Wait(mu_);
    if (stopping_) break;
    // pending_ is cleared before the run, so a Request arriving during the run schedules one more.
    pending_ = false;
    running_ = true;
    // The lock is dropped during file work so Request and WaitIdle do not block on it; it is
    // retaken before the loop goes on, so the MutexLock still releases a held mutex.
    mu_.unlock();
    TidyRotatedFiles(path_, std::chrono::system_clock::now());
    mu_.lock();
    running_ = false;
    cv_.NotifyAll();
  }
  // After stopping, waiters in WaitIdle are woken so they see stopping_.
  running_ = false;
  cv_.NotifyAll();
}

}  // namespace kelm::util
