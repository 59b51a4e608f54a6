// The rotated files of a log file: their names, and the tidying that keeps
// at most kLogMaxBackups of them, none older than kLogMaxAge, all but the
// newest moments compressed with gzip.
//
// A rotated file of "dir/client.log" is "dir/client-2024-05-01T11-45-09.123.log"
// (the UTC time of the rotation), or that name plus ".gz" once compressed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

inline constexpr size_t kLogMaxBackups = 10;
inline constexpr std::chrono::hours kLogMaxAge{24 * 30};

using SystemTime = std::chrono::system_clock::time_point;

// The path that the log file at path moves to when it is rotated at t.
std::string RotatedFileName(const std::string& path, SystemTime t);

// The time in a rotated file's name (the base name, without folder), or
// nothing when the name is not one of the log file's rotated files.
std::optional<SystemTime> RotatedFileTime(const std::string& path, std::string_view name);

// One pass over the folder of the log file: deletes the rotated files
// beyond the newest kLogMaxBackups (a file and its compressed copy count
// once), then those older than kLogMaxAge, and compresses the rest. A file
// that cannot be deleted or compressed stays; the pass goes on.
void TidyRotatedFiles(const std::string& path, SystemTime now);

// Runs TidyRotatedFiles on a thread of its own whenever asked; requests
// that arrive while a pass runs are served by one more pass.
class RotatedFileTidier {
 public:
  explicit RotatedFileTidier(std::string path);
  // Stops the thread (after the pass that runs, if any) and joins it.
  ~RotatedFileTidier();
  RotatedFileTidier(const RotatedFileTidier&) = delete;
  RotatedFileTidier& operator=(const RotatedFileTidier&) = delete;

  void Request() KELM_EXCLUDES(mu_);
  // Waits until no request is pending and no pass runs.
  void WaitIdle() KELM_EXCLUDES(mu_);

 private:
  void Loop() KELM_EXCLUDES(mu_);

  const std::string path_;
  Mutex mu_;
  CondVar cv_;
  bool pending_ KELM_GUARDED_BY(mu_) = false;
  bool running_ KELM_GUARDED_BY(mu_) = false;
  bool stopping_ KELM_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kelm::util
