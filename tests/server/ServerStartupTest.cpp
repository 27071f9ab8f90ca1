// Start-up of the program: its report lines, the no-device and bind-failure reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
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

// Without a device the program ends at once with status 1 and one line on standard error; -v says why
// each candidate did not open, and the report's fifth item depends on whether a probe file was found
// and whether any device tried exists.
TEST(ServerStartup, NoDeviceReport) {
    struct TCase {
        const char* Name;
        std::optional<std::string> Probe; // none: no probe file at all, so the default list is tried
        std::vector<std::string> Reasons; // "PROBEDIR" stands for the probe file's directory
        std::string Error;                // after "vexmon-server: no device opened: "; "PROBE" is its path
    };
    const std::string defaults[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};
    const TCase cases[] = {
        {"no probe file",
         std::nullopt,
         {"Server: could not open USB:/dev/ttyUSB0: No such file or directory",
          "Server: could not open USB:/dev/ttyUSB1: No such file or directory",
          "Server: could not open USB:/dev/ttyUSB2: No such file or directory"},
         "3 candidates tried from the built-in list (-v shows why, and a checklist)"},
        {"comments only",
         std::string("# USB:/dev/ttyUSB0\n#NIL:\n"),
         {},
         "no link specification in PROBE (-v shows a checklist)"},
        {"nothing that parses",
         std::string("USB:/dev/ttyUSB\r\ngarbage\r\n\r\n"),
         {"Server: skipped \"USB:/dev/ttyUSB\": not a link specification",
          "Server: skipped \"garbage\": not a link specification"},
         "no link specification in PROBE (-v shows a checklist)"},
        {"a device that is not there",
         std::string("# first\nUSB:PROBEDIR/missing\n"),
         {"Server: could not open USB:PROBEDIR/missing: No such file or directory"},
         "1 candidate tried from PROBE (-v shows why, and a checklist)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Probe && std::any_of(std::begin(defaults), std::end(defaults),
                                    [](const std::string& d) { return std::filesystem::exists(d); })) {
            std::cout
                << "a default device exists on this machine; the case without a probe file is skipped\n";
            continue;
        }
        TTempConfig config;
        auto fill = [&](std::string text) {
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"PROBEDIR", config.ProbeDir().string()},
                  {"PROBE", config.ProbePath().string()}})
                for (size_t at = text.find(key); at != std::string::npos;
                     at = text.find(key, at + value.size()))
                    text.replace(at, key.size(), value);
            return text;
        };
        if (c.Probe) config.WriteProbe(fill(*c.Probe));
        std::vector<std::string> expected = {ReportHead[0]};
        for (const auto& reason : c.Reasons)
            expected.push_back(fill(reason));
        expected.insert(expected.end(), ReportHead.begin() + 1, ReportHead.end());
        if (c.Probe) {
            expected.push_back("  5. Check your probe file exists: " + config.ProbePath().string());
        } else {
            // None of the default devices exists here, so the report does not claim one does.
            expected = Concat(
                expected, {"  5. Connection is normally automatic (if the descriptor exists). None of the",
                           "     descriptors tried exists here: connect the device or, if it has another",
                           "     name, create a probe file called \"vexserve.prb\" that lists it and put it",
                           "     anywhere in the path", "     \"" + config.SearchPath() + "\"."});
        }
        expected = Concat(expected, ReportTail);
        const std::string error = "vexmon-server: no device opened: " + fill(c.Error) + "\n";

        TServerProcess verbose({"-v", "-p", FreePort()}, config);
        ASSERT_EQ(verbose.WaitExit(30000), std::optional<int>(1));
        EXPECT_EQ(verbose.Lines(), expected);
        EXPECT_EQ(verbose.ErrorOutput(), error);

        TServerProcess silent({"-p", FreePort()}, config);
        ASSERT_EQ(silent.WaitExit(30000), std::optional<int>(1));
        EXPECT_EQ(silent.Output(), "");
        EXPECT_EQ(silent.ErrorOutput(), error);
    }
}

// A probe file past its limits is cut, and -v says where; here the candidate after the cut is lost.
TEST(ServerStartup, ProbeFileCutAtItsLimitSaysSo) {
    TTempConfig config;
    std::string probe;
    for (size_t i = 0; i < 65536; ++i)
        probe += "#\n";
    config.WriteProbe(probe + "NIL:\n");
    TServerProcess verbose({"-v", "-p", FreePort()}, config);
    ASSERT_EQ(verbose.WaitExit(30000), std::optional<int>(1));
    const auto lines = verbose.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Server: probe file " + config.ProbePath().string() +
                            " is cut after line 65536: at most 65536 lines are read");
    EXPECT_EQ(lines[2], "Server: NO DEVICE AVAILABLE");
}

TEST(ServerStartup, BindFailureReport) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TVexUdpSocket taken;
    ASSERT_TRUE(taken.Bind("0.0.0.0", ""));
    const std::string port = std::to_string(taken.LocalPort());
    const std::pair<std::string, std::string> cases[] = {
        {port, "Address already in use"}, {"abc", "not a port number"}, {"65536", "not a port number"}};
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const std::string error = "vexmon-server: cannot bind UDP port \"" + text + "\": " + reason + "\n";
        TServerProcess verbose({"-v", "-p", text}, config);
        ASSERT_EQ(verbose.WaitExit(), std::optional<int>(1));
        EXPECT_EQ(verbose.ErrorOutput(), error);
        const std::vector<std::string> expected = {
            "Server: Vexmon Server 1.1 HX41PRQD starting...",
            "Server: opened device NIL:QM309203:SIMULATE:ZEPHALON",
            "Server: FUBAB. Failed to open port " + text,
            "  Is the server (or another process) already running using this port?",
            "  You can check from the command line using \"netstat -ln | grep " + text + "\"",
        };
        EXPECT_EQ(ServerLines(verbose), expected);

        TServerProcess silent({"-p", text}, config);
        ASSERT_EQ(silent.WaitExit(), std::optional<int>(1));
        EXPECT_EQ(silent.Output(), "");
        EXPECT_EQ(silent.ErrorOutput(), error);
    }
}

// A probe file that is there but cannot be read ends the program through the exception report, status 1.
TEST(ServerStartup, UnreadableProbeFileIsReported) {
    struct TCase {
        const char* Name;
        void (*Make)(const std::filesystem::path& path);
    };
    const TCase cases[] = {
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"symbolic-link loop", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p, p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempConfig config;
        std::filesystem::create_directories(config.ProbeDir());
        c.Make(config.ProbePath());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-v", "-p", FreePort()}, std::vector<std::string>{"-p", FreePort()}}) {
            TServerProcess server(args, config);
            ASSERT_EQ(server.WaitExit(), std::optional<int>(1));
            const std::string report =
                "Exception: EVexFileOpen\nUnable to open file \"" + config.ProbePath().string() + "\".\n";
            const std::string banner =
                args[0] == "-v" ? "Server: Vexmon Server 1.1 HX41PRQD starting...\n" : "";
            EXPECT_EQ(server.Output(), banner + report);
            EXPECT_EQ(server.ErrorOutput(), "vexmon-server: start failed: Unable to open file \"" +
                                                config.ProbePath().string() + "\"\n");
        }
    }
}
} // namespace
