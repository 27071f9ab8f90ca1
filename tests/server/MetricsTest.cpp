// What the HTTP pages make of one reading of the statistics: the Prometheus text, the JSON object and
// the status page, with the escapes that keep each valid whatever a device name or memory holds.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "server/VexMetrics.h"
#include "server/VexStatusPage.h"

using namespace VexServer;

namespace {
TVexStatusView SampleView() {
    TVexStatusView view;
    for (size_t i = 0; i < view.Counters.size(); ++i)
        view.Counters[i] = 1000 + i;
    view.Client = "127.0.0.1:40000";
    view.Holder = "127.0.0.1:40000";
    view.Device = "NIL:QM309203:SIMULATE:ZEPHALON";
    view.Model = "QM309203";
    view.Identity = {"ident=SIMULATE", "alias=bench <3>", "vendor=ZEPHALON", "memo="};
    view.Link = EVexLinkState::Serving;
    view.UptimeSeconds = 3725;
    view.Observers = 2;
    view.Version = "1.1";
    view.Build = "HX41PRQD";
    view.History.assign(TVexRateHistory::Seconds, TVexRateHistory::TValues{});
    return view;
}

// The sample lines of a metrics text (no comments), by name with labels.
std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}
} // namespace

// Each counter is a family of its own, HELP and TYPE before its one sample, under the statistics name.
TEST(Metrics, EveryCounterWithHelpTypeAndItsValue) {
    const std::string text = VexMetricsText(SampleView());
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i) {
        const std::string metric = "vexmon_" + std::string(TVexStatistics::CounterNames[i]) + "_total";
        SCOPED_TRACE(metric);
        const std::string block = "# HELP " + metric + " " + VexCounterHelp(TVexStatistics::CounterNames[i]) +
                                  "\n# TYPE " + metric + " counter\n" + metric + " " +
                                  std::to_string(1000 + i) + "\n";
        EXPECT_NE(text.find(block), std::string::npos) << text;
        // A new counter needs its own words, not the fallback's.
        EXPECT_NE(VexCounterHelp(TVexStatistics::CounterNames[i]),
                  "The statistics counter " + std::string(TVexStatistics::CounterNames[i]) + ".");
    }
    // A counter nobody wrote help for still gets a line that says what it is.
    EXPECT_EQ(VexCounterHelp("observer_bytes"), "The statistics counter observer_bytes.");
    EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, GaugesFollowTheState) {
    const struct {
        const char* What;
        EVexLinkState Link;
        const char* Device;
        const char* Holder;
        const char* Client;
        const char *Serving, *DevicePresent, *HolderPresent, *ClientPresent;
    } cases[] = {
        {"serving, held", EVexLinkState::Serving, "NIL:", "127.0.0.1:5", "127.0.0.1:5", "1", "1", "1", "1"},
        {"serving, -x and nobody holds", EVexLinkState::Serving, "NIL:", "none", "none", "1", "1", "0", "0"},
        {"looking, no -x", EVexLinkState::Looking, "none", "off", "127.0.0.1:5", "0", "0", "0", "1"},
        {"starting", EVexLinkState::Starting, "none", "off", "none", "0", "0", "0", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TVexStatusView view = SampleView();
        view.Link = c.Link;
        view.Device = c.Device;
        view.Holder = c.Holder;
        view.Client = c.Client;
        const auto samples = Samples(VexMetricsText(view));
        EXPECT_EQ(samples.at("vexmon_serving"), c.Serving);
        EXPECT_EQ(samples.at("vexmon_device_present"), c.DevicePresent);
        EXPECT_EQ(samples.at("vexmon_holder_present"), c.HolderPresent);
        EXPECT_EQ(samples.at("vexmon_client_present"), c.ClientPresent);
        EXPECT_EQ(samples.at("vexmon_observers"), "2");
        EXPECT_EQ(samples.at("vexmon_uptime_seconds"), "3725");
        for (const char* state : {"starting", "serving", "looking", "stopping"})
            EXPECT_EQ(samples.at(std::string("vexmon_link_state{state=\"") + state + "\"}"),
                      state == std::string(VexLinkStateName(c.Link)) ? "1" : "0");
        // The device's own family only while there is one.
        EXPECT_EQ(samples.count("vexmon_device_info{device=\"NIL:\",model=\"QM309203\"}"),
                  std::string(c.Device) == "NIL:" ? 1u : 0u);
        EXPECT_EQ(samples.at("vexmon_build_info{version=\"1.1\",build=\"HX41PRQD\"}"), "1");
    }
}

// Cumulative buckets with Prometheus's bounds in seconds, the sum in seconds, and the count; only when
// the answer times are kept.
TEST(Metrics, AnswerTimesAsAHistogram) {
    TVexStatusView view = SampleView();
    EXPECT_EQ(VexMetricsText(view).find("vexmon_answer_seconds"), std::string::npos);
    TVexAnswerTimes times;
    times.Observe(50000);  // 50 µs
    times.Observe(300000); // 300 µs
    times.Observe(300000);
    times.Observe(3000000000); // 3 s: past the last bound
    view.AnswerTimes = times.Snapshot();
    const std::string text = VexMetricsText(view);
    EXPECT_NE(text.find("# TYPE vexmon_answer_seconds histogram\n"), std::string::npos);
    const auto samples = Samples(text);
    const struct {
        const char* Sample;
        const char* Value;
    } cases[] = {
        {"vexmon_answer_seconds_bucket{le=\"0.0001\"}", "1"},
        {"vexmon_answer_seconds_bucket{le=\"0.00025\"}", "1"},
        {"vexmon_answer_seconds_bucket{le=\"0.0005\"}", "3"},
        {"vexmon_answer_seconds_bucket{le=\"1\"}", "3"},
        {"vexmon_answer_seconds_bucket{le=\"2.5\"}", "3"},
        {"vexmon_answer_seconds_bucket{le=\"+Inf\"}", "4"},
        {"vexmon_answer_seconds_sum", "3.00065"},
        {"vexmon_answer_seconds_count", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sample);
        ASSERT_EQ(samples.count(c.Sample), 1u) << text;
        EXPECT_EQ(samples.at(c.Sample), c.Value);
    }
}

TEST(Metrics, LabelValuesAreEscaped) {
    TVexStatusView view = SampleView();
    view.Device = "USB:/dev/a \"b\"\\c\nd";
    const std::string text = VexMetricsText(view);
    EXPECT_NE(text.find("device=\"USB:/dev/a \\\"b\\\"\\\\c\\nd\""), std::string::npos) << text;
}

TEST(Metrics, JsonHasTheStatisticsLineFieldsInItsOrder) {
    TVexStatusView view = SampleView();
    view.Holder = "off";
    std::string expected = "{";
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i)
        expected +=
            "\"" + std::string(TVexStatistics::CounterNames[i]) + "\":" + std::to_string(1000 + i) + ",";
    expected +=
        "\"client\":\"127.0.0.1:40000\",\"holder\":\"off\",\"device\":\"NIL:QM309203:SIMULATE:ZEPHALON\","
        "\"model\":\"QM309203\",\"link\":\"serving\",\"uptime_s\":3725}\n";
    EXPECT_EQ(VexStatusJson(view), expected);
}

TEST(Metrics, JsonStringsStayValidForAnyBytes) {
    const struct {
        std::string Text, Json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("nul\0tab\t", 8), "\"nul\\u0000tab\\u0009\""},
        {"\xff\x80\x7f", "\"\\u00ff\\u0080\\u007f\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VexJsonString(c.Text), c.Json);
}

TEST(StatusPage, HtmlTextEscapesMarkupAndShowsEveryByte) {
    const struct {
        std::string Text, Html;
    } cases[] = {
        {"QM309203", "QM309203"},
        {"<b>&\"'", "&lt;b&gt;&amp;&quot;&#39;"},
        {std::string("a\0b\x1b", 4), "a&#x2400;b&#x241B;"},
        {"\x7f\xff", "&#x2421;&#xFF;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VexHtmlText(c.Text), c.Html);
}

TEST(StatusPage, UptimeInTheTwoLargestUnits) {
    const struct {
        uint64_t Seconds;
        const char* Text;
    } cases[] = {
        {0, "0 s"},           {59, "59 s"},           {60, "1 min 00 s"},  {3599, "59 min 59 s"},
        {3725, "1 h 02 min"}, {86399, "23 h 59 min"}, {90000, "1 d 01 h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VexUptimeText(c.Seconds), c.Text);
}

TEST(StatusPage, ShowsTheInstrumentItsUsersAndTheCounters) {
    const std::string page = VexStatusPage(SampleView());
    for (const char* part : {
             "<dd id=\"model\">QM309203</dd>",
             "<dd id=\"device\">NIL:QM309203:SIMULATE:ZEPHALON</dd>",
             "<dd id=\"link\">serving</dd>",
             "<dd id=\"identity-ident\">SIMULATE</dd>",
             "<dd id=\"identity-alias\">bench &lt;3&gt;</dd>",
             "<dd id=\"identity-memo\">(empty)</dd>",
             "<dd id=\"client\">127.0.0.1:40000</dd>",
             "<dd id=\"holder\">127.0.0.1:40000</dd>",
             "<dd id=\"observers\">2</dd>",
             "id=\"uptime\">up 1 h 02 min<",
             "<meta http-equiv=\"refresh\" content=\"5\">",
         })
        EXPECT_NE(page.find(part), std::string::npos) << part;
    for (size_t i = 0; i < TVexStatistics::CounterNames.size(); ++i)
        EXPECT_NE(page.find("id=\"" + std::string(TVexStatistics::CounterNames[i]) + "\">" +
                            std::to_string(1000 + i) + "<"),
                  std::string::npos)
            << TVexStatistics::CounterNames[i];
    // Nothing is loaded from anywhere: no script, no link, no image, no address but its own pages'.
    for (const char* outside : {"<script", "<link", "<img", "http://", "https://", "src=", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

// The charts end with the last whole second, scaled to a round number above the peak.
TEST(StatusPage, ChartsPlotTheWholeSecondsToARoundScale) {
    TVexStatusView view = SampleView();
    view.History.back() = {999999, 999999, 999999}; // the second in progress
    view.History[view.History.size() - 2] = {40, 30, 3000};
    view.History[view.History.size() - 3] = {20, 20, 1000};
    const std::string page = VexStatusPage(view);
    const size_t datagrams = page.find("id=\"chart-datagrams\"");
    const size_t device = page.find("id=\"chart-device\"");
    ASSERT_NE(datagrams, std::string::npos);
    ASSERT_NE(device, std::string::npos);
    const std::string first = page.substr(datagrams, device - datagrams), second = page.substr(device);
    EXPECT_EQ(first.find("999999"), std::string::npos);
    EXPECT_NE(first.find(">50</text>"), std::string::npos) << "scale: 40 rounds up to 50";
    EXPECT_NE(second.find(">5000</text>"), std::string::npos) << "scale: 3000 rounds up to 5000";
    EXPECT_NE(first.find("in: 40/s"), std::string::npos);
    EXPECT_NE(first.find("out: 30/s"), std::string::npos);
    EXPECT_NE(second.find("device bytes: 3000/s, last minute 66.7/s"), std::string::npos);
    // A server up for two seconds has no minute yet: the mean is of the seconds it ran.
    view.UptimeSeconds = 2;
    EXPECT_NE(VexStatusPage(view).find("device bytes: 3000/s, last minute 2000.0/s"), std::string::npos);
    // Requests and replies are mostly as many: the line under the other is the wider one.
    EXPECT_NE(first.find("stroke-width=\"4\" stroke=\"#90b4e0\""), std::string::npos);
    EXPECT_NE(first.find("stroke-width=\"1.5\" stroke=\"#dd6b20\""), std::string::npos);
    // One point per whole second in each line.
    const size_t polyline = first.find("points=\"");
    ASSERT_NE(polyline, std::string::npos);
    const std::string points = first.substr(polyline + 8, first.find('"', polyline + 8) - polyline - 8);
    EXPECT_EQ(static_cast<size_t>(std::count(points.begin(), points.end(), ',')),
              TVexRateHistory::Seconds - 1);
}
