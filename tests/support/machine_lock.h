// A lock that tests of several build trees on one machine share, for what
// the machine has once (the kelm service, its init script): held from
// construction to destruction, waited for when another test holds it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "util/unique_fd.h"

namespace kelm::testsupport {

class MachineLock {
 public:
  explicit MachineLock(const std::string& name)
      : fd_(::open(("/run/lock/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  util::UniqueFd fd_;
};

// The lock of every test that installs or runs the kelm service.
inline constexpr const char* kServiceLock = "kelm-service-test";

}  // namespace kelm::testsupport
