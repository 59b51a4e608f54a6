// The rotating log file: an output for the logger that writes to one file,
// rotates it by size and keeps a bounded set of compressed rotated files.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace kelm::util {

// A sink that appends to path; the file is opened at the first line.
spdlog::sink_ptr NewRotatingFileSink(const std::string& path);

}  // namespace kelm::util
