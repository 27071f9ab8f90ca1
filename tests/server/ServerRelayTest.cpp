// The datagram relay between clients and the simulated instrument, over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "tests/server/ServerHarness.h"
#include "tests/server/StatisticsFields.h"

namespace {
using namespace vextest;

// The datagrams the server has counted in, from the statistics line that SIGUSR1 brings (0 when none
// comes within 3 s).
uint64_t DatagramsIn(TServerProcess& server) {
    const std::string prefix = "Server: statistics ";
    auto nth = [&](const std::string& out, size_t n) {
        size_t at = std::string::npos;
        for (size_t i = 0; i <= n; ++i)
            if ((at = out.find(prefix, at == std::string::npos ? 0 : at + 1)) == std::string::npos) break;
        return at;
    };
    size_t seen = 0;
    while (nth(server.Output(), seen) != std::string::npos)
        ++seen;
    server.Signal(SIGUSR1);
    std::string line;
    server.WaitUntil(
        [&](const std::string& out) {
            const size_t at = nth(out, seen);
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end == std::string::npos) return false;
            line = out.substr(at + prefix.size(), end - at - prefix.size());
            return true;
        },
        3000);
    const auto fields = ParseFields(line);
    const auto value = fields ? Field(*fields, "datagrams_in") : std::nullopt;
    return value ? std::stoull(*value) : 0;
}

// A fresh server on a free port with the simulated instrument; started with extra options.
class ServerRelay : public ::testing::Test {
protected:
    void Start(std::vector<std::string> options = {}) {
        Config.WriteProbe("NIL:\n");
        options.push_back("-p");
        Server = std::make_unique<TServerProcess>(options, Config);
        Port = Server->BoundPort();
    }
    void TearDown() override {
        if (!Server) return;
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
    }
    // Waits for the start; with -v the last start line tells, otherwise the first answer does.
    void WaitStarted() {
        ASSERT_TRUE(Server->WaitForOutput("press <ENTER> to terminate")) << Server->Output();
    }

    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Server;
};

// Output the simulator drops at its cap (a block above the largest) is said once at every verbosity;
// later drops are said each at verbose level 2 only, and all of them counted when the link goes.
TEST_F(ServerRelay, OutputDroppedAtTheSimulatorsCapIsSaidOnceAndCounted) {
    const std::string command = "[1d]@[10]s[16]@[01]s[17]@[10]sA"; // a block above the largest
    const std::string once = "Simulator: dropped 16781312 bytes of output at its cap (blocks of 16777216 "
                             "bytes at most, 33554432 unread); later drops are counted\n";
    const std::string each = "Simulator: dropped 16781312 bytes of output at its cap\n";
    const std::string all = "Simulator: dropped 33562624 bytes of output at its cap in all\n";
    const char* const levels[] = {"2", "1", nullptr};
    for (const char* level : levels) {
        SCOPED_TRACE(level ? level : "without -v");
        Start(level ? std::vector<std::string>{"-v", level} : std::vector<std::string>{});
        TClient client(Port);
        ASSERT_TRUE(WaitUntilServing(client));
        for (int i = 0; i < 2; ++i) {
            client.Send("\x01" + command);
            EXPECT_EQ(Joined(client.Collect(command.size())), command);
        }
        EXPECT_TRUE(Server->WaitForOutput(once)) << Server->Output();
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
        const std::string output = Server->Output();
        EXPECT_EQ(output.find(once), output.rfind(once)) << output;
        EXPECT_EQ(output.find(each) != std::string::npos, level && level[0] == '2') << output;
        EXPECT_NE(output.find(all), std::string::npos) << output;
        Server.reset();
    }
}

// One request for eight "A" blocks: a client that reads them gets all eight whole, every byte in order,
// in replies numbered one after another.
TEST_F(ServerRelay, EightBlocksInOneRequestArriveWhole) {
    Start();
    TClient client(Port);
    client.DeepBuffer();
    ASSERT_TRUE(WaitUntilServing(client));
    const std::string block = "A" + std::string(65536, '\0');
    std::string expected;
    for (int i = 0; i < 8; ++i)
        expected += block;
    client.Send("\x07" "AAAAAAAA");
    const auto replies = client.Collect(expected.size(), 30000);
    const std::string got = Joined(replies);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    for (size_t i = 1; i < replies.size(); ++i)
        ASSERT_EQ(replies[i].Sequence, static_cast<uint8_t>(replies[i - 1].Sequence + 1)) << i;
    EXPECT_TRUE(client.DrainQuiet(300).empty());
}

// While a request has the simulator send gigabytes, the relay still takes other requests (they are
// counted as they come) and a stop ends the server long before the output would have.
TEST_F(ServerRelay, LongOutputHoldsNeitherRequestsNorAStop) {
    Start();
    TClient client(Port), other(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    // Blocks of 16 MiB, 200 of them: minutes of output at any rate this machine has.
    client.Send("\x01[1d]@[10]s[17]@[10]s" + std::string(200, 'A'));
    ASSERT_FALSE(client.Collect(1 << 20, 10000).empty());
    const uint64_t before = DatagramsIn(*Server);
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 5; ++i)
        other.Send("\x02?");
    bool counted = false;
    // A slice at a time between requests: under a sanitizer a slice may take tens of milliseconds.
    uint64_t last = 0;
    const auto end = Clock::now() + Ms(15000);
    for (int round = 0; round < 1000 && !counted && Clock::now() < end; ++round) {
        counted = (last = DatagramsIn(*Server)) >= before + 5;
        if (!counted) std::this_thread::sleep_for(Ms(20));
    }
    EXPECT_TRUE(counted) << before << " then " << last;
    Server->Signal(SIGTERM);
    EXPECT_EQ(Server->WaitExit(5000), std::optional<int>(0));
    Server.reset();
}

TEST_F(ServerRelay, QuestionMarkRoundTrip) {
    Start({"-v"});
    WaitStarted();
    TClient client(Port);
    client.Send(std::string("\x05?", 2));
    const auto replies = client.Collect(11);
    ASSERT_FALSE(replies.empty());
    // With echo checking off, the echo comes back too.
    EXPECT_EQ(Joined(replies), "?\rQM309203\r");
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].Id0, 0);
        EXPECT_EQ(replies[i].Id1, 0);
        EXPECT_EQ(replies[i].Tag, 5);
        EXPECT_EQ(replies[i].Sequence, i); // the first reply after start is number 0
    }
}

TEST_F(ServerRelay, LongOutputIsCutInto64ByteReplies) {
    Start({"-v"});
    WaitStarted();
    TClient client(Port);
    // Digits are only echoed: 150 bytes of output.
    client.Send("\x09" + std::string(150, '0'));
    const auto replies = client.Collect(150);
    ASSERT_EQ(replies.size(), 3u);
    const size_t sizes[] = {64, 64, 22};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].Data.size(), sizes[i]);
        EXPECT_EQ(replies[i].Tag, 9);
        EXPECT_EQ(replies[i].Sequence, i);
    }
    EXPECT_EQ(Joined(replies), std::string(150, '0'));
    EXPECT_TRUE(client.DrainQuiet(200).empty());
}

TEST_F(ServerRelay, SequenceWrapsAfter256Replies) {
    Start({"-v"});
    WaitStarted();
    TClient client(Port);
    for (int i = 0; i <= 256; ++i) {
        client.Send(std::string(1, static_cast<char>(i)) + "0");
        auto reply = client.Receive(5000);
        ASSERT_TRUE(reply) << "reply " << i;
        ASSERT_EQ(reply->Sequence, i % 256);
        ASSERT_EQ(reply->Tag, i % 256);
        ASSERT_EQ(reply->Data, "0");
    }
}

TEST_F(ServerRelay, ShortDatagramsAreNotRelayed) {
    Start({"-v"});
    WaitStarted();
    TClient client(Port);
    // A lone "?" is a tag without a command; an empty datagram is nothing at all.
    for (const std::string& d : {std::string("?"), std::string(), std::string("\x07")})
        client.Send(d);
    EXPECT_TRUE(client.DrainQuiet(300).empty());
    client.Send(std::string("\x03?", 2));
    const auto replies = client.Collect(11);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].Sequence, 0); // nothing was sent before
    EXPECT_EQ(replies[0].Tag, 3);
    EXPECT_EQ(Joined(replies), "?\rQM309203\r");
}

TEST_F(ServerRelay, RepliesFollowTheLastSender) {
    Start({"-v"});
    WaitStarted();
    TClient a(Port, "127.0.0.1");
    TClient samehost(Port, "127.0.0.1");
    TClient b(Port, "127.0.0.2");
    struct TStep {
        TClient* From;
        const char* Expect; // the new-connection line, or nothing for the same host on another port
    };
    const TStep steps[] = {
        {&a, "Client: new connection 127.0.0.1"},
        {&samehost, nullptr},
        {&b, "Client: new connection 127.0.0.2"},
        {&a, "Client: new connection 127.0.0.1"},
    };
    TClient* all[] = {&a, &samehost, &b};
    size_t seen = 0;
    uint8_t tag = 0x40;
    for (const auto& step : steps) {
        ++tag;
        step.From->Send(std::string(1, static_cast<char>(tag)) + "?");
        const auto replies = step.From->Collect(11);
        EXPECT_EQ(Joined(replies), "?\rQM309203\r");
        for (auto* other : all) {
            if (other != step.From) {
                EXPECT_TRUE(other->DrainQuiet(100).empty());
            }
        }
        const std::string out = Server->Output();
        size_t count = 0;
        for (size_t pos = out.find("Client: new connection"); pos != std::string::npos;
             pos = out.find("Client: new connection", pos + 1))
            ++count;
        if (step.Expect) {
            ++seen;
            EXPECT_TRUE(out.rfind(std::string(step.Expect) + "\n") != std::string::npos) << out;
        }
        EXPECT_EQ(count, seen) << out;
    }
}

TEST_F(ServerRelay, ProtocolResetIsReportedAtLevelTwoOnly) {
    for (const char* level : {"1", "2"}) {
        SCOPED_TRACE(level);
        Start(level[0] == '2' ? std::vector<std::string>{"-v", "2"} : std::vector<std::string>{"-v"});
        WaitStarted();
        TClient client(Port);
        client.Send("!?");
        const auto replies = client.Collect(11);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies[0].Tag, '!');
        EXPECT_EQ(Joined(replies), "?\rQM309203\r");
        EXPECT_EQ(
            Server->WaitForOutput("Client: protocol reset, packet loss?\n", level[0] == '2' ? 5000 : 300),
            level[0] == '2');
        Server->Signal(SIGTERM);
        EXPECT_EQ(Server->WaitExit(), std::optional<int>(0));
        Server.reset();
    }
}

// Short datagrams with arbitrary bytes, the largest one a client can send, then a flood: the server
// keeps answering and does not grow without bound. Arbitrary datagrams of every size and content are the
// relay fuzz target's (fuzz/RelayFuzz.cpp): in a server, some of them ask for seconds of output.
TEST_F(ServerRelay, BadInputNeitherCrashesNorHangs) {
    Start();
    TClient client(Port);
    ASSERT_TRUE(WaitUntilServing(client));
    uint32_t seed = 12345;
    auto random = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>(seed >> 16);
    };
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{65}, size_t{4096}}) {
        SCOPED_TRACE(size);
        std::string d(size, '\0');
        for (auto& c : d)
            c = random();
        client.Send(d);
        client.DrainQuiet(200);
        ASSERT_TRUE(Server->Running());
    }
    // The largest datagram, of bytes the instrument only echoes: 1024 replies.
    client.DeepBuffer();
    client.Send("\x01" + std::string(65506, '\x80'));
    EXPECT_EQ(Joined(client.DrainQuiet(200)).size(), 65506u);
    ASSERT_TRUE(Server->Running());
    ASSERT_TRUE(WaitUntilServing(client));
    const long before = Server->ResidentKiB();
    const auto end = Clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 10000 && Clock::now() < end; ++i) {
        std::string d(1 + i % 200, '0');
        d[0] = static_cast<char>(i);
        client.Send(d);
        if (i % 500 == 0) client.DrainQuiet(1, 50);
    }
    client.DrainQuiet(300);
    ASSERT_TRUE(Server->Running());
    ASSERT_TRUE(WaitUntilServing(client));
    const long after = Server->ResidentKiB();
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}
} // namespace
