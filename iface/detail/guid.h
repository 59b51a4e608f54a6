// Interface GUIDs.
#pragma once

#include <string>

namespace kelm::iface {

// A fresh random GUID in registry text form: upper-case hex digits in
// braces, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string NewGUID();

}  // namespace kelm::iface
