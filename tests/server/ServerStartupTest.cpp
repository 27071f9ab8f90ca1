// Start-up of the program: its report lines, the no-device and bind-failure reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>

#include "tests/VexNoError.h"
#include "tests/VexToolRun.h"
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
    TServerProcess server({"-v", "-p"}, config);
    ASSERT_TRUE(server.WaitForOutput("press <ENTER> to terminate).\n"));
    const auto lines = ServerLines(server);
    ASSERT_EQ(lines.size(), 9u) << server.Output();
    EXPECT_EQ(lines[0], "Server: Vexmon Server 1.1 HX41PRQD starting...");
    EXPECT_EQ(lines[1], "Server: probe file " + config.ProbePath().string());
    EXPECT_EQ(lines[2], "Server: opened device NIL:QM309203:SIMULATE:ZEPHALON");
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex("Server: opened UDP socket on \"[^\"]+\" port [1-9][0-9]*")))
        << lines[3];
    EXPECT_EQ(lines[4], "Server: starting server process " + std::to_string(server.Pid));
    // The upstream thread starts first and says so before the downstream one starts; that one writes its
    // line itself, before or after the latency line.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("Server: upstream thread [0-9A-F]+ running")))
        << lines[5];
    std::vector<std::string> middle(lines.begin() + 6, lines.begin() + 8);
    std::sort(middle.begin(), middle.end());
    EXPECT_TRUE(std::regex_match(middle[0], std::regex("Server: downstream thread [0-9A-F]+ running")))
        << middle[0];
    EXPECT_EQ(middle[1], "Server: server idle/start latency 8 ms");
    EXPECT_EQ(lines[8], "Server: listening for connections (press <ENTER> to terminate).");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
}

// Without a device the program ends at once with status 1 and one line on standard error; -v says why
// each candidate did not open, and the report's fifth item depends on whether a probe file was found.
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
        // An empty file sends the server to the built-in list, and the failure says where they came from.
        {"empty probe file",
         std::string(""),
         {"Server: could not open USB:/dev/ttyUSB0: No such file or directory",
          "Server: could not open USB:/dev/ttyUSB1: No such file or directory",
          "Server: could not open USB:/dev/ttyUSB2: No such file or directory"},
         "3 candidates tried from the built-in list (PROBE is empty) (-v shows why, and a checklist)"},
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
        if ((!c.Probe || c.Probe->empty()) &&
            std::any_of(std::begin(defaults), std::end(defaults),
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
        // -v names where the candidates came from.
        std::vector<std::string> expected = {ReportHead[0]};
        if (!c.Probe)
            expected.push_back("Server: no probe file in " + config.SearchPath() + ": trying the built-in list");
        else if (c.Probe->empty())
            expected.push_back("Server: probe file " + config.ProbePath().string() +
                               " is empty: trying the built-in list");
        else
            expected.push_back("Server: probe file " + config.ProbePath().string());
        for (const auto& reason : c.Reasons)
            expected.push_back(fill(reason));
        expected.insert(expected.end(), ReportHead.begin() + 1, ReportHead.end());
        if (c.Probe) {
            expected.push_back("  5. Check your probe file exists: " + config.ProbePath().string());
        } else {
            // No probe file: the five lines that tell where to put one, also when no descriptor exists.
            expected = Concat(
                expected, {"  5. Connection is normally automatic (if the descriptor exists). However, you",
                           "     may need to create a server probe file if the descriptor does exist but the",
                           "     server still fails to connect. This appears to be what has happened here so",
                           "     create a probe file called \"vexserve.prb\" and put it anywhere in the path",
                           "     \"" + config.SearchPath() + "\"."});
        }
        expected = Concat(expected, ReportTail);
        const std::string error = "vexmon-server: no device opened: " + fill(c.Error) + "\n";

        TServerProcess verbose({"-v", "-p"}, config);
        ASSERT_EQ(verbose.WaitExit(30000), std::optional<int>(1));
        EXPECT_EQ(verbose.Lines(), expected);
        EXPECT_EQ(verbose.ErrorOutput(), error);

        TServerProcess silent({"-p"}, config);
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
    TServerProcess verbose({"-v", "-p"}, config);
    ASSERT_EQ(verbose.WaitExit(30000), std::optional<int>(1));
    const auto lines = verbose.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "Server: probe file " + config.ProbePath().string());
    EXPECT_EQ(lines[2], "Server: probe file " + config.ProbePath().string() +
                            " is cut after line 65536: at most 65536 lines are read");
    EXPECT_EQ(lines[3], "Server: NO DEVICE AVAILABLE");
}

TEST(ServerStartup, BindFailureReport) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    TVexUdpSocket taken;
    ASSERT_EQ(taken.Bind("0.0.0.0", ""), NoError);
    const std::string port = std::to_string(taken.LocalPort());
    // A port text that is no number ends at the command line (exit 2) before anything binds.
    const std::pair<std::string, std::string> cases[] = {{port, "Address already in use"}};
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        const std::string error = "vexmon-server: cannot bind UDP port \"" + text + "\": " + reason + "\n";
        TServerProcess verbose({"-v", "-p", text}, config);
        ASSERT_EQ(verbose.WaitExit(), std::optional<int>(1));
        EXPECT_EQ(verbose.ErrorOutput(), error);
        const std::vector<std::string> expected = {
            "Server: Vexmon Server 1.1 HX41PRQD starting...",
            "Server: probe file " + config.ProbePath().string(),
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

// A probe file that is there but cannot be read ends the program through the exception report, status 1;
// standard error says why it could not be read.
TEST(ServerStartup, UnreadableProbeFileIsReported) {
    struct TCase {
        const char* Name;
        void (*Make)(const std::filesystem::path& path);
        const char* Reason;
    };
    const TCase cases[] = {
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
         "Is a directory"},
        {"fifo",
         [](const std::filesystem::path& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             std::filesystem::permissions(p, std::filesystem::perms::all);
         },
         "not a regular file"},
        {"no permission",
         [](const std::filesystem::path& p) {
             std::ofstream(p) << "NIL:\n";
             std::filesystem::permissions(p, std::filesystem::perms::none);
         },
         "Permission denied"},
        {"symbolic-link loop", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p, p); },
         "Too many levels of symbolic links"},
    };
    // Root reads any file: the server then runs as nobody, who may search the folders but not read.
    std::optional<uid_t> user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    // nobody runs a copy that it can reach wherever the build tree is.
    const TProgramCopies programs({"vexmon-server"});
    if (user && !programs.Problem().empty()) {
        std::cout << "the unreadable-file case is skipped: " << programs.Problem() << "\n";
        user.reset();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (::geteuid() == 0 && !user && std::string(c.Reason) == "Permission denied") continue; // root reads it
        TTempConfig config;
        std::filesystem::create_directories(config.ProbeDir());
        c.Make(config.ProbePath());
        if (user)
            for (const auto& dir : {config.Root, config.Xdg, config.ProbeDir()})
                std::filesystem::permissions(dir, std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_exec);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-v", "-p"}, std::vector<std::string>{"-p"}}) {
            TServerProcess server(args, config, user, {}, (user ? programs.Dir() : std::string(VEX_BIN_DIR)) + "/vexmon-server");
            ASSERT_EQ(server.WaitExit(), std::optional<int>(1));
            const std::string report =
                "Exception: EVexFileOpen\nUnable to open file \"" + config.ProbePath().string() + "\".\n";
            const std::string banner =
                args[0] == "-v" ? "Server: Vexmon Server 1.1 HX41PRQD starting...\n" : "";
            EXPECT_EQ(server.Output(), banner + report);
            EXPECT_EQ(server.ErrorOutput(), "vexmon-server: start failed: Unable to open file \"" +
                                                config.ProbePath().string() + "\": " + c.Reason + "\n");
        }
    }
}
} // namespace
