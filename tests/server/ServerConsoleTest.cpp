// The server when nobody reads its standard output: relaying goes on, signals end it, and once the
// output drains it says how many console lines it dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "tests/VexTestWait.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

// Each "?" is traced as one "Issued: " line at -v 2: this many are far beyond the pipe's one page and
// the lines the server holds for its console.
constexpr size_t Rounds = 6000;

const char* const LinePrefixes[] = {
    "Server: ", "Client: ", "Issued: ", " Issue: ", "Raised: ", " Error: ", "Reader: "};

// Rounds of "?" and its answer; false once a round stays unanswered after a few tries.
bool AnsweredRounds(TClient& client, size_t rounds) {
    for (size_t i = 0; i < rounds; ++i) {
        bool answered = false;
        for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
            client.Send(std::string("\x01?", 2));
            answered = Joined(client.Collect(11, 2000)).find("QM309203") != std::string::npos;
        }
        if (!answered) return false;
    }
    return true;
}

class ServerConsoleStall : public ::testing::Test {
protected:
    // A tracing server on the null transport whose output has stalled while it relayed Rounds requests.
    void StartAndStall() {
        Config.WriteProbe("NIL:\n");
        Server = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "2", "-p"}, Config);
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
        Client = std::make_unique<TClient>(Server->BoundPort());
        ASSERT_TRUE(WaitUntilServing(*Client));
        Server->StopReading();
        EXPECT_TRUE(AnsweredRounds(*Client, Rounds)) << "the relay stopped with the console";
        // The console writer may still be on its way to the pipe when the last answer arrives. However
        // little its first write held, the one-page pipe then counts as full (poll says so), and the
        // writer stalls.
        EXPECT_TRUE(VexWaitUntil([&] { return Server->UnreadOutput() > 0u; }))
            << "the server's trace lines did not reach the pipe: " << Server->UnreadOutput() << " bytes";
    }
    TTempConfig Config;
    std::unique_ptr<TServerProcess> Server;
    std::unique_ptr<TClient> Client;
};

TEST_F(ServerConsoleStall, SignalEndsTheServerWhileNobodyReads) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        StartAndStall();
        Server->Signal(sig);
        // A hang check with room for a busy machine, not a measure of speed.
        EXPECT_EQ(Server->WaitExit(3000), std::optional<int>(0));
        Server.reset();
    }
}

TEST_F(ServerConsoleStall, DrainedOutputReportsTheLostLinesOnce) {
    StartAndStall();
    Server->ResumeReading();
    const std::string lost = " console lines lost while standard output was blocked";
    ASSERT_TRUE(Server->WaitForOutput(lost));
    // Lines after the report arrive as before.
    ASSERT_TRUE(AnsweredRounds(*Client, 1));
    ASSERT_TRUE(Server->WaitUntil(
        [&](const std::string& out) { return out.find("Issued: ", out.find(lost)) != std::string::npos; }));
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(3000), std::optional<int>(0));

    size_t reports = 0;
    for (const std::string& line : Server->Lines()) {
        // Whole lines only: each begins as a console line of the server or the link's trace does.
        const bool known = std::any_of(std::begin(LinePrefixes), std::end(LinePrefixes),
                                       [&](const char* prefix) { return line.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(known) << line;
        if (line.find(lost) != std::string::npos) {
            ++reports;
            EXPECT_GT(std::stoul(line.substr(8)), 0u) << line;
        }
    }
    EXPECT_EQ(reports, 1u);
}

} // namespace
