// The status page as a browser shows it: Debian's chromium, headless, loads it from the real server
// and gives back the document it built (--dump-dom) and a picture of it (--screenshot). Both run in a
// network namespace of the test's own, where only loopback exists, so the browser reaches nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/VexToolRun.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Chromium = "/usr/bin/chromium";
const std::string HttpLine = "Server: HTTP status page on http://127.0.0.1:";

// The number written right after the first prefix in text (digits and a point); none without one.
std::optional<double> NumberAfter(const std::string& text, const std::string& prefix) {
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + prefix.size();
    const size_t end = text.find_first_not_of("0123456789.", from);
    if (end == from) return std::nullopt;
    return std::stod(text.substr(from, end - from));
}

std::vector<std::string> BrowserArgs(const TTempConfig& config) {
    // Root needs --no-sandbox; the rest keeps a browser from looking for anything of its own.
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-sync",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--user-data-dir=" + (config.Root / "chromium").string(),
            "--window-size=1280,1100"};
}
} // namespace

TEST(StatusPageBrowser, ShowsTheInstrumentTheCountersAndTheTraffic) {
    if (::access(Chromium.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << Chromium << " (scripts/setup installs it)";
    TNetnsPair pair;
    VEX_NEED_NETNS(pair);
    const TInNetns inside(pair.Server);
    ASSERT_TRUE(inside.Entered);
    ASSERT_TRUE(RunIp({"link", "set", "lo", "up"}));
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TServerProcess server({"-v", "-p", "--http", "127.0.0.1:0"}, config);
    ASSERT_TRUE(server.WaitForOutput("press <ENTER> to terminate")) << server.Output();
    const size_t at = server.Output().find(HttpLine);
    ASSERT_NE(at, std::string::npos) << server.Output();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(std::stoul(server.Output().substr(at + HttpLine.size()))) + "/";
    const std::string port = server.BoundPort();
    ASSERT_FALSE(port.empty());

    // Traffic for a few seconds before and while the browser loads the page: the charts have whole
    // seconds to show.
    TClient client(port);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!done && Clock::now() < end) {
            client.Send("\x01?");
            client.Collect(11, 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<std::string> args = BrowserArgs(config);
    args.push_back("--dump-dom");
    args.push_back(url);
    const TToolResult dom = RunTool("chromium", args, 60000, std::nullopt, "/usr/bin");
    const std::filesystem::path picture =
        std::filesystem::path(VEX_BIN_DIR).parent_path() / "status-page.png";
    args = BrowserArgs(config);
    args.push_back("--screenshot=" + picture.string());
    args.push_back(url);
    std::error_code ignored;
    std::filesystem::remove(picture, ignored);
    const TToolResult shot = RunTool("chromium", args, 60000, std::nullopt, "/usr/bin");
    done = true;
    traffic.join();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));

    ASSERT_EQ(dom.Status, 0) << dom.Err;
    const std::string& page = dom.Out;
    for (const char* part : {
             "<title>vexmon-server: QM309203 on NIL:QM309203:SIMULATE:ZEPHALON</title>",
             "<dd id=\"model\">QM309203</dd>",
             "<dd id=\"device\">NIL:QM309203:SIMULATE:ZEPHALON</dd>",
             "<dd id=\"link\">serving</dd>",
             "<dd id=\"identity-ident\">SIMULATE</dd>",
             "<dd id=\"identity-vendor\">ZEPHALON</dd>",
             "<dd id=\"client\">127.0.0.1:",
             "<dd id=\"holder\">off: every client is served</dd>",
             "<dd id=\"observers\">0</dd>",
             "<span class=\"state serving\" id=\"state\">serving</span>",
         })
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    const auto datagrams = NumberAfter(page, "id=\"datagrams_in\">");
    ASSERT_TRUE(datagrams);
    EXPECT_GT(*datagrams, 10.0);
    const auto uptime = NumberAfter(page, "id=\"uptime\">up ");
    ASSERT_TRUE(uptime);
    EXPECT_GE(*uptime, 2.0);
    size_t lines = 0;
    for (size_t from = page.find("<polyline"); from != std::string::npos;
         from = page.find("<polyline", from + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    for (const char* series : {"</i>in: ", "</i>out: ", "</i>device bytes: "}) {
        SCOPED_TRACE(series);
        const size_t at = page.find(series);
        ASSERT_NE(at, std::string::npos);
        const auto minute = NumberAfter(page.substr(at), "/s, last minute ");
        ASSERT_TRUE(minute);
        EXPECT_GT(*minute, 0.0);
    }

    ASSERT_EQ(shot.Status, 0) << shot.Err;
    std::ifstream png(picture, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(std::filesystem::file_size(picture, ignored), 20000u) << "a picture of more than a blank page";
}
