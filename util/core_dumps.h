// Keeping the process's memory its own: a process that holds keys turns
// off core dumps of itself, so that a crash writes no key to disk.
#pragma once

#include "util/error.h"

namespace kelm::util {

// From now on the process writes no core file. (Here it also keeps other
// processes of the same user from reading its memory.) Programs it starts
// later are not affected.
Error DisableCoreDumps();

}  // namespace kelm::util
