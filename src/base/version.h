// The version of this build of nembra, as "major.minor.patch" (set once, in the top-level CMakeLists.txt).
#pragma once

namespace nembra {

extern const char* const kVersion;

}  // namespace nembra
