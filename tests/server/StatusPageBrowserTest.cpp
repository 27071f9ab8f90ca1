// The status page as a browser shows it: Debian's chromium, headless, loads it from the real server
// and gives back the document it built (--dump-dom) and a picture of it (--screenshot). Both run in a
// network namespace of the test's own, where only loopback exists, so the browser reaches nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/VexToolRun.h"
#include "tests/server/NetnsPair.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Chromium = "/usr/bin/chromium";
const std::string HttpLine = "Server: HTTP status page on http://127.0.0.1:";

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
    std::smatch counter;
    ASSERT_TRUE(std::regex_search(page, counter, std::regex("id=\"datagrams_in\">([0-9]+)<")));
    EXPECT_GT(std::stoul(counter[1]), 10u);
    ASSERT_TRUE(std::regex_search(page, counter, std::regex("id=\"uptime\">up ([0-9]+) s<")));
    EXPECT_GE(std::stoul(counter[1]), 2u);
    // Both charts drew their lines, and the last minute's traffic is in them.
    size_t lines = 0;
    for (size_t from = page.find("<polyline"); from != std::string::npos;
         from = page.find("<polyline", from + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    for (const char* series : {"in", "out", "device bytes"}) {
        SCOPED_TRACE(series);
        std::smatch rate;
        ASSERT_TRUE(std::regex_search(
            page, rate, std::regex(std::string(series) + ": [0-9]+/s, last minute ([0-9.]+)/s")));
        EXPECT_GT(std::stod(rate[1]), 0.0);
    }

    ASSERT_EQ(shot.Status, 0) << shot.Err;
    std::ifstream png(picture, std::ios::binary);
    std::string head(8, '\0');
    png.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(std::filesystem::file_size(picture, ignored), 20000u) << "a picture of more than a blank page";
}
