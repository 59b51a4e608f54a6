// Loopback addresses of one test run: 127.x.y.z chosen from the process id
// (every test case runs in a process of its own), so tests that run at the
// same time need no port coordination.
#pragma once

#include <string>

namespace kelm::testsupport {

// A loopback address of this process; n (0, 1 or 2) tells several apart.
std::string LoopbackIp(int n = 0);

}  // namespace kelm::testsupport
