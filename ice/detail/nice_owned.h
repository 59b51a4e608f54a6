// Owners for libnice's own values, beside the GLib ones of
// util/glib/owned.h.
#pragma once

#include <nice/agent.h>

#include "util/glib/owned.h"

namespace kelm::ice {

using NiceCandidatePtr = glib::Owned<NiceCandidate, nice_candidate_free>;

}  // namespace kelm::ice
