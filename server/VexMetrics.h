#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/VexRateHistory.h"
#include "server/VexStatistics.h"

namespace VexServer {

// One reading of everything the HTTP pages show, taken at once so that a page agrees with itself.
struct TVexStatusView {
    std::array<uint64_t, TVexStatistics::CounterNames.size()> Counters{};
    // As the statistics line gives them: "none" where there is none, the holder "off" without -x.
    std::string Client = "none";
    std::string Holder = "off";
    std::string Device = "none";
    std::string Model = "none";
    std::vector<std::string> Identity;
    EVexLinkState Link = EVexLinkState::Starting;
    uint64_t UptimeSeconds = 0;
    uint32_t Observers = 0;
    std::string Version;
    std::string Build;
    // Per second, oldest first, ending with the current second; as many as the history keeps.
    std::vector<TVexRateHistory::TValues> History;
    // The device's answer times; none without the history.
    std::optional<TVexAnswerTimes::TSnapshot> AnswerTimes;

    // holder: the text the statistics line gives it; history: with the per-second history (when the
    // statistics keep one).
    static TVexStatusView Take(const TVexStatistics& statistics, const std::string& holder,
                               bool history = true);
};

// The Prometheus text format (0.0.4): every counter as vexmon_NAME_total, the state as gauges, and
// vexmon_build_info.
std::string VexMetricsText(const TVexStatusView& view);
inline constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// The HELP text of a counter.
std::string VexCounterHelp(std::string_view name);

// The statistics line's fields as one JSON object, counters as numbers, in the line's order.
std::string VexStatusJson(const TVexStatusView& view);
// A JSON string literal; bytes outside printable ASCII as \u00XX, so the text is valid whatever the
// device's memory holds.
std::string VexJsonString(std::string_view text);

} // namespace VexServer
