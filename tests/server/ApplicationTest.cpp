#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "base/VexConsole.h"
#include "driver/VexStream.h"
#include "server/VexApplication.h"
#include "server/VexConMan.h"
#include "server/VexServer.h"

namespace {
// The relay-thread base and the transport reader base share a name and must live in one program.
static_assert(!std::is_same_v<TVexStream, VexServer::TVexStream>);

struct TOptionCase {
    std::vector<std::string> Args;
    std::string Error;
    bool Help, Verbose, Port;
    std::string VerboseValue, PortValue;
};

TEST(VexOptions, CheckPresenceAndValues) {
    const TOptionCase cases[] = {
        {{}, "", false, false, false, "", ""},
        {{"-v", "2"}, "", false, true, false, "2", ""},
        {{"-v", "-p", "17000"}, "", false, true, true, "", "17000"},
        {{"-p", "17000", "--port"}, "", false, false, true, "", "17000"},
        {{"--port", "17000"}, "", false, false, true, "", ""},
        {{"-v", "2", "-v", "1"}, "", false, true, false, "1", ""},
        {{"-v", "2", "-v"}, "", false, true, false, "", ""},
        {{"--verbose", "2"}, "", false, true, false, "", ""},
        {{"-vh"}, "", false, false, false, "", ""},
        {{"-hvp", "x"}, "", false, false, false, "", ""},
        {{"--help"}, "", true, false, false, "", ""},
        {{"", "-p", ""}, "", false, false, true, "", ""},
        {{"-?"}, "Invalid option at position 1: \"?\"", false, false, false, "", ""},
        {{"-c", "2"}, "Invalid option at position 1: \"c\"", false, false, false, "", ""},
        {{"17000", "-vx"}, "Invalid option at position 2: \"x\"", false, false, false, "", ""},
        {{"-"}, "Invalid option at position 1: \"-\"", false, false, false, "", ""},
        {{"--"}, "Invalid option at position 1: \"\"", false, false, false, "", ""},
        {{"--port=17000"},
         "Option at position 1 does not allow an argument: port",
         false,
         false,
         true,
         "",
         ""},
        {{"--verbose="},
         "Option at position 1 does not allow an argument: verbose",
         false,
         false,
         false,
         "",
         ""},
        {{"--latency=5"}, "Invalid option at position 1: \"latency\"", false, false, false, "", ""},
        {{"-q", "--port=1"}, "Invalid option at position 1: \"q\"", false, false, false, "", ""},
        {{"-H"}, "Invalid option at position 1: \"H\"", false, false, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TVexOptions options(c.Args, "hvp", {"help", "verbose", "port"});
        EXPECT_EQ(options.Check(), c.Error);
        EXPECT_EQ(options.HasOption('h', "help"), c.Help);
        EXPECT_EQ(options.HasOption('v', "verbose"), c.Verbose);
        // "--port=17000" fails the check, so whether it counts as present does not matter to the program.
        if (c.Error.empty()) {
            EXPECT_EQ(options.HasOption('p', "port"), c.Port);
        }
        EXPECT_EQ(options.GetOptionValue('v'), c.VerboseValue);
        EXPECT_EQ(options.GetOptionValue('p'), c.PortValue);
    }
}

// Repeatable options with values: every occurrence, both forms, with its position.
TEST(VexOptions, EveryValueOfARepeatableOption) {
    using TValues = std::vector<std::pair<size_t, std::string>>;
    struct TCase {
        std::vector<std::string> Args;
        TValues Values;
    };
    const TCase cases[] = {
        {{}, {}},
        {{"-a", "10.0.0.0/8"}, {{1, "10.0.0.0/8"}}},
        {{"-v", "-a", "x", "--allow", "y", "-a"}, {{2, "x"}, {4, "y"}, {6, ""}}},
        {{"-a", "-v", "--allow", ""}, {{1, ""}, {3, ""}}},
        {{"-va", "x", "--allowx", "y", "-A", "z"}, {}}, // grouped, other names and other case do not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TVexOptions options(c.Args, "hvpa", {"help", "verbose", "port", "allow"});
        TValues got;
        for (const auto& value : options.GetOptionValues('a', "allow"))
            got.emplace_back(value.Position, value.Value);
        EXPECT_EQ(got, c.Values);
    }
}

// An argument that is not an option belongs to the option form right before it, or to none; an empty
// argument after a value form is that option's (empty) value, Given all the same.
TEST(VexOptions, StrayArgumentsAndGivenValues) {
    const std::vector<std::string> forms = {"-p", "-a", "--allow"};
    struct TCase {
        std::vector<std::string> Args;
        size_t Stray;
    };
    const TCase cases[] = {
        {{}, 0},
        {{"-p", "17000", "-v"}, 0},
        {{"-p", "17000", "extra"}, 3},
        {{"17000"}, 1},
        {{"--port", "17000"}, 2},       // the long form of -p takes no value
        {{"--allow", "10.0.0.0/8"}, 0}, // that of -a does
        {{"-p", "", "-a", "x"}, 0},
        {{"-v", "2"}, 2},  // -v is no value form here
        {{"-pa", "x"}, 2}, // grouped letters take no value
        {{"-a", "x", "y"}, 3},
        {{"-p", "1", "", "2"}, 3}, // the first stray only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        EXPECT_EQ(TVexOptions(c.Args, "hvpa", {"help", "verbose", "port", "allow"}).FindStray(forms),
                  c.Stray);
    }
    const TVexOptions options({"-a", "", "-a", "-v", "-a"}, "hvpa", {"help", "verbose", "port", "allow"});
    std::vector<bool> given;
    for (const auto& value : options.GetOptionValues('a', "allow"))
        given.push_back(value.Given);
    EXPECT_EQ(given, (std::vector<bool>{true, false, false}));
}

TEST(VexApplication, ExceptionReportNamesTheClassAndEndsWithAFullStop) {
    std::vector<std::string> lines;
    VexSetConsoleSink([&](std::string_view line) { lines.emplace_back(line); });
    TVexApplication::ShowException(EVexOption("Invalid option at position 1: \"?\""));
    TVexApplication::ShowException(EVexFileOpen("/tmp/x.prb"));
    TVexApplication::ShowException(std::runtime_error("Already a sentence."));
    VexSetConsoleSink({});
    const std::vector<std::string> expected = {
        "Exception: EVexOption",         "Invalid option at position 1: \"?\".",
        "Exception: EVexFileOpen",       "Unable to open file \"/tmp/x.prb\".",
        "Exception: std::runtime_error", "Already a sentence.",
    };
    EXPECT_EQ(lines, expected);
}

// The run loop: an exception ends it only with StopOnException.
class TThrowingApp : public TVexApplication {
public:
    TThrowingApp() : TVexApplication(0, nullptr) {}
    int Runs = 0;

protected:
    void DoRun() override {
        if (++Runs >= 3) Terminate();
        throw EVexOption("bad");
    }
};

TEST(VexApplication, StopOnExceptionEndsTheRunLoop) {
    std::vector<std::string> lines;
    VexSetConsoleSink([&](std::string_view line) { lines.emplace_back(line); });
    TThrowingApp once;
    once.StopOnException = true;
    once.Run();
    TThrowingApp again;
    again.Run();
    VexSetConsoleSink({});
    EXPECT_EQ(once.Runs, 1);
    EXPECT_EQ(again.Runs, 3);
    EXPECT_EQ(lines.size(), 2u * 4);
}
} // namespace
