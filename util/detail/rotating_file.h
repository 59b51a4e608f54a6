// The rotating log file: an output for the logger that writes to one file,
// rotates it by size and keeps a bounded set of compressed rotated files.
//
// The file is opened at the first line (created with its folder when it is
// missing). A line that would take the file past kLogMaxSize first rotates
// it: the file is moved to "<base>-<UTC time>.<ext>" beside it and a new one
// takes its name. After the first line and after every rotation, the sink's
// own background thread tidies the rotated files (rotated_files.h). A line
// that cannot be written is lost and reported on standard error; the next
// line tries again.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/detail/rotated_files.h"
#include "util/error.h"
#include "util/fs.h"

namespace kelm::util {

inline constexpr int64_t kLogMaxSize = 5 * 1024 * 1024;

// The sink's mutex is spdlog's (base_sink), held by spdlog around sink_it_:
// not annotated, since spdlog takes it.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::string path);
  // Stops and joins the tidy thread and closes the file.
  ~RotatingFileSink() override;

  // Waits until every tidy requested so far has finished (for tests).
  void WaitTidied() { tidier_.WaitIdle(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  Error WriteLine(std::string_view line);
  Error OpenExistingOrNew(size_t first_write);
  Error OpenNew();
  Error Rotate();
  void CloseFile();

  const std::string path_;
  File file_;
  int64_t size_ = 0;
  RotatedFileTidier tidier_;
};

// A sink that appends to path; the file is opened at the first line.
spdlog::sink_ptr NewRotatingFileSink(const std::string& path);

}  // namespace kelm::util
