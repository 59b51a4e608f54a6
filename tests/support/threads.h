// The threads and descriptors of the test process, as the kernel lists them.
#pragma once

#include <cstddef>

namespace kelm::testsupport {

// The entries of /proc/self/task: every thread that has not exited.
size_t ThreadCount();

// The entries of /proc/self/fd: every open descriptor.
size_t OpenDescriptors();

}  // namespace kelm::testsupport
