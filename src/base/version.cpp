#include "base/version.h"

namespace nembra {

// NEMBRA_VERSION is defined for this file alone, so that a new version rebuilds only this file.
const char* const kVersion = NEMBRA_VERSION;

}  // namespace nembra
