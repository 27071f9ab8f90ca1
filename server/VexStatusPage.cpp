/*
 * Builds the whole status page as one HTML string from a view the caller has filled, and does no
 * input or output itself. VexStatusPage appends the sections from top to bottom: instrument,
 * clients, counters, then the charts. Row writes the term and value pairs, and Chart draws a
 * history as inline SVG, so the page needs no script. VexHtmlText turns plain text into markup and
 * VexUptimeText shortens the running time.
 */
#include "server/VexStatusPage.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace VexServer {

namespace {
// The badge takes its colour from a class named after the link state, so the names from
// VexLinkStateName must match the .state rules; a state without a rule stays grey. The raw string
// ends at the first closing bracket followed by a double quote, so the style text must not hold
// that pair.
constexpr const char* Style = R"(
body{font:15px/1.4 system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
header{background:#1d2330;color:#fff;padding:12px 24px;display:flex;gap:24px;align-items:baseline;flex-wrap:wrap}
header h1{font-size:20px;margin:0}
.state{font-weight:600;padding:2px 10px;border-radius:10px;background:#777}
.state.serving{background:#1f8a4c}.state.looking{background:#c0392b}.state.starting,.state.stopping{background:#b7791f}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(340px,1fr));gap:16px;padding:16px 24px}
section{background:#fff;border-radius:6px;padding:12px 16px;box-shadow:0 1px 2px #0002}
section.wide{grid-column:1/-1}
h2{font-size:16px;margin:0 0 8px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;margin:0}
dt{color:#5a6270}dd{margin:0;font-family:ui-monospace,monospace;overflow-wrap:anywhere}
table{border-collapse:collapse;width:100%}td{padding:2px 8px;border-bottom:1px solid #eee}
td.n{text-align:right;font-family:ui-monospace,monospace}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(420px,1fr));gap:16px}
.chart svg{width:100%;max-width:760px;height:auto;background:#fbfbfd;border:1px solid #e3e5ea}
.legend span{margin-right:16px}.key{display:inline-block;width:12px;height:3px;vertical-align:middle;margin-right:4px}
footer{padding:0 24px 16px;color:#5a6270}
)";

// Chart writes the three texts into the markup as given, so they must already be valid there.
struct TSeries {
    const char* Name;
    const char* Colour;
    size_t Column;     // of TVexRateHistory::TValues
    const char* Width; // of the line: a wide one under a narrow one, so that equal counts show both
};

// The smallest of 1, 2, 5 times a power of ten that is at least value.
uint64_t NiceCeiling(uint64_t value) {
    // For 130 the steps 1 and 10 give at most 50, then 100 is too small and 200 is returned. 600
    // gives 1000, and 0 gives 1.
    uint64_t step = 1;
    for (;;) {
        // The factors must stay in ascending order, as the first one that reaches value is
        // returned.
        for (uint64_t factor : {1, 2, 5})
            if (step * factor >= value) return step * factor;
        step *= 10;
    }
}

std::string Number(double value) {
    // Room enough for the mean of 64-bit counts: at most 20 digits, the point, one decimal and the
    // terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// One chart of per-second counts: a line per series over the whole history, newest at the right.
// uptime: seconds the server has run, so that the mean leaves out the seconds before its start.
std::string Chart(const std::string& id, const std::string& title, uint64_t uptime,
                  const std::vector<TVexRateHistory::TValues>& seconds, const std::vector<TSeries>& series) {
    // The current second is still being counted: the chart ends with the last whole one.
    const std::vector<TVexRateHistory::TValues> history(seconds.begin(),
                                                        seconds.empty() ? seconds.end() : seconds.end() - 1);
    // In viewBox units, which the browser scales to the width of the page. The margins hold the
    // value labels at the left and the minutes below, and leave a plot of 540 by 118.
    constexpr int Width = 600, Height = 150, Left = 52, Right = 8, Top = 10, Bottom = 22;
    const int plotWidth = Width - Left - Right, plotHeight = Height - Top - Bottom;
    // One peak over all series, so that the lines share a scale and can be compared.
    uint64_t peak = 0;
    for (const auto& second : history)
        for (const TSeries& s : series)
            peak = std::max(peak, second[s.Column]);
    // At least 1 even when nothing was counted, because the points below are divided by top.
    const uint64_t top = NiceCeiling(std::max<uint64_t>(peak, 1));
    const size_t count = history.size();
    std::string svg = "<div class=\"chart\" id=\"" + id + "\"><h3 style=\"font-size:14px;margin:0\">" +
                      VexHtmlText(title) + "</h3><svg viewBox=\"0 0 " + std::to_string(Width) + " " +
                      std::to_string(Height) + "\" role=\"img\" aria-label=\"" + VexHtmlText(title) + "\">";
    // The grid: the top value, its half and zero; minutes along the bottom.
    for (int i = 0; i <= 2; ++i) {
        // SVG counts y downwards, so i = 0 is the top line. With a top of 200 the lines lie at y
        // 10, 69 and 128 and are labelled 200, 100 and 0.
        const int y = Top + plotHeight * i / 2;
        svg += "<line x1=\"" + std::to_string(Left) + "\" x2=\"" + std::to_string(Width - Right) +
               "\" y1=\"" + std::to_string(y) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"#dde\"/>";
        svg += "<text x=\"" + std::to_string(Left - 4) + "\" y=\"" + std::to_string(y + 4) +
               "\" font-size=\"11\" text-anchor=\"end\" fill=\"#5a6270\">" +
               std::to_string(top * (2 - i) / 2) + "</text>";
    }
    const size_t minutes = count / 60;
    // With fewer than two seconds there is no distance to divide by, so the labels are left out.
    for (size_t m = 0; m <= minutes && count > 1; ++m) {
        // Counts back from the newest second. With 300 seconds, "now" is at x 592 and "-1 min" at
        // 52 + 540 * 239 / 299 = 483. The min keeps the unsigned subtraction from wrapping: with
        // 120 seconds, the label for minute 2 would lie 120 back where only 119 exist, and so
        // lands on the left edge.
        const int x =
            Left + static_cast<int>(plotWidth * (count - 1 - std::min(count - 1, m * 60)) / (count - 1));
        svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(Height - 6) +
               "\" font-size=\"11\" text-anchor=\"" + (m == 0 ? "end" : "middle") + "\" fill=\"#5a6270\">" +
               (m == 0 ? std::string("now") : "-" + std::to_string(m) + " min") + "</text>";
    }
    for (const TSeries& s : series) {
        std::string points;
        for (size_t i = 0; i < count; ++i) {
            const int x = Left + (count > 1 ? static_cast<int>(plotWidth * i / (count - 1)) : 0);
            // Multiplied before it is divided, as value / top in whole numbers would be 0 for
            // nearly every point. With a top of 200, a count of 50 gives 128 - 29 = 99.
            const int y = Top + plotHeight - static_cast<int>(plotHeight * history[i][s.Column] / top);
            points += (i ? " " : "") + std::to_string(x) + "," + std::to_string(y);
        }
        // A later series is painted over an earlier one, so the wide line has to come first in the
        // list.
        svg += std::string("<polyline fill=\"none\" stroke-width=\"") + s.Width + "\" stroke=\"" + s.Colour +
               "\" points=\"" + points + "\"><title>" + s.Name + "</title></polyline>";
    }
    svg += "</svg><div class=\"legend\">";
    for (const TSeries& s : series) {
        // The last whole second, and the mean of the last minute.
        const uint64_t last = count > 0 ? history[count - 1][s.Column] : 0;
        // After 20 seconds of running the mean is taken over 20 seconds and not 60, so a young
        // server's rate is not diluted by empty ones. The lower bound of 1 keeps the span from
        // being zero in the first second.
        const size_t span = static_cast<size_t>(std::min<uint64_t>(60, std::max<uint64_t>(uptime, 1)));
        const size_t from = count > span ? count - span : 0;
        uint64_t minute = 0;
        for (size_t i = from; i < count; ++i)
            minute += history[i][s.Column];
        svg += std::string("<span><i class=\"key\" style=\"background:") + s.Colour + "\"></i>" + s.Name +
               ": " + std::to_string(last) + "/s, last minute " +
               Number(count > from ? static_cast<double>(minute) / static_cast<double>(count - from) : 0.0) +
               "/s</span>";
    }
    return svg + "</div></div>";
}

// "ident" as "Identity": the records' names as the operator reads them.
std::string IdentityLabel(const std::string& name) {
    static constexpr std::pair<std::string_view, std::string_view> Labels[] = {
        {"ident", "Identity"}, {"alias", "Alias"}, {"vendor", "Vendor"}, {"memo", "Memo"}};
    for (const auto& [key, label] : Labels)
        if (key == name) return std::string(label);
    // A name without a label is shown as it came.
    return name;
}

// Escapes term and value itself, so callers pass plain text; text escaped beforehand would show
// its entities to the reader.
void Row(std::string& out, const std::string& term, const std::string& id, const std::string& value) {
    out += "<dt>" + VexHtmlText(term) + "</dt><dd id=\"" + id + "\">" + VexHtmlText(value) + "</dd>";
}
} // namespace

// Goes through the input once, so the ampersands it writes are not escaped again. Both kinds of
// quote are replaced, which lets the result stand in a quoted attribute as well as between tags.
// The output is plain ASCII whatever the input bytes are, so it fits the page's UTF-8 charset.
std::string VexHtmlText(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                // Control bytes as their control pictures, the others as the Latin-1 letters they are.
                const unsigned code = byte < 0x20 ? 0x2400 + byte : byte == 0x7F ? 0x2421 : byte;
                char ref[12];
                std::snprintf(ref, sizeof ref, "&#x%X;", code);
                out += ref;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string VexUptimeText(uint64_t seconds) {
    char text[48];
    // Gives the two largest units and cuts off the rest: 93784 seconds are 1563 minutes, 26 hours
    // and 1 day, shown as "1 d 02 h"; 3725 seconds are "1 h 02 min".
    const uint64_t m = seconds / 60, h = m / 60, d = h / 24;
    if (d > 0)
        std::snprintf(text, sizeof text, "%llu d %02llu h", static_cast<unsigned long long>(d),
                      static_cast<unsigned long long>(h % 24));
    else if (h > 0)
        std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(m % 60));
    else if (m > 0)
        std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(m),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(seconds));
    return text;
}

std::string VexStatusPage(const TVexStatusView& view) {
    const std::string state = VexLinkStateName(view.Link);
    // The word "none" in Device marks that there is no device; the title then tells the link state
    // instead.
    const std::string title = view.Device == "none" ? "vexmon-server: " + state
                                                    : "vexmon-server: " + view.Model + " on " + view.Device;
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"refresh\" content=\"" +
                       std::to_string(RefreshSeconds) +
                       "\"><meta name=\"viewport\" content=\"width=device-width\"><title>" +
                       VexHtmlText(title) + "</title><style>" + Style + "</style></head><body>\n";
    page += "<header><h1>vexmon-server</h1><span class=\"state " + state + "\" id=\"state\">" + state +
            "</span><span id=\"uptime\">up " + VexUptimeText(view.UptimeSeconds) +
            "</span><span id=\"version\">" + VexHtmlText("version " + view.Version + " " + view.Build) +
            "</span></header>\n<main>\n";

    page += "<section id=\"instrument\"><h2>Instrument</h2><dl>";
    Row(page, "Model", "model", view.Model);
    Row(page, "Link", "device", view.Device);
    Row(page, "State", "link", state);
    for (const std::string& entry : view.Identity) {
        // Split at the first equals sign only, so "memo=a=b" keeps "a=b" as its value. An entry
        // without one is shown whole under the name "identity".
        const size_t equals = entry.find('=');
        const std::string name = equals == std::string::npos ? "identity" : entry.substr(0, equals);
        const std::string value = equals == std::string::npos ? entry : entry.substr(equals + 1);
        Row(page, IdentityLabel(name), "identity-" + name, value.empty() ? "(empty)" : value);
    }
    page += "</dl></section>\n";

    page += "<section id=\"clients\"><h2>Clients</h2><dl>";
    Row(page, "Replies go to", "client", view.Client == "none" ? "none yet" : view.Client);
    Row(page, "Holder (-x)", "holder", view.Holder == "off" ? "off: every client is served" : view.Holder);
    Row(page, "Observers", "observers", std::to_string(view.Observers));
    page += "</dl></section>\n";

    page += "<section id=\"counters\"><h2>Counters</h2><table>";
    // The index ties each name to its count, so view.Counters must be in the order of
    // CounterNames, as TVexStatistics::Counts returns it. A counter added there gets its row here
    // without a change.
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i) {
        const std::string name(TVexStatistics::CounterNames[i]);
        page += "<tr title=\"" + VexHtmlText(VexCounterHelp(name)) + "\"><td>" + name +
                "</td><td class=\"n\" id=\"" + name + "\">" + std::to_string(view.Counters[i]) + "</td></tr>";
    }
    page += "</table></section>\n";

    page += "<section class=\"wide\" id=\"traffic\"><h2>Traffic per second, last " +
            std::to_string(view.History.size() / 60) + " minutes</h2><div class=\"charts\">";
    // The columns follow the order of TVexStatistics::ChartedNames: 0 is datagrams_in, 1 is
    // datagrams_out and 2 below is device_bytes. Reordering that list would still build, but put
    // the wrong counts under these names.
    page += Chart("chart-datagrams", "Datagrams per second", view.UptimeSeconds, view.History,
                  {{"in", "#90b4e0", 0, "4"}, {"out", "#dd6b20", 1, "1.5"}});
    // A chart of its own, since byte counts on a shared scale could press the datagram lines flat.
    page += Chart("chart-device", "Device bytes per second", view.UptimeSeconds, view.History,
                  {{"device bytes", "#2f855a", 2, "1.5"}});
    page += "</div>";
    page += "</section>\n</main>\n<footer>Refreshed every " + std::to_string(RefreshSeconds) +
            " s. Machine-readable: <a href=\"/metrics\">/metrics</a> (Prometheus), "
            "<a href=\"/status.json\">/status.json</a>.</footer>\n</body></html>\n";
    return page;
}

} // namespace VexServer
