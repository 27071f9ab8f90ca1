// The program's command line, run as a child process.
#include <gtest/gtest.h>

#include <regex>

#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

// Every line of the original usage text stays in its order and wording; a line whose option is refused
// says so, and the note names the options that work.
const char* const Usage =
    "\n"
    "Usage: vexmon-server <options>\n"
    "\n"
    "       -h,-?,--help   | print this help\n"
    "       --version      | print the program's name and version\n"
    "       -v,--verbose   | verbose output, for debugging\n"
    "       -c,--count N   | open up to N devices (default:1) (not implemented)\n"
    "       -p,--port P    | open starting at port P (default:16385)\n"
    "       -b,--bind A    | listen on local address A only (default: all IPv4; :: all)\n"
    "       -a,--allow N   | serve only clients in address or network N (repeatable)\n"
    "       -x,--exclusive S | one client at a time, while it sends at least every S s\n"
    "       --trace FILE   | write both sides of the relay to FILE (pcapng)\n"
    "       --http A:P     | metrics and a status page over HTTP on address A, port P\n"
    "       -m,--multicast | also answer requests sent to the group 230.10.10.10\n"
    "       --tcp P        | serve the instrument's raw bytes on TCP port P\n"
    "       --rfc2217 P    | serve it as an RFC 2217 serial port on TCP port P\n"
    "       --observe P    | send copies of every reply to subscribers of UDP port P\n"
    "       --observers N  | at most N observers on --observe and on the TCP ports (default:8)\n"
    "       --pace         | a simulated device (NIL:) sends no faster than its serial line\n"
    "       -w,--wait      | with no device at start, wait for one instead of failing\n"
    "       --dns-sd [NAME] | announce the server over DNS-SD (avahi), as NAME\n"
    "       --keep-latency | leave the serial adapter's low-latency mode and timer as they are\n"
    "       -l,--latency L | assign server latency L in ms (default:8) (not implemented)\n"
    "       -d,--daemon    | start in daemon mode (from command line) (not implemented)\n"
    "       -i,--install   | register the daemon. This has no effect under unix. (not implemented)\n"
    "       -u,--uninstall | unregister the daemon. This has no effect under unix. (not implemented)\n"
    "       -r,--run       | start the daemon. Windows does this. Do not do it manually. (not implemented)\n"
    "\n"
    "Assign a larger latency for lower CPU load if necessary. Use verbose from command\n"
    "line only. Note that only -h, --version, -v, -p, -b, -a, -x, --trace, --http,\n"
    "-m, --tcp, --rfc2217, --observe, --observers, --pace, -w, --dns-sd and\n"
    "--keep-latency are implemented in this beta release, not -?.\n"
    "\n"
    "Exit status: 0 after an orderly stop (y, SIGINT, SIGTERM, SIGHUP) and after -h or\n"
    "--version; 1 when the start fails (no device without -w, port not bound, probe\n"
    "file unreadable); 2 for a command-line error.\n"
    "\n";

std::string Report(const std::string& message) {
    return "Exception: EVexOption\n" + message + ".\n";
}

// Arguments that end the program at once: the whole output and the exit status (0 for help and the
// version, 2 for an option error, which standard error repeats in one line).
TEST(ServerCommandLine, EndsAtOnceWithExactOutput) {
    struct TCase {
        std::vector<std::string> Args;
        std::string Output;
    };
    const std::string version = "vexmon-server 1.1 HX41PRQD\n";
    const TCase cases[] = {
        {{"-h"}, Usage},
        {{"--help"}, Usage},
        {{"-v", "-h"}, Usage},
        {{"--version"}, version},
        {{"-v", "--version", "-p", "1"}, version},
        {{"--help", "--version"}, Usage},
        {{"--version=1"}, Report("Option at position 1 does not allow an argument: version")},
        {{"-?"}, Report("Invalid option at position 1: \"?\"")},
        {{"-c", "2"}, Report("Invalid option at position 1: \"c\"")},
        {{"-l"}, Report("Invalid option at position 1: \"l\"")},
        {{"-V"}, Report("Invalid option at position 1: \"V\"")},
        {{"--port=17000"}, Report("Option at position 1 does not allow an argument: port")},
        {{"--help="}, Report("Option at position 1 does not allow an argument: help")},
        {{"-v", "2", "--count=3"}, Report("Invalid option at position 3: \"count\"")},
        {{"-"}, Report("Invalid option at position 1: \"-\"")},
        {{"--"}, Report("Invalid option at position 1: \"\"")},
        {{"---"}, Report("Invalid option at position 1: \"-\"")},
        {{"-vz"}, Report("Invalid option at position 1: \"z\"")},
        {{"-p", "-1"}, Report("Invalid option at position 2: \"1\"")},
        // The checker runs before help is looked at, and only the first error counts.
        {{"-h", "-d", "-i"}, Report("Invalid option at position 2: \"d\"")},
        {{"--Help"}, Report("Invalid option at position 1: \"Help\"")},
        // Listen addresses and allowed networks are checked before anything starts, help included.
        {{"-b", "127.0.0"}, Report("Option at position 1 needs an IPv4 or IPv6 address: \"127.0.0\"")},
        {{"-v", "--bind", "10.0.0.0/8"},
         Report("Option at position 2 needs an IPv4 or IPv6 address: \"10.0.0.0/8\"")},
        {{"-b"}, Report("Option at position 1 needs an IPv4 or IPv6 address: \"\"")},
        {{"-b", "127.0.0.1", "-b", "localhost"},
         Report("Option at position 3 needs an IPv4 or IPv6 address: \"localhost\"")},
        {{"-a", "127.0.0.1", "--allow", "10.1.0.0/33"},
         Report("Option at position 3 needs an IPv4 or IPv6 address or network: \"10.1.0.0/33\"")},
        {{"-h", "-a", "-v"}, Report("Option at position 2 needs an IPv4 or IPv6 address or network: \"\"")},
        {{"-a", "any"}, Report("Option at position 1 needs an IPv4 or IPv6 address or network: \"any\"")},
        {{"--allow=10.0.0.0/8"}, Report("Option at position 1 does not allow an argument: allow")},
        // An argument that is no option and no option's value is a mistake, not something to ignore.
        {{"-p", "22005", "extra"}, Report("Argument at position 3 belongs to no option: \"extra\"")},
        {{"17000"}, Report("Argument at position 1 belongs to no option: \"17000\"")},
        {{"-h", "-p", "1", "2"}, Report("Argument at position 4 belongs to no option: \"2\"")},
        {{"-vh", "x"}, Report("Argument at position 2 belongs to no option: \"x\"")},
        {{"-b", "127.0.0.1", "--bind", "127.0.0.2", "", "-v"},
         Report("Argument at position 5 belongs to no option: \"\"")},
        // The spec's checker texts still come first.
        {{"extra", "-?"}, Report("Invalid option at position 2: \"?\"")},
        // A port is a whole number from 0 to 65535; an empty one is a value left out, not "any port".
        {{"-p", "16385x"}, Report("Option at position 1 needs a port number from 0 to 65535: \"16385x\"")},
        {{"-p", "65536"}, Report("Option at position 1 needs a port number from 0 to 65535: \"65536\"")},
        {{"-p", "abc"}, Report("Option at position 1 needs a port number from 0 to 65535: \"abc\"")},
        {{"-v", "-p", ""}, Report("Option at position 2 needs a port number from 0 to 65535: \"\"")},
        {{"-p", " 17000"}, Report("Option at position 1 needs a port number from 0 to 65535: \" 17000\"")},
        {{"-p", "0x10"}, Report("Option at position 1 needs a port number from 0 to 65535: \"0x10\"")},
        {{"-p", "", "-p", "17000"}, Report("Option at position 1 needs a port number from 0 to 65535: \"\"")},
        {{"-h", "-p", "99999"},
         Report("Option at position 2 needs a port number from 0 to 65535: \"99999\"")},
        // The trace file is named right after the option; it has no letter.
        {{"--trace"}, Report("Option at position 1 needs a file name: \"\"")},
        {{"-h", "--trace", "-v"}, Report("Option at position 2 needs a file name: \"\"")},
        {{"--trace=x.pcapng"}, Report("Option at position 1 does not allow an argument: trace")},
        {{"-t", "x.pcapng"}, Report("Invalid option at position 1: \"t\"")},
        // The exclusive window is whole seconds, 1 to a day; the last -x is checked like the others.
        {{"-x"}, Report("Option at position 1 needs a number of seconds from 1 to 86400: \"\"")},
        {{"-x", "0"}, Report("Option at position 1 needs a number of seconds from 1 to 86400: \"0\"")},
        {{"-v", "-x", "86401"},
         Report("Option at position 2 needs a number of seconds from 1 to 86400: \"86401\"")},
        {{"--exclusive", "1.5"},
         Report("Option at position 1 needs a number of seconds from 1 to 86400: \"1.5\"")},
        {{"-x", "30", "--exclusive", "30s"},
         Report("Option at position 3 needs a number of seconds from 1 to 86400: \"30s\"")},
        {{"-h", "-x", "-v"}, Report("Option at position 2 needs a number of seconds from 1 to 86400: \"\"")},
        {{"--exclusive=5"}, Report("Option at position 1 does not allow an argument: exclusive")},
    };
    TTempConfig config;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TServerProcess server(c.Args, config);
        server.CloseInput();
        const auto status = server.WaitExit();
        ASSERT_TRUE(status.has_value()) << "did not end";
        const bool failed = c.Output.rfind("Exception:", 0) == 0;
        EXPECT_EQ(*status, failed ? 2 : 0);
        EXPECT_EQ(server.Output(), c.Output);
        // The message without the report's class line and full stop.
        const std::string message = failed ? c.Output.substr(22, c.Output.size() - 22 - 2) : "";
        EXPECT_EQ(server.ErrorOutput(), failed ? "vexmon-server: command line: " + message + "\n" : "");
    }
}

class ServerCommandLineRun : public ::testing::Test {
protected:
    void SetUp() override { Config.WriteProbe("NIL:\n"); }
    TTempConfig Config;
};

// Options that start the server: which verbose level and port they select.
TEST_F(ServerCommandLineRun, VerboseLevelAndPort) {
    struct TCase {
        std::vector<std::string> Args; // "PORT" is replaced by a port outside the system's choices
        int Level;                     // 0 silent, 1 verbose, 2 verbose with link tracing
        bool PortGiven;                // false: the system chose the port
    };
    const TCase cases[] = {
        {{"-v", "2", "-p", "PORT"}, 2, true},
        {{"-p", "PORT", "-v"}, 1, true},
        {{"--verbose", "-p", "PORT"}, 1, true},
        {{"-v", "-p", "PORT", "--port"}, 1, true},
        {{"-v", "--port", "-p", "PORT"}, 1, true},
        {{"-v", "-p"}, 1, false},
        {{"-v", "3", "-p", "PORT"}, 1, true},
        {{"-v", "2", "-v", "-p", "PORT"}, 1, true},
        {{"--verbose", "-p", "PORT", "-v"}, 1, true},
        {{"-v", "-p", "0"}, 1, false},
        {{"-v", "-p", "00000"}, 1, false},
        // The long forms take no value: what follows them passes and is not the value.
        {{"-v", "--port", "PORT"}, 1, false},
        {{"--verbose", "2", "-p", "PORT"}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        const std::string port = PortOutsideTheSystemsChoices();
        ASSERT_FALSE(port.empty()) << "no port below the system's range is free";
        std::vector<std::string> args = c.Args;
        for (auto& a : args)
            if (a == "PORT") a = port;
        TServerProcess server(args, Config);
        ASSERT_TRUE(server.WaitForOutput("press <ENTER> to terminate")) << server.Output();
        std::smatch m;
        const std::string out = server.Output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("opened UDP socket on \"[^\"]*\" port ([0-9]+)\n")));
        if (c.PortGiven) {
            EXPECT_EQ(m[1].str(), port);
        } else {
            EXPECT_NE(m[1].str(), "16385");
        }
        TClient client(m[1].str());
        ASSERT_TRUE(WaitUntilServing(client));
        // A value after a long form is let pass, and standard error says where it went.
        bool longValue = false;
        for (size_t i = 0; i + 1 < c.Args.size(); ++i)
            longValue |= (c.Args[i] == "--port" || c.Args[i] == "--verbose") && c.Args[i + 1][0] != '-';
        EXPECT_EQ(server.ErrorOutput().find("takes no value") != std::string::npos, longValue)
            << server.ErrorOutput();
        // Level 2 traces every piece the link issues; level 1 does not.
        EXPECT_EQ(server.WaitForOutput("Issued: ?", c.Level == 2 ? 5000 : 300), c.Level == 2)
            << server.Output();
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
    }
}

TEST_F(ServerCommandLineRun, WithoutVerboseNothingIsWrittenUntilEnter) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-vh"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> full = args;
        full.push_back("-p");
        TServerProcess server(full, Config);
        const std::string port = server.BoundPort();
        TClient client(port);
        ASSERT_TRUE(WaitUntilServing(client));
        EXPECT_EQ(server.Output(), "");
        server.Input("\n");
        ASSERT_TRUE(server.WaitForOutput("Terminate the server? [y/n] \n"));
        server.Input("y\n");
        EXPECT_EQ(server.WaitExit(), std::optional<int>(0));
        EXPECT_EQ(server.Output(), "Terminate the server? [y/n] \n");
    }
}
} // namespace
