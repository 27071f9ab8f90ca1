// How the running program ends: the operator's answer, signals, the end of standard input.
#include <gtest/gtest.h>

#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

const std::string Prompt = "Terminate the server? [y/n] \n";

size_t Prompts(const std::string& out) {
    size_t n = 0;
    for (size_t pos = out.find(Prompt); pos != std::string::npos; pos = out.find(Prompt, pos + 1))
        ++n;
    return n;
}

class ServerShutdown : public ::testing::Test {
protected:
    void SetUp() override {
        Config.WriteProbe("NIL:\n");
        Port = FreePort();
        Server = std::make_unique<TServerProcess>(std::vector<std::string>{"-v", "-p", Port}, Config);
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
    }
    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
};

TEST_F(ServerShutdown, OnlyAnExactYEnds) {
    size_t prompts = 0;
    for (const char* answer : {"Y", "yes", "", " y", "y ", "n"}) {
        SCOPED_TRACE(answer);
        Server->Input("\n");
        ++prompts;
        ASSERT_TRUE(Server->WaitUntil([&](const std::string& out) { return Prompts(out) >= prompts; }));
        EXPECT_EQ(Prompts(Server->Output()), prompts);
        Server->Input(std::string(answer) + "\n");
        EXPECT_FALSE(Server->WaitExit(300).has_value());
    }
    // Still serving after all those answers.
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    Server->Input("\ny\n");
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    EXPECT_EQ(Prompts(Server->Output()), prompts + 1);
}

TEST_F(ServerShutdown, SignalsEndInOrder) {
    // The fixture's server gets SIGTERM; further ones get SIGINT at the prompt and SIGHUP (a closed
    // terminal), and each stops in order with status 0.
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    EXPECT_EQ(Prompts(Server->Output()), 0u);

    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TServerProcess second({"-v", "-p", FreePort()}, Config);
        ASSERT_TRUE(second.WaitForOutput("press <ENTER> to terminate"));
        second.Input("\n"); // at the prompt
        ASSERT_TRUE(second.WaitForOutput(Prompt));
        second.Signal(sig);
        EXPECT_EQ(second.WaitExit(), std::optional<int>(0));
        EXPECT_EQ(second.ErrorOutput(), "");
    }
}

TEST_F(ServerShutdown, EndOfInputKeepsServingQuietlyUntilSignalled) {
    Server->Input("\n"); // one prompt, then the input ends without an answer
    ASSERT_TRUE(Server->WaitForOutput(Prompt));
    Server->CloseInput();
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    // Idle after the end of input: no spinning on the closed console, no more prompts.
    const long before = Server->CpuTicks();
    std::this_thread::sleep_for(Ms(1000));
    const long after = Server->CpuTicks();
    EXPECT_LT(after - before, ::sysconf(_SC_CLK_TCK) / 2);
    EXPECT_TRUE(Server->Running());
    EXPECT_EQ(Prompts(Server->Output()), 1u);
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
}

TEST(ServerShutdownAtStart, EndOfInputBeforeEnterAndAPendingAnswer) {
    TTempConfig config;
    config.WriteProbe("NIL:\n");
    // A last line without its line break still counts as the answer.
    TServerProcess answered({"-p", FreePort()}, config);
    answered.Input("\ny");
    answered.CloseInput();
    EXPECT_EQ(answered.WaitExit(), std::optional<int>(0));
    EXPECT_EQ(answered.Output(), Prompt);

    TServerProcess closed({"-p", FreePort()}, config);
    closed.CloseInput();
    EXPECT_FALSE(closed.WaitExit(500).has_value());
    closed.Signal(SIGTERM);
    EXPECT_EQ(closed.WaitExit(), std::optional<int>(0));
    EXPECT_EQ(closed.Output(), "");
}
} // namespace
