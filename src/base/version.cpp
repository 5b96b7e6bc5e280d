#include "base/version.hpp"

// The build gives the project's version; a build without it says so.
#ifndef BELVORAN_VERSION
#define BELVORAN_VERSION "unknown"
#endif

namespace base {

const char* const kVersion = BELVORAN_VERSION;

}  // namespace base
