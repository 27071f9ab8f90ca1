// Start-up of the program: its report lines, the no-device and bind-failure reports.
#include <gtest/gtest.h>

#include <regex>

#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::vector<std::string> ReportHead = {
    "Server: Vexmon Server 1.1 HX41PRQD starting...",
    "Server: NO DEVICE AVAILABLE",
    "  1. Check an instance of the server is not already running.",
    "  2. Delete any stale lock file for the device (in /var/lock)",
    "  3. Check your USB Vexmon is connected, working and powered on.",
    "  4. Confirm the device descriptor exists (e.g. COM4, /dev/ttyUSB0 etc)",
};
const std::vector<std::string> ReportTail = {
    "  6. Ensure the server process has permission to access the server probe file.",
    "  7. Ensure the probe file lists your device (e.g. USB:COM4, USB:/dev/ttyUSB0 etc)",
    "  8. For more troubleshooting information see README.md, section \"Troubleshooting\"",
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With -v the link adds trace lines of its own (flag 4, e.g. " Issue: Timeout Ping" when its thread
// wakes without bytes); only the server's lines and their indented continuations are compared.
std::vector<std::string> ServerLines(TServerProcess& server) {
    std::vector<std::string> lines;
    for (const auto& line : server.Lines())
        if (line.rfind("Server: ", 0) == 0 || line.rfind("  ", 0) == 0) lines.push_back(line);
    return lines;
}

TEST(ServerStartup, VerboseLinesInOrder) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    const std::string port = FreePort();
    TServerProcess server({"-v", "-p", port}, config);
    ASSERT_TRUE(server.WaitForOutput("press <ENTER> to terminate).\n"));
    const auto lines = ServerLines(server);
    ASSERT_EQ(lines.size(), 8u) << server.Output();
    EXPECT_EQ(lines[0], "Server: Vexmon Server 1.1 HX41PRQD starting...");
    EXPECT_EQ(lines[1], "Server: opened device NIL:QM309203:SIMULATE:ZEPHALON");
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("Server: opened UDP socket on \"[^\"]+\" port " + port)))
        << lines[2];
    EXPECT_EQ(lines[3], "Server: starting server process " + std::to_string(server.Pid));
    // The relay threads start at once and write their lines themselves, before or after the latency line.
    std::vector<std::string> middle(lines.begin() + 4, lines.begin() + 7);
    std::sort(middle.begin(), middle.end());
    EXPECT_TRUE(std::regex_match(middle[0], std::regex("Server: downstream thread [0-9A-F]+ running")))
        << middle[0];
    EXPECT_EQ(middle[1], "Server: server idle/start latency 8 ms");
    EXPECT_TRUE(std::regex_match(middle[2], std::regex("Server: upstream thread [0-9A-F]+ running")))
        << middle[2];
    EXPECT_EQ(lines[7], "Server: listening for connections (press <ENTER> to terminate).");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
}

// Without a device the program ends at once; only -v says why, and what it says depends on whether a
// probe file was found.
TEST(ServerStartup, NoDeviceReport) {
    struct TCase {
        const char* Name;
        std::optional<std::string> Probe; // none: no probe file at all, so the default list is tried
    };
    const TCase cases[] = {
        {"no probe file", std::nullopt},
        {"comments only", std::string("# USB:/dev/ttyUSB0\n#NIL:\n")},
        {"nothing that parses", std::string("USB:/dev/ttyUSB\r\ngarbage\r\n\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempConfig config;
        if (c.Probe) config.WriteProbe(*c.Probe);
        std::vector<std::string> expected = ReportHead;
        if (c.Probe) {
            expected.push_back("  5. Check your probe file exists: " + config.ProbePath().string());
        } else {
            expected = Concat(
                expected, {"  5. Connection is normally automatic (if the descriptor exists). However, you",
                           "     may need to create a server probe file if the descriptor does exist but the",
                           "     server still fails to connect. This appears to be what has happened here so",
                           "     create a probe file called \"vexserve.prb\" and put it anywhere in the path",
                           "     \"" + config.SearchPath() + "\"."});
        }
        expected = Concat(expected, ReportTail);

        TServerProcess verbose({"-v", "-p", FreePort()}, config);
        ASSERT_EQ(verbose.WaitExit(30000), std::optional<int>(0));
        EXPECT_EQ(verbose.Lines(), expected);

        TServerProcess silent({"-p", FreePort()}, config);
        ASSERT_EQ(silent.WaitExit(30000), std::optional<int>(0));
        EXPECT_EQ(silent.Output(), "");
    }
}

TEST(ServerStartup, BindFailureReport) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TVexUdpSocket taken;
    ASSERT_TRUE(taken.Bind("0.0.0.0", ""));
    const std::string port = std::to_string(taken.LocalPort());
    for (const std::string& text : {port, std::string("abc"), std::string("65536")}) {
        SCOPED_TRACE(text);
        TServerProcess verbose({"-v", "-p", text}, config);
        ASSERT_EQ(verbose.WaitExit(), std::optional<int>(0));
        const std::vector<std::string> expected = {
            "Server: Vexmon Server 1.1 HX41PRQD starting...",
            "Server: opened device NIL:QM309203:SIMULATE:ZEPHALON",
            "Server: FUBAB. Failed to open port " + text,
            "  Is the server (or another process) already running using this port?",
            "  You can check from the command line using \"netstat -ln | grep " + text + "\"",
        };
        EXPECT_EQ(ServerLines(verbose), expected);

        TServerProcess silent({"-p", text}, config);
        ASSERT_EQ(silent.WaitExit(), std::optional<int>(0));
        EXPECT_EQ(silent.Output(), "");
    }
}

// A probe file that is there but cannot be read ends the program through the exception report.
TEST(ServerStartup, UnreadableProbeFileIsReported) {
    struct TCase {
        const char* Name;
        void (*Make)(const std::filesystem::path& path);
    };
    const TCase cases[] = {
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempConfig config;
        std::filesystem::create_directories(config.ProbeDir());
        c.Make(config.ProbePath());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-v", "-p", FreePort()}, std::vector<std::string>{"-p", FreePort()}}) {
            TServerProcess server(args, config);
            ASSERT_EQ(server.WaitExit(), std::optional<int>(0));
            const std::string report =
                "Exception: EVexFileOpen\nUnable to open file \"" + config.ProbePath().string() + "\".\n";
            const std::string banner =
                args[0] == "-v" ? "Server: Vexmon Server 1.1 HX41PRQD starting...\n" : "";
            EXPECT_EQ(server.Output(), banner + report);
        }
    }
}
} // namespace
