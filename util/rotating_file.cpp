#include "util/rotating_file.h"

#include <spdlog/sinks/basic_file_sink.h>

namespace kelm::util {

// Placeholder until rotation lands: a plain appending file.
spdlog::sink_ptr NewRotatingFileSink(const std::string& path) {
  return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
}

}  // namespace kelm::util
