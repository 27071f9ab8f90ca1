#pragma once
#include "base/VexVersion.h"

namespace VexServer {

// Product identity shown by the start banner and --version, and written into the trace and the
// endpoints' signature.
inline constexpr const char* ProductName = "Vexmon Server";
inline constexpr const char* ProductVersion = VEX_PROJECT_VERSION;
inline constexpr const char* ProductBuild = "HX41PRQD";

} // namespace VexServer
