// The control protocol of the development server: one command per line on
// its standard input, one answer line per command on its standard output
// ("ok", "ok <JSON>" or "error <text>"). Commands are listed in README.md.
#pragma once

#include <string>

#include "tools/devserver/listeners.h"
#include "tools/devserver/management_service.h"

namespace kelm::devserver {

// Carries out one line; the answer, without a line end. Blank lines
// give an empty answer (nothing to write).
std::string HandleControlLine(ManagementService& service, Listeners& listeners,
                              const std::string& line);

}  // namespace kelm::devserver
