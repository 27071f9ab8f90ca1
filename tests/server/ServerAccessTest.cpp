// Where the server listens (-b) and whom it serves (-a), with clients on several loopback addresses.
#include <gtest/gtest.h>

#include <regex>

#include "tests/VexNoError.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

class ServerAccess : public ::testing::Test {
protected:
    // The server chooses its port unless one is given.
    void Start(std::vector<std::string> options, const std::string& port = "") {
        Config.WriteProbe("NIL:\n");
        options.push_back("-p");
        if (!port.empty()) options.push_back(port);
        Server = std::make_unique<TServerProcess>(options, Config);
        Port = port.empty() ? Server->BoundPort() : port;
    }
    void TearDown() override {
        if (!Server) return;
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    }

    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
};

TEST_F(ServerAccess, BindServesOnOneAddressOnly) {
    Start({"-v", "-b", "127.0.0.2"});
    ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
    EXPECT_NE(Server->Output().find("opened UDP socket on \"127.0.0.2\" port " + Port + "\n"),
              std::string::npos)
        << Server->Output();
    TClient there(Port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(WaitUntilServing(there));
    TClient elsewhere(Port, "127.0.0.1", "127.0.0.1");
    elsewhere.Send("\x01?");
    EXPECT_TRUE(elsewhere.DrainQuiet(300).empty());
    // The same port on another local address is still free.
    TVexUdpSocket other;
    EXPECT_EQ(other.Bind("127.0.0.1", Port), NoError);
}

TEST_F(ServerAccess, BindToAForeignAddressFailsToStart) {
    // 192.0.2.1 (a documentation address) is on no interface here; binding sends nothing.
    // Any port: the address is what cannot be bound.
    Start({"-v", "-b", "192.0.2.1"}, "16385");
    ASSERT_TRUE(Server->WaitExit().has_value()) << "still running";
    const std::string out = Server->Output();
    EXPECT_NE(out.find("Server: FUBAB. Failed to open port " + Port + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Is 192.0.2.1 an address of this machine? See \"ip -4 addr\"\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("listening"), std::string::npos);
    Server.reset();
}

// A refused datagram is dropped before it touches the tag, the sequence or the reply destination, and
// with -v its sender is named once however many datagrams it sends.
TEST_F(ServerAccess, AllowListServesOnlyListedSenders) {
    Start({"-v", "-a", "127.0.0.2/31", "--allow", "127.0.0.9"});
    ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
    EXPECT_NE(Server->Output().find("Server: serving only clients from 127.0.0.2/31, 127.0.0.9/32\n"),
              std::string::npos)
        << Server->Output();
    TClient allowed(Port, "127.0.0.3");
    TClient refused(Port, "127.0.0.1");
    TClient refusedToo(Port, "127.0.0.4");
    ASSERT_TRUE(WaitUntilServing(allowed));

    // While the allowed client's long answer streams, the others try to take over with their own tag
    // and a command of their own.
    allowed.Send("\x05"
                 "A");
    for (int i = 0; i < 20; ++i) {
        refused.Send("\x09?");
        refusedToo.Send("\x0A?");
    }
    const auto replies = allowed.DrainQuiet(300);
    ASSERT_FALSE(replies.empty());
    for (const auto& r : replies)
        ASSERT_EQ(r.Tag, 5);
    EXPECT_EQ(Joined(replies).find("QM309203"), std::string::npos) << "a refused command reached the device";
    EXPECT_TRUE(refused.DrainQuiet(100).empty());
    EXPECT_TRUE(refusedToo.DrainQuiet(100).empty());

    // Refused datagrams sent before a request are taken (and dropped) before it, so once the request is
    // answered every refusal has been seen.
    refused.Send("\x09?");
    allowed.Send("\x06?");
    const auto answer = allowed.Collect(11);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(Joined(answer), "?\rQM309203\r");
    EXPECT_EQ(answer[0].Tag, 6);
    const std::string out = Server->Output();
    EXPECT_EQ(Count(out, "Client: refused 127.0.0.1 (not in an allowed network)\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Client: refused 127.0.0.4 (not in an allowed network)\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Client: refused"), 2u) << out;
    EXPECT_EQ(Count(out, "Client: new connection 127.0.0.1"), 0u) << out;
}

TEST_F(ServerAccess, WithoutVerboseRefusalsAreSilent) {
    Start({"-a", "127.0.0.2"});
    TClient allowed(Port, "127.0.0.2");
    TClient refused(Port, "127.0.0.1");
    ASSERT_TRUE(WaitUntilServing(allowed));
    refused.Send("\x09?");
    EXPECT_TRUE(refused.DrainQuiet(300).empty());
    allowed.Send("\x06?");
    EXPECT_EQ(Joined(allowed.Collect(11)), "?\rQM309203\r");
    EXPECT_EQ(Server->Output(), "");
}
} // namespace
