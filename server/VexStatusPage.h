#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "server/VexMetrics.h"

namespace VexServer {

// The status page a lab engineer opens in a browser: the instrument, who uses it, the counters, the
// uptime and charts of the last minutes' traffic. Plain HTML with inline CSS and SVG, nothing fetched
// from elsewhere; it reloads itself every RefreshSeconds.
std::string VexStatusPage(const TVexStatusView& view);
inline constexpr int RefreshSeconds = 5;
inline constexpr const char* PageContentType = "text/html; charset=utf-8";

// Text for HTML: markup characters as entities, and bytes that are not printable ASCII as numeric
// references, so that whatever a device's memory holds shows as what it is.
std::string VexHtmlText(std::string_view text);
// "45 s", "3 min 05 s", "2 h 03 min", "4 d 02 h".
std::string VexUptimeText(uint64_t seconds);

} // namespace VexServer
