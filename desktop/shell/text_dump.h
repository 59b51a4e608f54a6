// For tests that cannot look into the window: the page's visible text,
// written to a file a few times a second (the variable KELM_UI_TEXT_DUMP
// names it). kelm-ui runs as root, so the file is only ever written in a
// folder that belongs to the program's own user alone, and never through a
// link.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::desktop::shell {

class TextDump {
 public:
  // Opens the folder of path (resolved once and held open): one owned by
  // this process's effective user and writable by nobody else.
  static Result<std::unique_ptr<TextDump>> Open(const std::string& path);
  TextDump(const TextDump&) = delete;
  TextDump& operator=(const TextDump&) = delete;

  // Replaces the file's content: a new file beside it (created without
  // following a link), renamed over it.
  Error Write(const std::string& text);

 private:
  TextDump(util::UniqueFd dir, std::string folder, std::string name)
      : dir_(std::move(dir)), folder_(std::move(folder)), name_(std::move(name)) {}
  util::UniqueFd dir_;
  std::string folder_;
  std::string name_;
};

}  // namespace kelm::desktop::shell
