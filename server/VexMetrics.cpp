/*
 * Turns one reading of the statistics into text: Prometheus samples for a scraper and a JSON
 * object for other programs. TVexStatusView::Take first copies the live statistics into a plain
 * view, and both writers then work from that view alone. Counter names and values meet only by
 * index, so CounterNames and view.Counters must keep the same order. Text that can hold odd bytes
 * is escaped on its way out, by LabelValue for labels and by VexJsonString for JSON.
 */
#include "server/VexMetrics.h"

#include <cstdio>

namespace VexServer {

namespace {
// Both views point at string literals, so the table is built at compile time and its rows own
// nothing.
struct THelpRow {
    std::string_view Name;
    std::string_view Help;
};
// A counter missing here still gets a HELP line (VexCounterHelp), only a plainer one.
constexpr THelpRow CounterHelp[] = {
    {"datagrams_in", "Datagrams the server's socket received."},
    {"datagrams_out", "Replies sent to clients."},
    {"bytes_in", "Bytes of the datagrams received, headers included."},
    {"bytes_out", "Bytes of the replies sent, headers included."},
    {"relayed", "Datagrams whose command went to the device."},
    {"dropped_short", "Datagrams of 0 or 1 bytes, which carry no command."},
    {"dropped_refused", "Datagrams from senders outside the allowed networks (-a)."},
    {"dropped_exclusive", "Datagrams refused while another client held the instrument (-x)."},
    {"dropped_command", "Commands the device link could not take."},
    {"dropped_no_device", "Datagrams that came while the device was being looked for."},
    {"dropped_stale", "Requests that waited in the socket longer than a request may."},
    {"dropped_overflow", "Requests the system dropped at the server socket's full buffer."},
    {"device_bytes", "Bytes of output from the device."},
    {"link_overflow", "Replies of a UDP link's server that the system dropped at the link's full buffer."},
    {"recoveries", "Times the device was found again after its link broke."},
    {"stream_connections", "TCP and RFC 2217 connections taken."},
    {"stream_refused", "TCP and RFC 2217 connections refused (-a, or every observer place taken)."},
    {"stream_bytes_in", "Command bytes of the TCP connection that holds the instrument."},
    {"stream_dropped_bytes", "Device output a TCP connection did not read in time."},
    {"settings_kept", "RFC 2217 settings answered while the line kept those of its link specification."},
    {"observer_copies", "Reply copies sent to observers."},
    {"observer_lost", "Reply copies to observers the system would not take at once."},
};

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') escaped += '\\';
        if (c == '\n') {
            // A raw line feed would end the sample line in the middle of the value. The two
            // characters written here replace it, and the continue keeps the original from being
            // added as well.
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// The two header lines must come once per metric name, before its samples, so a family with
// several samples calls this once and then adds its lines. The help text goes out unescaped and
// must hold no line feed or backslash.
void Family(std::string& out, const std::string& name, std::string_view type, std::string_view help) {
    out += "# HELP " + name + " ";
    out += help;
    out += "\n# TYPE " + name + " ";
    out += type;
    out += "\n";
}

// Conditions may be passed as the value: true converts to 1 and false to 0.
void Gauge(std::string& out, const std::string& name, std::string_view help, uint64_t value) {
    Family(out, name, "gauge", help);
    out += name + " " + std::to_string(value) + "\n";
}
// Seconds with up to nine decimals and no trailing zeros: "0.0001", "2.5", "0".
std::string Seconds(uint64_t ns) {
    // Adding 1000000000 to the remainder gives it ten digits, and substr(1) drops the leading 1,
    // which keeps the zeros after the point. For 100000 ns the sum is 1000100000, so the text is
    // "0.000100000" before trimming.
    std::string text =
        std::to_string(ns / 1000000000) + "." + std::to_string(1000000000 + ns % 1000000000).substr(1);
    // The point stops this loop at the latest, so zeros of the whole part stay: "10.000000000"
    // shrinks to "10." and then to "10".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

void AnswerHistogram(std::string& out, const TVexAnswerTimes::TSnapshot& times) {
    const std::string name = "vexmon_answer_seconds";
    Family(out, name, "histogram", "Time from a command's write to the device's first output after it.");
    // Counts holds each bucket by itself, while the format wants each bucket to include the
    // smaller ones: counts of 3, 0 and 2 are written as 3, 3 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < TVexAnswerTimes::Buckets; ++i) {
        cumulative += times.Counts[i];
        // The bucket past the last bound takes everything slower and is labelled +Inf. Bounds are
        // in microseconds, so 250 becomes 250000 ns and prints as 0.00025.
        const std::string bound =
            i < TVexAnswerTimes::BoundsUs.size() ? Seconds(TVexAnswerTimes::BoundsUs[i] * 1000) : "+Inf";
        out += name + "_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += name + "_sum " + Seconds(times.SumNs) + "\n";
    // The running total is reused, so the count always equals the +Inf bucket, as the format
    // demands.
    out += name + "_count " + std::to_string(cumulative) + "\n";
}
} // namespace

// Fields with nothing to report keep the view's defaults, such as "none", and VexMetricsText
// compares against those very words. Version and Build are not filled here.
TVexStatusView TVexStatusView::Take(const TVexStatistics& statistics, const std::string& holder,
                                    bool history) {
    TVexStatusView view;
    view.Counters = statistics.Counts();
    if (const auto client = statistics.Client()) view.Client = client->Text();
    view.Holder = holder;
    // Name, model and identity come from a single call, so they belong to the same reading of the
    // device.
    const TVexStatistics::TDevice device = statistics.Device();
    if (!device.Name.empty()) view.Device = device.Name;
    if (!device.Model.empty()) view.Model = device.Model;
    view.Identity = device.Identity;
    view.Link = statistics.Link();
    view.UptimeSeconds = statistics.UptimeSeconds();
    view.Observers = statistics.ObserverCount();
    // Leaving out the history spares only the per-second values; the answer times are still taken.
    // When the statistics keep no history, AnswerTimes stays empty and the metrics carry no
    // histogram.
    if (statistics.KeepsHistory()) {
        if (history) view.History = statistics.History();
        view.AnswerTimes = statistics.AnswerTimes();
    }
    return view;
}

std::string VexCounterHelp(std::string_view name) {
    for (const THelpRow& row : CounterHelp)
        if (row.Name == name) return std::string(row.Help);
    return "The statistics counter " + std::string(name) + ".";
}

std::string VexMetricsText(const TVexStatusView& view) {
    std::string out;
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i) {
        const std::string_view name = TVexStatistics::CounterNames[i];
        // The counter "relayed" becomes vexmon_relayed_total.
        const std::string metric = "vexmon_" + std::string(name) + "_total";
        Family(out, metric, "counter", VexCounterHelp(name));
        out += metric + " " + std::to_string(view.Counters[i]) + "\n";
    }
    Gauge(out, "vexmon_serving",
          "1 while the relay serves a device, 0 while it starts, looks for one or stops.",
          view.Link == EVexLinkState::Serving);
    // One sample per state, with 1 only where it equals view.Link. A state added to the enum must
    // be added to this list too, or all samples read 0 while the relay is in it.
    Family(out, "vexmon_link_state", "gauge", "The relay's state: 1 for the one it is in.");
    for (const EVexLinkState state :
         {EVexLinkState::Starting, EVexLinkState::Serving, EVexLinkState::Looking, EVexLinkState::Stopping})
        out += std::string("vexmon_link_state{state=\"") + VexLinkStateName(state) + "\"} " +
               (state == view.Link ? "1" : "0") + "\n";
    Gauge(out, "vexmon_device_present", "1 while a device link is open.", view.Device != "none");
    // "off" means exclusive use is not switched on and "none" that nobody holds the instrument;
    // both give 0.
    Gauge(out, "vexmon_holder_present", "1 while a client holds the instrument (-x).",
          view.Holder != "off" && view.Holder != "none");
    Gauge(out, "vexmon_client_present", "1 once a client has sent a request: replies have a destination.",
          view.Client != "none");
    Gauge(out, "vexmon_observers", "Clients that get a copy of the traffic without holding the instrument.",
          view.Observers);
    Gauge(out, "vexmon_uptime_seconds", "Seconds since the server started.", view.UptimeSeconds);
    // Without a device the whole family is left out, so no series labelled "none" appears.
    if (view.Device != "none") {
        Family(out, "vexmon_device_info", "gauge", "The device that serves: its link and model identifier.");
        out += "vexmon_device_info{device=\"" + LabelValue(view.Device) + "\",model=\"" +
               LabelValue(view.Model) + "\"} 1\n";
    }
    if (view.AnswerTimes) AnswerHistogram(out, *view.AnswerTimes);
    Family(out, "vexmon_build_info", "gauge", "The server's version; always 1.");
    out += "vexmon_build_info{version=\"" + LabelValue(view.Version) + "\",build=\"" +
           LabelValue(view.Build) + "\"} 1\n";
    return out;
}

std::string VexJsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string VexStatusJson(const TVexStatusView& view) {
    std::string out = "{";
    // Each counter ends with a comma because the client field always follows.
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i)
        out += VexJsonString(TVexStatistics::CounterNames[i]) + ":" + std::to_string(view.Counters[i]) + ",";
    out += "\"client\":" + VexJsonString(view.Client) + ",\"holder\":" + VexJsonString(view.Holder) +
           ",\"device\":" + VexJsonString(view.Device) + ",\"model\":" + VexJsonString(view.Model) +
           ",\"link\":" + VexJsonString(VexLinkStateName(view.Link)) +
           ",\"uptime_s\":" + std::to_string(view.UptimeSeconds) + "}\n";
    return out;
}

} // namespace VexServer
