#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FakeSock.h"
#include "SockContextRig.h"
#include "driver/VexLink.h"
#include "driver/VexSockNIL.h"
#include "tests/driver/InputWait.h"
#include "virtual/VexVirtual.h"

namespace {

using namespace fake;

std::string MemoryText(const TVexVM& vm, size_t at, size_t size) {
    return std::string(reinterpret_cast<const char*>(vm.Memory.data()) + at, size);
}

// The transport on its own, driven from the test thread, with no link around it.
class SockNILTest : public ::testing::Test {
protected:
    void SetUp() override {
        Rig = std::make_unique<TSockContextRig>(Text());
        Sock = std::make_unique<TVexSockNIL>(Rig->Context);
    }
    virtual std::string Text() const { return "NIL:"; }

    std::unique_ptr<TSockContextRig> Rig;
    std::unique_ptr<TVexSockNIL> Sock;
};

TEST_F(SockNILTest, AnswersAtOnceAndReadsExactCounts) {
    EXPECT_TRUE(Sock->Open());
    Sock->Write("?");
    EXPECT_EQ(Sock->Available(), 11);
    TVexBytes s;
    Sock->Read(s, 1, 0);
    EXPECT_EQ(s, "?");
    try {
        Sock->Read(s, 11, 20);
        ADD_FAILURE() << "no exception";
    } catch (const EVexLink& e) {
        EXPECT_EQ(e.Errno, leTimeOut);
    }
    EXPECT_EQ(Sock->Available(), 10); // a failed read takes nothing
    Sock->Close();
    EXPECT_TRUE(Sock->Open());
    Sock->Read(s, 0, 0); // count 0: everything waiting
    EXPECT_EQ(s, "\rQM309203\r");
    EXPECT_EQ(Sock->Available(), 0);
}

TEST_F(SockNILTest, EveryByteWithoutReplyIsEchoedOnce) {
    // Every byte value that has no reply, 0 included: each echoed exactly once and in order.
    TVexBytes all;
    for (int b = 0; b < 256; ++b)
        if (b != '?' && b != 'A' && b != 'D' && b != 'p' && b != 'r' && b != 'w') all += static_cast<char>(b);
    Sock->Write(all);
    TVexBytes s;
    Sock->Read(s, 0, 0);
    EXPECT_EQ(s, all);
}

TEST_F(SockNILTest, PurgeDropsOutputAndRegistersButKeepsMemory) {
    Sock->Write("[11]@[20]s[10]@[3c]sw");
    Sock->Write("[05]@[07]s");
    Sock->Purge();
    EXPECT_EQ(Sock->Available(), 0);
    TVexBytes s;
    Sock->Write("[05]@p");
    Sock->Read(s, 0, 0);
    EXPECT_EQ(s, "[05]@p\r00\r");
    Sock->Write("[11]@[20]sr");
    Sock->Read(s, 0, 0);
    EXPECT_EQ(s, "[11]@[20]sr\r3c\r");
}

// A read that sleeps out its time-out must not keep the writer and other readers waiting.
TEST_F(SockNILTest, FailingReadSleepsWithoutTheLock) {
    std::atomic<bool> done{false};
    std::atomic<int> code{-1};
    std::thread reader([&] {
        TVexBytes s;
        try {
            Sock->Read(s, 100, 2000);
        } catch (const EVexLink& e) {
            code = e.Errno;
        }
        done = true;
    });
    VexSleep(20);
    Sock->Write("?");
    EXPECT_EQ(Sock->Available(), 11);
    TVexBytes s;
    Sock->Read(s, 11, 0);
    EXPECT_EQ(s, "?\rQM309203\r");
    EXPECT_FALSE(done);
    reader.join();
    EXPECT_EQ(code, leTimeOut);
}

// Also while another reader sleeps out a failed read: that sleep must not hold the waiter off.
TEST_F(SockNILTest, WaitAvailableEndsAtTheOutputOfAWrite) {
    const vextest::TInputWait wait = [&](uint32_t ms) { return Sock->WaitAvailable(ms); };
    vextest::ExpectQuietWaitRunsOut(wait);
    std::thread failing([&] {
        TVexBytes s;
        EXPECT_THROW(Sock->Read(s, 100, 1000), EVexLink);
    });
    vextest::ExpectWokenByArrival(wait, [&] { Sock->Write("?"); });
    failing.join();
    EXPECT_EQ(Sock->Available(), 11);
}

// A sink that keeps what it is given, one call after another.
struct TKeptSink : IVexLinkSink {
    void Output(const char* data, size_t size) override {
        Calls.push_back(size);
        Bytes.append(data, size);
    }
    std::vector<size_t> Calls;
    TVexBytes Bytes;
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Serving: the transport with a sink, as the relay has it.
class SockNILServing : public SockNILTest {
protected:
    void SetUp() override {
        SockNILTest::SetUp();
        Rig->Output.SetSink(&Sink, Sock.get());
    }
    void TearDown() override { Rig->Output.SetSink(nullptr, Sock.get()); }
    // Pumps while the descriptor says more waits (bounded); the number of pumps.
    int PumpAll(int most = 100000) {
        int pumps = 0;
        while (pumps < most && Readable(Sock->InputDescriptor())) {
            EXPECT_TRUE(Sock->PumpInput());
            ++pumps;
        }
        return pumps;
    }
    TKeptSink Sink;
};

// However much a request asks for, every byte comes, in order, a bounded slice per call: the write
// hands on the first, and the descriptor stays readable until the pumps have handed on the rest.
TEST_F(SockNILServing, OutputComesWholeInSlicesAsItIsHandedOn) {
    const TVexBytes block = "A" + TVexBytes(65536, '\0');
    struct TCase {
        const char* Name;
        TVexBytes Command;
        TVexBytes Output;
    };
    const TCase cases[] = {
        {"short answer, no pump", "?", "?\rQM309203\r"},
        {"eight blocks", "AAAAAAAA", block + block + block + block + block + block + block + block},
        {"blocks between replies", "?A?A?", "?\rQM309203\r" + block + "?\rQM309203\r" + block + "?\rQM309203\r"},
        // Entries 13 and 14 at 4096 each: blocks of 16 MiB, the largest there is.
        {"largest blocks", "[1d]@[10]s[17]@[10]sAA",
         "[1d]@[10]s[17]@[10]sA" + TVexBytes(16 << 20, '\0') + "A" + TVexBytes(16 << 20, '\0')},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Sock->Purge();
        Sink.Calls.clear();
        Sink.Bytes.clear();
        Sock->Write(c.Command);
        ASSERT_FALSE(Sink.Calls.empty());
        const int pumps = PumpAll();
        EXPECT_EQ(Sink.Bytes.size(), c.Output.size());
        EXPECT_TRUE(Sink.Bytes == c.Output);
        for (size_t size : Sink.Calls)
            ASSERT_LE(size, static_cast<size_t>(TVexSockNIL::Slice));
        // Each pump hands on one slice, and the descriptor is quiet as soon as nothing more waits.
        EXPECT_EQ(Sink.Calls.size(), static_cast<size_t>(pumps) + 1);
        EXPECT_EQ(Sock->Available(), 0);
        EXPECT_TRUE(Sock->TakesCommands());
    }
}

// A device with more input than its buffer holds takes no more commands until it has run it; a cancel
// (the link stops) ends the work at once, and nothing more is handed on.
TEST_F(SockNILServing, FullInputHoldsCommandsAndACancelEndsTheWork) {
    Sock->Write(TVexBytes(TVexSockNIL::InputRoom + 10, 'A'));
    EXPECT_FALSE(Sock->TakesCommands());
    int pumps = 0;
    while (!Sock->TakesCommands() && pumps < 100000) {
        ASSERT_TRUE(Readable(Sock->InputDescriptor()));
        Sock->PumpInput();
        ++pumps;
    }
    EXPECT_TRUE(Sock->TakesCommands());
    EXPECT_TRUE(Readable(Sock->InputDescriptor())); // the rest of the blocks still waits
    Sock->Cancel();
    const size_t before = Sink.Bytes.size();
    Sock->PumpInput();
    EXPECT_EQ(Sink.Bytes.size(), before);
    EXPECT_FALSE(Readable(Sock->InputDescriptor()));
    EXPECT_TRUE(Sock->TakesCommands());
}

// Without a sink (the server stops) nothing polls any more; what was written runs for a later reader.
TEST_F(SockNILServing, InputLeftWhenServingEndsRunsForTheNextReader) {
    Sock->Write("AA?");
    Rig->Output.SetSink(nullptr, Sock.get());
    EXPECT_EQ(Sink.Bytes.size(), static_cast<size_t>(TVexSockNIL::Slice));
    TVexBytes rest;
    Sock->Read(rest, 0, 0);
    EXPECT_EQ(Sink.Bytes.size() + rest.size(), 2 * 65537u + 11);
    EXPECT_EQ(rest.substr(rest.size() - 11), "?\rQM309203\r");
}

class NilLinkTest : public ::testing::Test {
protected:
    TConsoleCapture Console;
};

TEST_F(NilLinkTest, OpenIdentifiesTheSimulatedModel) {
    struct TCase {
        const char* Text;
        const char* ID;
    };
    const TCase cases[] = {{"NIL:", "QM309203"}, {"NIL:QM563200", "QM563200"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        auto link = TVexLink::Open(TVexLinkSpec(c.Text));
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->Opened);
        EXPECT_EQ(link->DeviceID, c.ID);
        EXPECT_EQ(link->Name(), TVexLinkSpec(c.Text).FullText());
        std::string id;
        link->Identify(id, 0);
        EXPECT_EQ(id, c.ID);
    }
}

// The simulator of QM309202 identifies as the first identifier of its version.
TEST_F(NilLinkTest, IdentifierThatIsNotFirstOfItsVersionNeverConnects) {
    EXPECT_EQ(TVexLink::Open(TVexLinkSpec("NIL:QM309202")), nullptr);
}

// A link on a simulator that the test keeps, with every piece the link writes recorded.
struct TNilRig {
    explicit TNilRig(const std::string& text, std::unique_ptr<TVexVM> vm = nullptr) {
        if (!vm) vm = TVexVM::CreateByID(TVexLinkSpec(text).Identifier);
        Machine = vm.get();
        auto machine = std::make_shared<std::unique_ptr<TVexVM>>(std::move(vm));
        Link = std::make_unique<TVexLink>(TVexLinkSpec(text), [this, machine](TVexSockContext& context) {
            return std::make_unique<TRecordingSock>(
                std::make_unique<TVexSockNIL>(context, std::move(*machine)), Wire);
        });
    }
    std::shared_ptr<TFakeWire> Wire = std::make_shared<TFakeWire>();
    TVexVM* Machine = nullptr; // owned by the link's transport
    std::unique_ptr<TVexLink> Link;
};

TEST_F(NilLinkTest, FirstOpenWritesTheIdentityAndLaterOpensWriteNothing) {
    struct TCase {
        const char* Text;
        const char* Ident;
        const char* Vendor;
    };
    const TCase cases[] = {{"NIL:", "SIMULATE", "ZEPHALON"},
                           {"NIL:QM563200:UNIT-007:ACME_LAB", "UNIT-007", "ACME_LAB"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        std::array<uint8_t, 256> memory{};
        {
            TNilRig rig(c.Text);
            ASSERT_TRUE(rig.Link->Connect());
            // Identity at 48, vendor at 56, alias (a copy of the identity) at 40; the memo stays erased.
            EXPECT_EQ(MemoryText(*rig.Machine, 48, 8), c.Ident);
            EXPECT_EQ(MemoryText(*rig.Machine, 56, 8), c.Vendor);
            EXPECT_EQ(MemoryText(*rig.Machine, 40, 8), c.Ident);
            EXPECT_EQ(MemoryText(*rig.Machine, 36, 4), "\xff\xff\xff\xff");
            EXPECT_EQ(rig.Wire->CountEnding('w'), 24);
            std::string value;
            rig.Link->GetIdent(value);
            EXPECT_EQ(value, c.Ident);
            rig.Link->GetVendor(value);
            EXPECT_EQ(value, c.Vendor);
            rig.Link->GetAlias(value);
            EXPECT_EQ(value, c.Ident);
            rig.Link->GetMemo(value);
            EXPECT_EQ(value, "");
            memory = rig.Machine->Memory;
        }
        // The same instrument again: its memory already holds an identity.
        auto vm = TVexVM::CreateByID(TVexLinkSpec(c.Text).Identifier);
        vm->Memory = memory;
        TNilRig again(c.Text, std::move(vm));
        ASSERT_TRUE(again.Link->Connect());
        EXPECT_EQ(again.Wire->CountEnding('w'), 0);
        EXPECT_GT(again.Wire->CountEnding('r'), 0);
        std::string value;
        again.Link->GetIdent(value);
        EXPECT_EQ(value, c.Ident);
    }
}

// What a client of the server sees: echoes and replies relayed unchanged.
TEST_F(NilLinkTest, PassThroughRelaysModelCommands) {
    struct TCase {
        const char* Text;
        TVexBytes Command;
        TVexBytes Output;
    };
    const TCase cases[] = {
        {"NIL:", "D", "D02\rdeadbeef\r00\rdeadfeed\r00000000\r"},
        {"NIL:QM563200", "D", "D\r000000\r"},
        {"NIL:", "A", "A" + TVexBytes(65536, '\0')},
        {"NIL:QM563200", "[18]@[02]sA", "[18]@[02]sA" + TVexBytes(131072, '\0')},
        {"NIL:", "?", "?\rQM309203\r"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text + std::string(" ") + c.Command);
        auto link = TVexLink::Open(TVexLinkSpec(c.Text));
        ASSERT_NE(link, nullptr);
        link->NoEcho = true;
        link->Write(c.Command);
        TVexBytes s;
        link->Receive(s, 0, 1); // everything, once the command has gone out
        EXPECT_EQ(s.size(), c.Output.size());
        EXPECT_TRUE(s == c.Output);
        EXPECT_EQ(link->Available(), 0);
    }
}

// The relay's wait: a command written to the link wakes it once the simulator has answered.
TEST_F(NilLinkTest, LinkWaitAvailableEndsAtTheReply) {
    auto link = TVexLink::Open(TVexLinkSpec("NIL:"));
    ASSERT_NE(link, nullptr);
    link->NoEcho = true;
    const vextest::TInputWait wait = [&](uint32_t ms) { return link->WaitAvailable(ms); };
    vextest::ExpectQuietWaitRunsOut(wait);
    vextest::ExpectWokenByArrival(wait, [&] { link->Write("?"); });
    TVexBytes s;
    link->Receive(s, 11, 0);
    EXPECT_EQ(s, "?\rQM309203\r");
}

// Arbitrary bytes, in writes of every size up to more than the command queue holds: all of them reach
// the simulator once and in order (their echoes show it), with no crash or hang.
TEST_F(NilLinkTest, AnyBytesAreRelayed) {
    auto link = TVexLink::Open(TVexLinkSpec("NIL:"));
    ASSERT_NE(link, nullptr);
    link->NoEcho = true;
    std::mt19937 random(12345);
    TVexBytes input;
    for (size_t size : {1u, 7u, 255u, 256u, 4000u, 40000u}) {
        TVexBytes command(size, '\0');
        for (char& b : command)
            b = static_cast<char>(random() & 0xff);
        link->Write(command);
        input += command;
    }
    TVexBytes output;
    link->Receive(output, 0, 1);
    EXPECT_EQ(link->Available(), 0);
    ASSERT_GE(output.size(), input.size());
    size_t matched = 0;
    for (size_t i = 0; i < output.size() && matched < input.size(); ++i)
        if (output[i] == input[matched]) ++matched;
    EXPECT_EQ(matched, input.size());
}

// A reader must never pass Idle while its own command still waits in the queue, also while another
// thread keeps the link thread busy with commands of its own.
TEST_F(NilLinkTest, ReaderNeverOvertakesItsCommand) {
    auto link = TVexLink::Open(TVexLinkSpec("NIL:"));
    ASSERT_NE(link, nullptr);
    link->NoEcho = true;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int i = 0; i < 100000 && !stop; ++i)
            link->Write("n");
    });
    const std::string answer = "\rQM309203\r";
    TVexBytes seen;
    size_t answers = 0;
    for (int round = 1; round <= 1000; ++round) {
        link->Write("?");
        TVexBytes s;
        link->Receive(s, 0, 1);
        seen += s;
        for (size_t at = seen.find(answer); at != std::string::npos; at = seen.find(answer)) {
            ++answers;
            seen.erase(0, at + answer.size());
        }
        ASSERT_EQ(answers, static_cast<size_t>(round));
    }
    stop = true;
    other.join();
}

} // namespace
