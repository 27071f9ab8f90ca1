#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeSock.h"
#include "driver/VexLink.h"

namespace {

using namespace fake;

class LinkTest : public ::testing::Test {
protected:
    std::unique_ptr<TVexLink> MakeLink(const std::string& text = "TTY:COM1") {
        TVexLinkSpec spec(text);
        return std::make_unique<TVexLink>(spec, FakeFactory(Wire));
    }
    // Returns once every queued command has been sent (and its echo checked in echo mode).
    static void Drain(TVexLink& link) {
        TVexBytes s;
        link.Receive(s, 0, 1);
    }
    void UseDevice() {
        Wire->Reply = [this](const TVexBytes& piece) { return Device.Answer(piece); };
    }

    TConsoleCapture Console; // outlives the links, which may still write lines while they stop
    std::shared_ptr<TFakeWire> Wire = std::make_shared<TFakeWire>();
    TFakeDevice Device;
};

TEST_F(LinkTest, SettingsFollowTheTransportKind) {
    struct TCase {
        const char* Text;
        TVexLinkKind Kind;
        int32_t Chunk;
        int32_t Timeout;
        double Latency;
    };
    const TCase cases[] = {
        {"TTY:COM1", lkTTY, 128, 100, 0.001},     {"USB:/dev/ttyUSB0", lkUSB, 128, 100, 0.001},
        {"UDP:127.0.0.1", lkUDP, 64, 2000, 0.1},  {"UDP:MULTICAST", lkMCAST, 64, 100, 0.1},
        {"NIL:QM309203", lkNIL, 255, 100, 0.001},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        auto link = MakeLink(c.Text);
        EXPECT_EQ(link->Kind, c.Kind);
        EXPECT_EQ(link->Chunk, c.Chunk);
        EXPECT_EQ(link->Timeout, c.Timeout);
        EXPECT_DOUBLE_EQ(link->Latency, c.Latency);
        EXPECT_EQ(link->MaxRead, 131072);
        EXPECT_FALSE(link->Opened);
        EXPECT_FALSE(link->NoEcho);
        EXPECT_EQ(link->Name(), TVexLinkSpec(c.Text).FullText());
    }
}

TEST_F(LinkTest, LinkWithoutTransportFailsCleanly) {
    TVexLink link(TVexLinkSpec("TTY:COM1"), [](TVexSockContext&) { return std::unique_ptr<IVexSock>(); });
    EXPECT_FALSE(link.Connect());
    EXPECT_FALSE(link.Opened);
    EXPECT_EQ(link.Available(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.WaitAvailable(40));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)) << "no pause";
    link.Write("?");
    TVexBytes s;
    link.Receive(s, 1, 10);
    EXPECT_EQ(s, "");
    EXPECT_EQ(link.LastFailure.Reason, "no transport for this kind of link");
    TVexOpenFailure failure;
    EXPECT_EQ(TVexLink::Open(TVexLinkSpec("not a link"), 0, &failure), nullptr);
    EXPECT_EQ(failure.Reason, "not a link specification");
}

// Echo mode: each piece is sent only after the echo of the one before was taken; the byte after "|" is
// taken with its echo.
TEST_F(LinkTest, PiecesEndAtTerminatorsOrChunk) {
    struct TCase {
        const char* Name;
        TVexBytes Command;
        int32_t Chunk;
        std::vector<TVexBytes> Pieces;
    };
    const std::vector<TCase> cases = {
        {"terminators", "ab>cdUe|fg!hir jkw tail", 128, {"ab>", "cdU", "e|", "fg!", "hir", " jkw", " tail"}},
        {"memory read, one piece", "[11]@[05]sr", 128, {"[11]@[05]sr"}},
        {"memory read at chunk 4", "[11]@[05]sr", 4, {"[11]", "@[05", "]sr"}},
        {"chunk 1", "?x|", 1, {"?", "x", "|"}},
        {"bytes of any value", TVexBytes("\0\xff>\r", 4), 128, {TVexBytes("\0\xff>", 3), "\r"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto wire = std::make_shared<TFakeWire>();
        wire->Reply = [](const TVexBytes& piece) { return piece.back() == '|' ? piece + "E" : piece; };
        TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
        link.Chunk = c.Chunk;
        link.Write(c.Command);
        Drain(link);
        EXPECT_EQ(wire->Writes(), c.Pieces);
        EXPECT_EQ(wire->Pending(), "");
        EXPECT_EQ(wire->Get(wire->WritesWithInputPending), 0);
    }
}

TEST_F(LinkTest, ReplyAfterAnEchoStaysForTheReader) {
    UseDevice();
    Device.Memory[5] = 0x3f;
    auto link = MakeLink();
    link->TraceMask = tmReply;
    link->Write("[11]@[05]sr");
    TVexBytes reply;
    link->Read(reply, 4, 0);
    EXPECT_EQ(reply, "\r3f\r");
    EXPECT_TRUE(Console.Has(" Reply: 4 -> 3f"));
}

TEST_F(LinkTest, AcceptMatchesTheIdentifierAsAnExpression) {
    struct TCase {
        const char* Pattern;
        const char* ID;
        bool Accepted;
    };
    const TCase cases[] = {
        {"", "QM309203", true},         {"QM309203", "QM309203", true},
        {"QM3092..", "QM309203", true}, {"M3092", "QM309203", true},
        {"^M3092", "QM309203", false},  {"QM563200", "QM309203", false},
        {"QM30[", "QM309203", false},   {"", "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Pattern) + " / " + c.ID);
        auto link = MakeLink();
        link->Spec->Identifier = c.Pattern;
        EXPECT_EQ(link->Accept(c.ID), c.Accepted);
        EXPECT_EQ(link->DeviceID, c.Accepted ? c.ID : "");
        EXPECT_EQ(link->Chunk, 128);
    }
}

TEST_F(LinkTest, DeviceQN851200GetsOneBytePiecesAcceptedOrNot) {
    for (const char* pattern : {"", "QM"}) {
        SCOPED_TRACE(pattern);
        auto link = MakeLink();
        // As during Connect: the link thread already waits for bytes when the identifier comes in.
        link->Write(">");
        Drain(*link);
        VexSleep(20);
        {
            std::lock_guard<std::mutex> guard(Wire->Lock);
            Wire->FWrites.clear();
        }
        link->Spec->Identifier = pattern;
        EXPECT_EQ(link->Accept("QN851200"), *pattern == '\0');
        EXPECT_EQ(link->Chunk, 1);
        link->Write("[11]@[05]sr");
        Drain(*link);
        const auto writes = Wire->Writes();
        ASSERT_EQ(writes.size(), 11u);
        for (const TVexBytes& piece : writes)
            EXPECT_EQ(piece.size(), 1u);
        EXPECT_EQ(Wire->Get(Wire->WritesWithInputPending), 0);
    }
}

// A bad or missing echo drops everything queued after it; only a bad echo purges the transport.
TEST_F(LinkTest, EchoFailuresDropTheQueue) {
    struct TCase {
        const char* Name;
        TVexBytes Echo;
        std::vector<std::string> Lines;
        int Purges;
    };
    const TCase cases[] = {
        {"wrong echo", "q!", {" Error: protocol x! <> q!", "Raised: leProtocol"}, 1},
        {"no echo", "", {"Raised: leTimeOut"}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TConsoleCapture console;
        auto wire = std::make_shared<TFakeWire>();
        wire->Reply = [&c](const TVexBytes& piece) { return piece == "x!" ? c.Echo : piece; };
        TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
        link.TraceMask = tmError;
        link.Write("x!yz>");
        Drain(link);
        EXPECT_EQ(wire->Writes(), std::vector<TVexBytes>{"x!"});
        EXPECT_EQ(wire->Get(wire->Purges), c.Purges);
        // A signal left over from the write may add a ping line afterwards.
        auto lines = console.Lines();
        while (!lines.empty() && lines.back() == " Issue: Timeout Ping")
            lines.pop_back();
        EXPECT_EQ(lines, c.Lines);
        // The link goes on with the next command.
        link.Write("ok>");
        Drain(link);
        EXPECT_EQ(wire->Writes().back(), "ok>");
    }
}

TEST_F(LinkTest, WakeUpWithoutBytesIsTracedAndSendsNothing) {
    Wire->Reply = [](const TVexBytes& piece) { return piece == "a" ? TVexBytes() : piece; };
    auto link = MakeLink();
    link->TraceMask = tmError;
    link->Write("a");
    // The link thread is waiting for the echo of "a": this write's signal is left over.
    ASSERT_TRUE(WaitUntil([&] { return Wire->Writes().size() == 1; }));
    link->Write("b");
    Wire->Feed("a");
    Drain(*link);
    EXPECT_TRUE(WaitUntil([&] { return Console.Has(" Issue: Timeout Ping"); }));
    EXPECT_EQ(Wire->Writes(), (std::vector<TVexBytes>{"a", "b"}));
}

TEST_F(LinkTest, WriteWithDepthEncodesEachByte) {
    Wire->Reply = [](const TVexBytes& piece) { return piece + "E"; };
    auto link = MakeLink();
    link->TraceMask = tmCommand | tmIssued;
    link->Write("?A", 1);
    link->Write("", 0);
    Drain(*link);
    EXPECT_EQ(Wire->Writes(), std::vector<TVexBytes>{"[3f]x[41]|"});
    EXPECT_EQ(Console.Lines(), (std::vector<std::string>{"Command: ?A", "Issued: [3f]x[41]|"}));
    EXPECT_EQ(Wire->Pending(), "");
}

TEST_F(LinkTest, ReadChecksTheCountAndAddsTheLatency) {
    auto link = MakeLink();
    link->TraceMask = tmError;
    TVexBytes s = "old";
    try {
        link->Read(s, link->MaxRead + 1, 0);
        ADD_FAILURE() << "no exception";
    } catch (const EVexLink& e) {
        EXPECT_EQ(e.Errno, leIllegal);
    }
    link->Receive(s, link->MaxRead + 1, 7);
    EXPECT_EQ(s, "");
    EXPECT_EQ(Wire->Get(Wire->ReadCalls), 0);

    link->Receive(s, 1, -5);
    EXPECT_EQ(s, "");
    EXPECT_EQ(Console.Lines(),
              (std::vector<std::string>{"Reader: Timed out 7 ms", "Reader: Timed out -5 ms"}));
    EXPECT_EQ(Wire->ReadTimeouts(), std::vector<int32_t>{101});
}

TEST_F(LinkTest, ReadTimeOutIncludesTheLatencyOfTheKind) {
    struct TCase {
        const char* Text;
        int32_t Passed;
        int32_t Expected;
    };
    const TCase cases[] = {{"TTY:COM1", 0, 101},
                           {"TTY:COM1", 30, 31},
                           {"UDP:127.0.0.1", 5, 105},
                           {"UDP:127.0.0.1", 0, 2100},
                           {"UDP:MULTICAST", 0, 200}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " " + std::to_string(c.Passed));
        auto wire = std::make_shared<TFakeWire>();
        TVexLink link(TVexLinkSpec(c.Text), FakeFactory(wire));
        wire->Feed("xy");
        TVexBytes s;
        link.Read(s, 2, c.Passed);
        EXPECT_EQ(s, "xy");
        EXPECT_EQ(wire->ReadTimeouts(), std::vector<int32_t>{c.Expected});
    }
}

TEST_F(LinkTest, IdentifyAsksOnceAndRemembers) {
    UseDevice();
    auto link = MakeLink();
    link->DeviceID = "QM123456";
    std::string id;
    link->Identify(id, 0);
    EXPECT_EQ(id, "QM123456");
    EXPECT_TRUE(Wire->Writes().empty());

    link->DeviceID.clear();
    link->Identify(id, 0);
    EXPECT_EQ(id, "QM309203");
    EXPECT_EQ(link->DeviceID, "QM309203");
    ASSERT_FALSE(Wire->Writes().empty());
    EXPECT_EQ(Wire->Writes().front(), "?");
}

TEST_F(LinkTest, ConnectWithoutIdentificationMakesNoTraffic) {
    for (bool noEcho : {false, true}) {
        SCOPED_TRACE(noEcho);
        auto wire = std::make_shared<TFakeWire>();
        TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
        if (noEcho)
            link.NoEcho = true;
        else
            link.Spec->Identifier = "-";
        EXPECT_TRUE(link.Connect());
        EXPECT_TRUE(link.Opened);
        EXPECT_TRUE(wire->Writes().empty());
        EXPECT_EQ(wire->Get(wire->ReadCalls), 0);
        link.Disconnect();
        EXPECT_FALSE(link.Opened);
        EXPECT_EQ(wire->Get(wire->Closes), 1);
    }
}

TEST_F(LinkTest, ConnectResetsIdentifiesAndChecks) {
    UseDevice();
    auto link = MakeLink("TTY:COM1:115200:QM309203");
    ASSERT_TRUE(link->Connect());
    EXPECT_TRUE(link->Opened);
    EXPECT_EQ(link->DeviceID, "QM309203");
    const auto writes = Wire->Writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], "!");
    EXPECT_EQ(writes[1], "?");

    Device.ID = "QM563200";
    auto other = MakeLink("TTY:COM1:115200:QM309203");
    EXPECT_FALSE(other->Connect());
    EXPECT_FALSE(other->Opened);
}

TEST_F(LinkTest, ResetLoopIsBoundedAgainstAChattyDevice) {
    Wire->Reply = [this](const TVexBytes& piece) {
        return piece == "!" ? piece + TVexBytes(300, 'j') : Device.Answer(piece);
    };
    auto link = MakeLink();
    EXPECT_TRUE(link->Connect());
    EXPECT_EQ(Wire->CountEnding('!'), TVexLink::MaxResetRounds);
    EXPECT_EQ(link->DeviceID, "QM309203");
}

// The reset is sent once; only a device that fills a read of 300 bytes within the quiet time gets it
// again. A short answer to the reset ("OK", a prompt) is dropped and does not repeat it, nor does a
// garbled echo of it (the read it ends is empty).
TEST_F(LinkTest, ResetRepeatsOnlyWhileAReadOf300BytesFills) {
    struct TCase {
        const char* Name;
        TVexBytes AfterReset; // what the device sends after the echo of "!"
        int Resets;
        int GarbledEchoes = 0; // of the first resets
    };
    const TCase cases[] = {
        {"quiet", "", 1},
        {"answers OK", "\rOK\r", 1},
        {"299 bytes", TVexBytes(299, 'j'), 1},
        {"300 bytes every time", TVexBytes(300, 'j'), TVexLink::MaxResetRounds},
        {"first echo garbled", "", 1, 1},
        {"every echo garbled", "", 1, 1000},
        {"garbled, then 300 bytes", TVexBytes(300, 'j'), 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto wire = std::make_shared<TFakeWire>();
        wire->AbortOnPurge = true; // the garbled echo's purge ends the read, as on a serial port
        TFakeDevice device;
        int resets = 0;
        wire->Reply = [&](const TVexBytes& piece) {
            if (piece != "!") return device.Answer(piece);
            return ++resets <= c.GarbledEchoes ? TVexBytes("x") + c.AfterReset : piece + c.AfterReset;
        };
        TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
        ASSERT_TRUE(link.Connect()) << link.LastFailure.Reason;
        EXPECT_EQ(wire->CountEnding('!'), c.Resets);
        EXPECT_EQ(link.DeviceID, "QM309203");
    }
}

// Each way of failing to connect leaves one reason; a connect that succeeds leaves none.
TEST_F(LinkTest, ConnectTellsWhyItFailed) {
    struct TCase {
        const char* Name;
        std::string Spec;
        std::function<TVexBytes(TFakeDevice&, const TVexBytes&)> Reply; // none: the transport does not open
        std::string Reason;
    };
    const auto silent = [](TFakeDevice&, const TVexBytes&) { return TVexBytes(); };
    const TCase cases[] = {
        {"transport says why", "TTY:COM1", nullptr, "locked by process 17"},
        {"silent", "TTY:COM1", silent, "no answer to the reset or identification within 50 ms"},
        {"silent remote", "UDP:127.0.0.1", silent, "the remote did not answer within 50 ms"},
        {"refused by the pattern", "TTY:COM1:115200:QN8",
         [](TFakeDevice& d, const TVexBytes& p) { return d.Answer(p); },
         "identifier QM309203 refused by the pattern QN8"},
        {"not an identifier", "TTY:COM1:115200:QN8",
         [](TFakeDevice&, const TVexBytes& p) { return p == "?" ? p + "\r\x01\x02QM3092\r" : p; },
         "identifier \\x01\\x02QM3092 refused by the pattern QN8"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto wire = std::make_shared<TFakeWire>();
        TFakeDevice device;
        if (c.Reply)
            wire->Reply = [&](const TVexBytes& piece) { return c.Reply(device, piece); };
        else
            wire->OpenResults = {false};
        wire->OpenFailure = {"locked by process 17", false};
        TVexLink link(TVexLinkSpec(c.Spec), FakeFactory(wire));
        link.Timeout = 50;
        EXPECT_FALSE(link.Connect());
        EXPECT_EQ(link.LastFailure.Reason, c.Reason);
    }
    // A transport that cannot tell still gets a reason; a later success clears it.
    Wire->OpenResults = {false};
    auto link = MakeLink();
    EXPECT_FALSE(link->Connect());
    EXPECT_EQ(link->LastFailure.Reason, "the transport did not open");
    UseDevice();
    EXPECT_TRUE(link->Connect());
    EXPECT_EQ(link->LastFailure.Reason, "");
}

// A device still sending the rest of a block when the link opens: the reset waits until it is quiet
// (its echoes garbled meanwhile), then the identification succeeds. One that never stops is given up
// after the drain's bound in bytes.
TEST_F(LinkTest, ResetDrainsADeviceThatIsStillSending) {
    struct TCase {
        const char* Name;
        std::chrono::milliseconds Streaming; // how long the device goes on after the open
        int64_t DrainBytes;
        bool Connects;
    };
    const TCase cases[] = {{"rest of a block", 600ms, int64_t{64} << 20, true},
                           {"never stops", 20000ms, int64_t{4} << 20, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto wire = std::make_shared<TFakeWire>();
        TFakeDevice device;
        wire->Reply = [&](const TVexBytes& piece) { return device.Answer(piece); };
        TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
        link.ResetDrainBytes = c.DrainBytes;
        std::atomic<bool> connected{false};
        std::thread stream([&] {
            const auto end = std::chrono::steady_clock::now() + c.Streaming;
            while (!connected && std::chrono::steady_clock::now() < end) {
                wire->Feed(TVexBytes(16384, '\0'));
                std::this_thread::sleep_for(1ms);
            }
        });
        const bool ok = link.Connect();
        connected = true;
        stream.join();
        EXPECT_EQ(ok, c.Connects);
        if (c.Connects) {
            EXPECT_EQ(link.DeviceID, "QM309203");
        } else {
            EXPECT_NE(link.LastFailure.Reason.find("went on sending through its reset"), std::string::npos)
                << link.LastFailure.Reason;
        }
    }
}

// A device that starts sending again right after its first reset (a stream that paused for a moment)
// is drained again before the next reset, so the rounds are not used up while it streams.
TEST_F(LinkTest, ResetDrainsAgainADeviceThatStreamsThroughIt) {
    auto wire = std::make_shared<TFakeWire>();
    TFakeDevice device;
    std::atomic<bool> reset{false};
    wire->Reply = [&](const TVexBytes& piece) {
        if (piece == "!") reset = true;
        return device.Answer(piece);
    };
    TVexLink link(TVexLinkSpec("TTY:COM1"), FakeFactory(wire));
    std::atomic<bool> connected{false};
    std::thread stream([&] {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!reset && !connected && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        const auto end = std::chrono::steady_clock::now() + 400ms;
        while (!connected && std::chrono::steady_clock::now() < end) {
            wire->Feed(TVexBytes(4096, '\0'));
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool ok = link.Connect();
    connected = true;
    stream.join();
    EXPECT_TRUE(ok) << link.LastFailure.Reason;
    EXPECT_EQ(link.DeviceID, "QM309203");
    EXPECT_LT(wire->CountEnding('!'), TVexLink::MaxResetRounds);
}

TEST_F(LinkTest, TransportThatDoesNotOpenFailsConnect) {
    struct TCase {
        const char* Text;
        int Opens;
    };
    // A USB adapter gets one more try at once.
    const TCase cases[] = {{"TTY:COM1", 1}, {"USB:/dev/ttyUSB0", 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        auto wire = std::make_shared<TFakeWire>();
        wire->OpenResults = {false, false, false, false};
        TVexLink link(TVexLinkSpec(c.Text), FakeFactory(wire));
        EXPECT_FALSE(link.Connect());
        EXPECT_FALSE(link.Opened);
        EXPECT_EQ(wire->Get(wire->Opens), c.Opens);
    }
}

TEST_F(LinkTest, UsbSecondAttemptReopensAndIsBounded) {
    // First attempt: no complete reply to "?"; the second attempt gets one.
    int questions = 0;
    Wire->Reply = [&](const TVexBytes& piece) {
        if (piece == "?" && questions++ == 0) return piece;
        return Device.Answer(piece);
    };
    Wire->OpenResults = {true, false, true};
    auto link = MakeLink("USB:/dev/ttyUSB0");
    EXPECT_TRUE(link->Connect());
    EXPECT_EQ(link->DeviceID, "QM309203");
    EXPECT_EQ(Wire->Get(Wire->Opens), 3);

    // An adapter that never comes back: a bounded number of rounds, then Connect gives up.
    auto wire = std::make_shared<TFakeWire>();
    wire->Reply = [](const TVexBytes& piece) { return piece; };
    wire->OpenResults.assign(1000, false);
    wire->OpenResults.front() = true;
    TVexLink lost(TVexLinkSpec("USB:/dev/ttyUSB0"), FakeFactory(wire));
    EXPECT_FALSE(lost.Connect());
    EXPECT_FALSE(lost.Opened);
    EXPECT_EQ(wire->Get(wire->Opens), 1 + 2 * (TVexLink::MaxReopenRounds + 1));
}

TEST_F(LinkTest, ReadersFailWhenTheLinkThreadHasEnded) {
    auto link = MakeLink();
    Wire->ThrowOnWrite = true; // not a link error: it ends the link thread
    link->Write("x>");
    ASSERT_TRUE(WaitUntil([&] { return link->Finished(); }));
    TVexBytes s = "old";
    try {
        link->Read(s, 1, 10);
        ADD_FAILURE() << "no exception";
    } catch (const EVexLink& e) {
        EXPECT_EQ(e.Errno, leBroken);
    }
    link->Receive(s, 1, 10);
    EXPECT_EQ(s, "");
    // A writer does not wait for room the dead thread will never make.
    link->Write(TVexBytes(70000, 'z'));
}

// The abort that stops a waiting link thread is reported like any other link error: queue dropped,
// transport purged, the "Raised: " line; a stopping thread writes no ping.
TEST_F(LinkTest, DestructorAbortIsRaisedAndPurges) {
    auto link = MakeLink();
    link->TraceMask = tmError;
    link->Write("x>");
    Drain(*link);
    VexSleep(20); // the link thread is back in its wait for bytes
    const int purges = Wire->Get(Wire->Purges);
    link.reset();
    EXPECT_EQ(Wire->Get(Wire->Purges), purges + 1);
    auto lines = Console.Lines();
    while (!lines.empty() && lines.front() == " Issue: Timeout Ping")
        lines.erase(lines.begin()); // a wake-up left over from the write, before the abort
    EXPECT_EQ(lines, std::vector<std::string>{"Raised: leAbort"});
}

TEST_F(LinkTest, DestructorWaitsForAReaderInsideTheTransport) {
    auto link = MakeLink();
    std::atomic<int> code{-1};
    std::thread reader([&] {
        TVexBytes s;
        try {
            link->Read(s, 1, 300);
        } catch (const EVexLink& e) {
            code = e.Errno;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return Wire->Get(Wire->ReadCalls) == 1; }));
    link.reset();
    reader.join();
    EXPECT_EQ(code, leTimeOut);
}

TEST_F(LinkTest, CommandLongerThanTheQueueIsSentWhole) {
    auto link = MakeLink();
    link->NoEcho = true;
    TVexBytes command;
    for (int i = 0; i < 70000; ++i)
        command += static_cast<char>('a' + i % 23); // no terminators
    link->Write(command);
    Drain(*link);
    TVexBytes sent;
    for (const TVexBytes& piece : Wire->Writes()) {
        EXPECT_LE(piece.size(), 128u);
        sent += piece;
    }
    EXPECT_EQ(sent, command);
}

// Two writers at once: each command's pieces stay in order and together.
TEST_F(LinkTest, ConcurrentWritesAreNotInterleavedWithinACommand) {
    auto link = MakeLink();
    link->NoEcho = true;
    const TVexBytes first(50000, '1');
    const TVexBytes second(50000, '2');
    std::thread other([&] { link->Write(second); });
    link->Write(first);
    other.join();
    Drain(*link);
    TVexBytes sent;
    for (const TVexBytes& piece : Wire->Writes())
        sent += piece;
    EXPECT_TRUE(sent == first + second || sent == second + first);
}

} // namespace
