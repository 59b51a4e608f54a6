// rtnetlink calls of the Linux layer, in the calling thread's network
// namespace.
#pragma once

#include "util/error.h"

namespace kelm::iface {

// Sets the link's up flag.
Error SetLinkUp(int ifindex);

}  // namespace kelm::iface
