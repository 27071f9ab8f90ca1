// Servers in a chain: a client talks to server B, whose device is server A's simulated instrument
// reached over a UDP link; and the query tool as a client of either.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/VexNoError.h"
#include "tests/VexToolRun.h"
#include "tests/server/ServerHarness.h"

namespace {
using namespace vextest;

std::string Hex4(const std::string& port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(std::stoul(port)));
    return text;
}

template <size_t N> std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// One server on a free port with the given probe file, stopped by its PID at the end. With a mount
// script, the server runs in a mount namespace of its own (unshare(1)), after the script there.
struct TRunningServer {
    TRunningServer(const std::string& probe, std::vector<std::string> options = {},
                   const std::string& mountScript = "") {
        Config.WriteProbe(probe);
        options.push_back("-p");
        if (mountScript.empty()) {
            Process = std::make_unique<TServerProcess>(options, Config);
        } else {
            // unshare runs the shell, which runs the server: one process, stopped by its PID.
            std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                              mountScript + " && exec \"$0\" \"$@\"", VEX_BIN_DIR "/vexmon-server"};
            args.insert(args.end(), options.begin(), options.end());
            Process = std::make_unique<TServerProcess>(args, Config, std::nullopt, std::vector<std::string>{},
                                                       "/usr/bin/unshare");
        }
        Port = Process->BoundPort(30000);
    }
    ~TRunningServer() {
        Process->Signal(SIGTERM);
        EXPECT_EQ(Process->WaitExit(), std::optional<int>(0)) << Process->Output() << Process->ErrorOutput();
    }
    std::string Spec() const { return "UDP:127.0.0.1:" + Hex4(Port); }

    TTempConfig Config;
    std::string Port;
    std::unique_ptr<TServerProcess> Process;
};

// Between server B and server A: passes requests on unchanged and hands every reply back with the
// identifier bytes 1, 2, followed by what a faulty path might add: the same reply again, the original
// with A's identifier bytes 0, 0, a header without data, and an empty datagram, all from the address B's
// link talks to.
class TFaultyPath {
public:
    explicit TFaultyPath(const std::string& serverPort) {
        EXPECT_EQ(Front.Bind("127.0.0.1", ""), NoError);
        EXPECT_EQ(Back.Bind("127.0.0.1", ""), NoError);
        EXPECT_EQ(Back.SetDestination("127.0.0.1", serverPort), NoError);
        FThread = std::thread([this] { Run(); });
    }
    ~TFaultyPath() {
        FStop = true;
        FThread.join();
    }
    std::string Spec(const std::string& suffix) const {
        return "UDP:127.0.0.1:" + Hex4(std::to_string(Front.LocalPort())) + suffix;
    }
    // The tag bytes of the requests that B sent, in order.
    std::vector<uint8_t> Tags() {
        std::lock_guard<std::mutex> guard(FLock);
        return FTags;
    }

private:
    void Run() {
        const auto end = Clock::now() + Ms(120000);
        while (!FStop && Clock::now() < end) {
            TVexReceived about;
            const std::string request = Front.RecvPacket(2, &about).Value();
            if (!about.From.Empty()) Link = about.From;
            if (request.size() >= 2) {
                {
                    std::lock_guard<std::mutex> guard(FLock);
                    FTags.push_back(static_cast<uint8_t>(request[0]));
                }
                Back.SendString(request);
            }
            const std::string reply = Back.RecvPacket(2).Value();
            if (reply.size() < 5) continue;
            std::string ours = reply;
            ours[0] = 1;
            ours[1] = 2;
            for (const std::string& d : {ours, ours, reply, ours.substr(0, 4), std::string()})
                Front.SendTo({Link, {}}, d.data(), d.size());
        }
    }

    TVexUdpSocket Front; // B's link talks to this one
    TVexEndpoint Link;   // of Run: B's link, as its last request named it
    TVexUdpSocket Back;  // and this one to A
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    std::vector<uint8_t> FTags;
    std::thread FThread;
};

class Chain : public ::testing::Test {
protected:
    // Server A with the simulated instrument, answering.
    void SetUp() override {
        A = std::make_unique<TRunningServer>("NIL:\n");
        TClient probe(A->Port);
        ASSERT_TRUE(WaitUntilServing(probe)) << A->Process->Output();
    }
    // Server B with the given probe file, verbose, answering.
    void StartB(const std::string& probe, int timeoutMs = 15000) {
        B = std::make_unique<TRunningServer>(probe, std::vector<std::string>{"-v"});
        TClient probeClient(B->Port);
        ASSERT_TRUE(WaitUntilServing(probeClient, timeoutMs)) << B->Process->Output();
    }
    void TearDown() override {
        B.reset(); // before A, so B's link does not wait on a missing server
        A.reset();
    }

    std::unique_ptr<TRunningServer> A;
    std::unique_ptr<TRunningServer> B;
};

TEST_F(Chain, RelaysThroughASecondServer) {
    StartB(A->Spec() + "\n");
    EXPECT_TRUE(B->Process->WaitForOutput("Server: opened device " + A->Spec() + "\n"));
    TClient client(B->Port);
    client.Send(std::string("\x37?", 2));
    auto replies = client.Collect(11);
    EXPECT_EQ(Joined(replies), "?\rQM309203\r");
    for (const auto& r : replies) {
        EXPECT_EQ(r.Tag, 0x37); // B's own tag for its client, whatever B's link used towards A
        EXPECT_EQ(r.Id0, 0);
    }
    // 150 digits are only echoed: cut into datagrams of 64 on the way out and on the way back.
    std::string digits;
    for (int i = 0; i < 150; ++i)
        digits += static_cast<char>('0' + i % 10);
    client.Send("\x38" + digits);
    replies = client.Collect(150);
    EXPECT_EQ(Joined(replies), digits);
    for (const auto& r : replies) {
        EXPECT_EQ(r.Tag, 0x38);
        EXPECT_LE(r.Data.size(), 64u);
    }
    EXPECT_TRUE(client.DrainQuiet(300).empty());
}

// A block is a burst of a thousand datagrams on both hops; none of them may be lost on the way.
TEST_F(Chain, BlocksArriveWholeThroughASecondServer) {
    StartB(A->Spec() + "\n");
    TClient client(B->Port);
    client.DeepBuffer();
    const std::string block = "A" + std::string(65536, '\0');
    int whole = 0;
    for (int round = 0; round < 20; ++round) {
        client.Send(std::string(1, static_cast<char>(0x40 + round)) + "A");
        const std::string got = Joined(client.Collect(block.size(), 10000));
        if (got == block)
            ++whole;
        else
            ADD_FAILURE() << "round " << round << ": " << got.size() << " of " << block.size() << " bytes";
    }
    EXPECT_EQ(whole, 20);
}

TEST_F(Chain, ReplyIdentifierRefusesAServerThatDoesNotCarryIt) {
    // A's replies carry 0, 0: the first candidate fails its identification, the second connects.
    StartB(A->Spec() + ":0102\n" + A->Spec() + "\n", 30000);
    EXPECT_TRUE(B->Process->WaitForOutput("Server: opened device " + A->Spec() + "\n"))
        << B->Process->Output();
    EXPECT_EQ(B->Process->Output().find("opened device " + A->Spec() + ":0102"), std::string::npos);
}

TEST_F(Chain, FaultyPathDropsRepeatsAndStrangeReplies) {
    TFaultyPath path(A->Port);
    StartB(path.Spec(":0102") + "\n");
    TClient client(B->Port);
    for (uint8_t tag = 0x40; tag < 0x43; ++tag) {
        SCOPED_TRACE(static_cast<int>(tag));
        client.Send(std::string(1, static_cast<char>(tag)) + "?");
        const auto replies = client.Collect(11);
        EXPECT_EQ(Joined(replies), "?\rQM309203\r");
        EXPECT_TRUE(client.DrainQuiet(200).empty()); // nothing twice, nothing of the strange copies
    }
    // B's link traced what it dropped while serving (trace flag 4 with -v).
    EXPECT_TRUE(B->Process->WaitForOutput("\nDuplicate: ")) << B->Process->Output();
    EXPECT_TRUE(B->Process->WaitForOutput("\n" + Bytes("Mismatch: Cmd \0/\x01 Data \0/\x02") + "\n"));
    // B's link numbers its own datagrams: one tag after the other, from 0.
    const std::vector<uint8_t> tags = path.Tags();
    ASSERT_FALSE(tags.empty());
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(tags[i], static_cast<uint8_t>(i)) << i;
}

// Over IPv6: B reaches a server on ::1 by its address, and by a host name that has that address alone
// (in a hosts file of B's own, bind-mounted in a mount namespace of its own); a block passes whole.
TEST_F(Chain, RelaysOverIPv6) {
    VEX_NEED_IPV6_LOOPBACK();
    TRunningServer six("NIL:\n", {"-v", "-b", "::1"});
    ASSERT_FALSE(six.Port.empty()) << six.Process->Output() << six.Process->ErrorOutput();
    {
        TClient probe(six.Port, "::1", "::1");
        ASSERT_TRUE(WaitUntilServing(probe)) << six.Process->Output();
    }
    const std::string port = Hex4(six.Port);
    std::ofstream((six.Config.Root / "hosts")) << "::1 vexmon-six.test\n";
    std::ofstream(six.Config.Root / "nsswitch.conf") << "hosts: files\n";
    const std::string mounts = "mount --bind " + (six.Config.Root / "hosts").string() + " /etc/hosts && mount --bind " +
                               (six.Config.Root / "nsswitch.conf").string() + " /etc/nsswitch.conf";
    struct TCase {
        const char* Name;
        std::string Probe;
        std::string Mounts;
    };
    const TCase cases[] = {
        {"by its address", "UDP:[::1]:" + port, ""},
        {"by a host name", "UDP:vexmon-six.test:" + port, mounts},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Mounts.empty() && ::geteuid() != 0) GTEST_SKIP() << "skipped: a mount namespace needs root";
        B = std::make_unique<TRunningServer>(c.Probe + "\n", std::vector<std::string>{"-v"}, c.Mounts);
        if (B->Port.empty() && !c.Mounts.empty() &&
            B->Process->ErrorOutput().find("unshare") != std::string::npos)
            GTEST_SKIP() << "skipped: no mount namespace here: " << B->Process->ErrorOutput();
        ASSERT_FALSE(B->Port.empty()) << B->Process->Output() << B->Process->ErrorOutput();
        EXPECT_TRUE(B->Process->WaitForOutput("Server: opened device " + c.Probe + "\n")) << B->Process->Output();
        TClient client(B->Port);
        ASSERT_TRUE(WaitUntilServing(client)) << B->Process->Output();
        client.DeepBuffer();
        const std::string block = "A" + std::string(65536, '\0');
        client.Send(std::string("\x41") + "A");
        const std::string got = Joined(client.Collect(block.size(), 10000));
        EXPECT_TRUE(got == block) << got.size() << " of " << block.size() << " bytes";
        B.reset();
    }
}

// Runs the query tool and collects its exit status and both outputs; killed by its PID after timeoutMs.
TToolResult RunQuery(const std::vector<std::string>& args, int timeoutMs = 20000) {
    return RunTool("vexmon-query", args, timeoutMs);
}

TEST_F(Chain, QueryTool) {
    StartB(A->Spec() + "\n");
    struct TCase {
        std::vector<std::string> Args;
        int Status;
        std::string Out; // expected on standard output exactly, unless empty
        std::string Err; // a part of standard error
    };
    // A remote that takes requests and never answers.
    TVexUdpSocket mute;
    ASSERT_EQ(mute.Bind("127.0.0.1", ""), NoError);
    const std::string silent = "UDP:127.0.0.1:" + Hex4(std::to_string(mute.LocalPort()));
    // A port where nothing listens any more: the system refuses at once.
    TVexUdpSocket gone;
    ASSERT_EQ(gone.Bind("127.0.0.1", ""), NoError);
    const std::string unused = "UDP:127.0.0.1:" + Hex4(std::to_string(gone.LocalPort()));
    gone.Close();
    const TCase cases[] = {
        {{A->Spec(), "?"}, 0, "?\nQM309203\n", ""},
        {{B->Spec(), "?"}, 0, "?\nQM309203\n", ""}, // through B to A
        {{"-r", A->Spec(), "?"}, 0, "?\rQM309203\r", ""},
        {{A->Spec()}, 0, "QM309203\n", ""},
        {{A->Spec() + "::-", "?"}, 0, "?\nQM309203\n", ""}, // opened without identification
        {{A->Spec() + "::-"}, 3, "", "without identifying"},
        {{"--wait=100", "NIL:", "v"}, 0, "v\n", ""},
        {{"-v", "NIL:", "v"}, 0, "v\n", "Issued: ?"}, // the identification at open is traced too
        {{unused, "?"}, 1, "", "did not open: the remote refused: port unreachable"},
        {{silent, "?"}, 1, "", "did not open: the remote did not answer within 2000 ms"},
        {{"NIL:", "?", "?"}, 2, "", "unexpected argument: ?"},
        {{"--version"}, 0, "vexmon-query 1.1\n", ""},
        {{"NOPE:1"}, 2, "", "not a link specification"},
        {{"-w", "soon", A->Spec(), "?"}, 2, "", "not a number"},
        {{"--colour", A->Spec()}, 2, "", "unknown option --colour"},
        {{}, 2, "", "Usage:"},
    };
    for (const TCase& c : cases) {
        std::string line;
        for (const auto& a : c.Args)
            line += a + " ";
        SCOPED_TRACE(line);
        const TToolResult r = RunQuery(c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        if (!c.Out.empty() || c.Status != 0) {
            EXPECT_EQ(r.Out, c.Out);
        }
        if (!c.Err.empty()) {
            EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
        }
    }
}

} // namespace
