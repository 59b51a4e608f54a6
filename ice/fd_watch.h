// A descriptor watched on the ICE thread, the thread that also hands over
// the datagrams that ICE connections receive: work that moves datagrams
// between a local socket and an ICE connection needs no thread of its own.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::ice {

class FdWatch {
 public:
  virtual ~FdWatch() = default;
};

// Calls onReady on the ICE thread whenever fd is readable or has an error
// pending, until the watch goes; onReady must take what is there (a
// pending error included) without waiting. Once the watch's destructor has
// returned, onReady neither runs nor will; never destroy a watch inside its
// own onReady. The watch borrows fd: its owner keeps it open until the
// watch has gone. (Linux in fd_watch_linux.cpp.)
Result<std::unique_ptr<FdWatch>> WatchReadable(const util::UniqueFd& fd,
                                               std::function<void()> onReady);

}  // namespace kelm::ice
