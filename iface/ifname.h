// Interface names as the system accepts them.
#pragma once

#include <string_view>

namespace kelm::iface {

// Whether name can name a network interface here: on Linux 1 to 15
// bytes, not "." or "..", and no slash, colon or white space. Checked
// before a name reaches a path or a command.
bool ValidInterfaceName(std::string_view name);

}  // namespace kelm::iface
