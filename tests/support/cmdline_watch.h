// A local user watching the argument lists of every process, as anyone on
// the machine may (/proc/PID/cmdline, ps), for the secrets of a test.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "tests/support/temp_dir.h"
#include "util/result.h"

namespace kelm::testsupport {

class CmdlineWatch {
 public:
  // Starts kelm_cmdline_poller as nobody, looking for texts, and waits
  // until it has seen a text of its own in the arguments of a process of
  // root's: proof that it sees what it looks for. Needs root.
  static Result<std::unique_ptr<CmdlineWatch>> Start(const std::vector<std::string>& texts);
  ~CmdlineWatch();
  CmdlineWatch(const CmdlineWatch&) = delete;
  CmdlineWatch& operator=(const CmdlineWatch&) = delete;

  // Whether the arguments of some process have held texts[i], as far as the
  // poller has reported, waiting up to wait for it.
  bool Seen(size_t i, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Stops the poller; the passes it made over every process.
  long Stop();

 private:
  CmdlineWatch() = default;
  // Takes in the poller's lines until one names text i or wait has passed;
  // false when the poller's output has ended.
  bool ReadLines(std::chrono::milliseconds wait, long i);

  TempDir dir_;
  std::unique_ptr<cmd::ChildProcess> poller_;
  std::string pending_;
  std::set<long> seen_;
  long rounds_ = -1;
};

}  // namespace kelm::testsupport
