// The program's version, written once: CMake's project version, passed to
// every compilation as VRN_VERSION.
#pragma once

#include <string_view>

namespace vrn {

inline constexpr std::string_view kProgramVersion = VRN_VERSION;

}  // namespace vrn
