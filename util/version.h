#pragma once

namespace kelm {

// The program version that `kelm version` prints and that registration,
// the system information and every offer and answer carry.
inline constexpr const char* ProgramVersion = "v1.2";

}  // namespace kelm
