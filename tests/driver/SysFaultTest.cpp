// Faults of the system, made on purpose through the table of system calls: a port that errors in the
// middle of a block, calls that are interrupted or transfer less than asked, a lock directory that fills,
// and UDP sends the system refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/VexThread.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "driver/VexSockTTY.h"
#include "driver/VexUdpSocket.h"
#include "tests/VexNoError.h"
#include "tests/driver/PtyPair.h"
#include "tests/driver/SysFault.h"

namespace fs = std::filesystem;
using namespace vextest;
using std::chrono::steady_clock;

namespace {
// 64 distinct bytes: a block lost, doubled or reordered anywhere shows.
TVexBytes Block() {
    TVexBytes block;
    for (int i = 0; i < 64; ++i)
        block += static_cast<char>('0' + i % 75);
    return block;
}


std::string RuleText(const TSysRule& rule) {
    return std::string(SysName(rule.Call)) + " #" + std::to_string(rule.Nth) + " " +
           (rule.Error ? std::strerror(rule.Error) : "short " + std::to_string(rule.Short));
}

// A pty, and a port whose locks go to a scratch directory.
struct PortFault : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(Scratch.Path().empty());
        ASSERT_TRUE(Pty.Ok());
    }
    // The rule on the pty's device side.
    TSysRule OnPort(TSysRule rule) const {
        rule.Path = Pty.DevicePath;
        return rule;
    }
    // Until the port holds count received bytes, so a read takes them at once and counts as one call.
    bool Waiting(TVexSerialPort& port, int32_t count) const {
        return WaitUntil([&] { return port.WaitingData().Value() >= count; });
    }

    TScratchDir Scratch;
    std::string LockDir = Scratch.Path() + "/lock";
    TPty Pty;
};
} // namespace

// Interrupted calls, calls that find nothing to do yet and calls that move only part of a block are the
// port's own business: the block goes through whole, in order.
TEST_F(PortFault, InterruptedAndShortTransfersCompleteTheBlock) {
    // Each case's last rule is the one that must strike; one before it moves part of the block first.
    const std::vector<std::vector<TSysRule>> cases = {
        {{ESys::Read, 1, EINTR}},
        {{ESys::Read, 1, EAGAIN}},
        {{ESys::Read, 1, 0, 5, -1}},
        {{ESys::Read, 1, 0, 10}, {ESys::Read, 2, EINTR, 0, 3}},
        {{ESys::Read, 1, 0, 10}, {ESys::Read, 2, EAGAIN, 0, 2}},
        {{ESys::Write, 1, EINTR}},
        {{ESys::Write, 1, EAGAIN}},
        {{ESys::Write, 1, 0, 7, -1}},
        {{ESys::Write, 1, 0, 10}, {ESys::Write, 2, EAGAIN, 0, 3}},
        {{ESys::Write, 1, 0, 10}, {ESys::Write, 2, EINTR, 0, 2}},
    };
    const TVexBytes block = Block();
    for (const std::vector<TSysRule>& rules : cases) {
        const TSysRule& rule = rules.back();
        SCOPED_TRACE(RuleText(rule));
        std::vector<TSysRule> onPort;
        for (const TSysRule& r : rules)
            onPort.push_back(OnPort(r));
        TSysFault fault(onPort);
        TVexSerialPort port(LockDir);
        ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
        ASSERT_EQ(port.Config(115200, 8, 'N', 1, false, false), NoError);
        if (rule.Call == ESys::Read) {
            Pty.Send(block);
            ASSERT_TRUE(Waiting(port, static_cast<int32_t>(block.size())));
            char got[64] = {};
            const TVexResult<int32_t> result = port.RecvBuffer(got, sizeof got, 2000);
            EXPECT_EQ(result.Error(), NoError) << result.Error().message();
            EXPECT_EQ(TVexBytes(got, static_cast<size_t>(result.Value())), block);
        } else {
            EXPECT_EQ(port.SendString(block), NoError);
            EXPECT_EQ(Pty.Receive(block.size()), block);
        }
        EXPECT_GT(fault.Hits(rules.size() - 1), 0) << "the fault never happened";
        EXPECT_TRUE(port.IsOpen());
    }
}

// A device that fails in the middle of a block: what came before the failure is kept, and the error is
// the device's, not a time-out.
TEST_F(PortFault, ErrorMidBlockEndsTheTransferWithTheDevicesError) {
    struct TCase {
        ESys Call;
        int Error;
    };
    const TCase cases[] = {{ESys::Read, EIO}, {ESys::Read, ENXIO}, {ESys::Write, EIO}, {ESys::Write, ENOSPC}};
    const TVexBytes block = Block();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(SysName(c.Call)) + " " + std::strerror(c.Error));
        // The first call moves 10 bytes, the second fails.
        TSysFault fault({OnPort({c.Call, 1, 0, 10}), OnPort({c.Call, 2, c.Error})});
        TVexSerialPort port(LockDir);
        ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
        const auto start = steady_clock::now();
        std::error_code error;
        if (c.Call == ESys::Read) {
            Pty.Send(block);
            ASSERT_TRUE(Waiting(port, static_cast<int32_t>(block.size())));
            char got[64] = {};
            const TVexResult<int32_t> result = port.RecvBuffer(got, sizeof got, 5000);
            error = result.Error();
            EXPECT_EQ(TVexBytes(got, static_cast<size_t>(result.Value())), block.substr(0, 10));
        } else {
            error = port.SendString(block);
            EXPECT_EQ(Pty.Receive(block.size(), 300), block.substr(0, 10));
        }
        EXPECT_EQ(error, VexSystemError(c.Error));
        EXPECT_FALSE(VexSerialHarmless(error));
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3)) << "waited out a time-out";
        EXPECT_EQ(fault.Hits(1), 1);
    }
}

// The lock directory fills (or fails) while a lock is being made: the device is refused with the reason,
// nothing of the attempt stays in the directory, and the device itself is never opened.
TEST_F(PortFault, LockDirectoryThatFillsRefusesTheDeviceAndLeavesNothing) {
    const TSysRule cases[] = {
        {ESys::Mkdir, 1, ENOSPC, 0, 1, LockDir},  {ESys::Open, 1, ENOSPC, 0, 1, "/LTMP."},
        {ESys::Open, 1, EDQUOT, 0, 1, "/LTMP."},  {ESys::Write, 1, ENOSPC, 0, 1, "/LTMP."},
        {ESys::Write, 2, ENOSPC, 0, 1, "/LTMP."}, // after a short first write
        {ESys::Link, 1, ENOSPC, 0, 1, "/LCK."},   {ESys::Link, 1, EIO, 0, 1, "/LCK."},
        {ESys::Link, 2, ENOSPC, 0, 1, "/LCK."}, // the lock by number, with the one by name already taken
    };
    for (const TSysRule& rule : cases) {
        SCOPED_TRACE(RuleText(rule) + " on " + rule.Path);
        TSysFault fault(
            {rule, {ESys::Write, 1, 0, 4, 1, "/LTMP."}, {ESys::Open, 1, EACCES, 0, -1, Pty.DevicePath}});
        TVexSerialPort port(LockDir);
        EXPECT_EQ(port.Connect(Pty.DevicePath), VexSystemError(rule.Error));
        EXPECT_EQ(port.Failure(), "lock file in " + LockDir + ": " + std::strerror(rule.Error));
        EXPECT_EQ(fault.Hits(0), 1);
        EXPECT_EQ(fault.Hits(2), 0) << "the device was opened without its locks";
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(DirEntries(LockDir), std::vector<std::string>{});
    }
    // With room again, the same port takes the device.
    TVexSerialPort port(LockDir);
    ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
    EXPECT_EQ(DirEntries(LockDir).size(), 2u);
}

// A lock written in pieces or interrupted still holds the whole PID, so nobody takes it for stale.
TEST_F(PortFault, LockWrittenInPiecesHoldsTheWholePid) {
    const TSysRule cases[] = {
        {ESys::Write, 1, 0, 3, -1, "/LTMP."},
        {ESys::Write, 1, EINTR, 0, 2, "/LTMP."},
        {ESys::Read, 1, EINTR, 0, 1, "/LCK."},
    };
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    for (const TSysRule& rule : cases) {
        SCOPED_TRACE(RuleText(rule) + " on " + rule.Path);
        TSysFault fault({rule});
        // A lock of a process that cannot exist makes the port read it before it replaces it.
        fs::create_directories(LockDir);
        std::ofstream(LockDir + "/" + VexLockFileName(Pty.DevicePath)) << "2147483646\n";
        TVexSerialPort port(LockDir);
        ASSERT_EQ(port.Connect(Pty.DevicePath), NoError) << port.Failure();
        EXPECT_GT(fault.Hits(0), 0) << "the fault never happened";
        for (const std::string& path : {port.LockPath(), port.NumberLockPath()}) {
            std::ifstream in(path);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, text) << path;
        }
        port.Close();
        EXPECT_EQ(DirEntries(LockDir), std::vector<std::string>{});
    }
}

namespace {
// A link on a pty that serves as the server's does: a sink for the device's output, the caller pumping
// the input, and commands written straight through.
struct ServedLinkFault : PortFault {
    struct TSink : IVexLinkSink {
        void Output(const char* data, size_t size) override { Got.append(data, size); }
        TVexBytes Got;
    };
    std::unique_ptr<TVexLink> Open() {
        TVexLinkSpec spec("TTY:" + Pty.DevicePath);
        EXPECT_TRUE(spec.Valid);
        auto link = std::make_unique<TVexLink>(spec, [this](TVexSockContext& context) {
            auto sock = std::make_unique<TVexSockTTY>(context, LockDir);
            Sock = sock.get();
            return sock;
        });
        link->NoEcho = true;
        EXPECT_TRUE(link->Connect());
        return link;
    }
    void ExpectBrokenAndReleased(TVexLink& link, const std::string& reason) {
        EXPECT_TRUE(link.Broken());
        EXPECT_EQ(link.BrokenReason(), reason);
        EXPECT_FALSE(Sock->Port().IsOpen());
        EXPECT_EQ(DirEntries(LockDir), std::vector<std::string>{}) << "the locks outlived the port";
        EXPECT_EQ(link.InputDescriptor(), -1);
        EXPECT_FALSE(link.PumpInput());
    }

    TSink Sink;
    TVexSockTTY* Sock = nullptr; // owned by the link
};
} // namespace

// The device fails while the relay reads a block from it: the bytes before the failure reach the sink, the
// link breaks with the reason, and the port and its locks are given up at once.
TEST_F(ServedLinkFault, ReadErrorMidBlockBreaksTheLink) {
    struct TCase {
        int Error;
        const char* Reason;
    };
    const TCase cases[] = {{EIO, "device hung up or went away"}, {ENXIO, "device No such device or address"}};
    const TVexBytes block = Block();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Reason);
        TSysFault fault({OnPort({ESys::Read, 1, 0, 10}), OnPort({ESys::Read, 2, c.Error})});
        auto link = Open();
        link->SetSink(&Sink);
        ASSERT_GE(link->InputDescriptor(), 0);
        Pty.Send(block);
        ASSERT_TRUE(Waiting(Sock->Port(), static_cast<int32_t>(block.size())));
        EXPECT_TRUE(link->PumpInput()); // the first 10 bytes
        EXPECT_EQ(Sink.Got, block.substr(0, 10));
        EXPECT_FALSE(link->PumpInput()); // the failure
        EXPECT_EQ(Sink.Got, block.substr(0, 10));
        ExpectBrokenAndReleased(*link, c.Reason);
        link->SetSink(nullptr);
        Sink.Got.clear();
    }
}

// The device takes part of a command and then fails: the writer does not wait, the link breaks and
// lets the device go.
TEST_F(ServedLinkFault, WriteErrorMidBlockBreaksTheLink) {
    const TVexBytes block = Block();
    TSysFault fault({OnPort({ESys::Write, 1, 0, 10}), OnPort({ESys::Write, 2, EIO})});
    auto link = Open();
    link->SetSink(&Sink);
    const auto start = steady_clock::now();
    try {
        link->Write(block);
    } catch (const EVexLink& e) {
        EXPECT_EQ(e.Errno, leBroken);
    }
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(fault.Hits(1), 1);
    EXPECT_EQ(Pty.Receive(block.size(), 300), block.substr(0, 10));
    ExpectBrokenAndReleased(*link, "device hung up or went away");
    link->SetSink(nullptr);
}

// Without a sink the link's own reader meets the failure: a reader waiting for bytes leaves at once.
TEST_F(ServedLinkFault, ReaderThreadMeetingAnErrorBreaksTheLink) {
    TSysFault fault({OnPort({ESys::Read, 1, EIO})});
    auto link = Open();
    TVexBytes s;
    const auto start = steady_clock::now();
    EXPECT_THROW(
        {
            try {
                link->Read(s, 1, 5000);
            } catch (const EVexLink& e) {
                EXPECT_EQ(e.Errno, leBroken);
                throw;
            }
        },
        EVexLink);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(WaitUntil([&] { return DirEntries(LockDir).empty(); }));
    EXPECT_EQ(link->BrokenReason(), "device hung up or went away");
}

// The reader meets the failure while another thread waits to write to a device that stopped reading
// (the link thread sending at open): the writer lets go at once rather than after its stall time, and
// the port is given up before the link reports, while that writer may still be inside it.
TEST_F(ServedLinkFault, ReaderFailingReleasesAWriterStalledOnTheDevice) {
    TSysFault fault({OnPort({ESys::Read, 0, EIO})});
    auto link = Open();
    TVexBytes s;
    link->Receive(s, 1, 1); // starts the reader
    ASSERT_NE(Sock->Reader(), nullptr);
    std::atomic<pid_t> tid{0};
    std::atomic<int> code{-1};
    std::thread writer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        try {
            Sock->Write(TVexBytes(1 << 16, 'x'));
            code = leOK;
        } catch (const EVexLink& e) {
            code = e.Errno;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return tid != 0 && VexThreadInPoll(tid); }));
    fault.Arm(0);
    Pty.Send("a"); // the reader wakes to it and meets the error
    const bool ended = WaitUntil([&] { return code != -1; }, 5000);
    if (!ended) Pty.Master.Reset();
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(code == leBroken || code == leAbort) << VexErrnoName(static_cast<EVexLinkErrno>(code.load()));
    EXPECT_EQ(fault.Hits(0), 1);
    // The writer may be out before the reader has told the link; once it has, the port is given up.
    EXPECT_TRUE(WaitUntil([&] { return link->Broken(); }));
    ExpectBrokenAndReleased(*link, "device hung up or went away");
}

namespace {
// A receiving socket on loopback and a sending one aimed at it, made while the fault is in place so that
// it knows their descriptors.
struct TUdpPair {
    TUdpPair() {
        EXPECT_EQ(Receiver.Bind("127.0.0.1", ""), NoError);
        EXPECT_EQ(Sender.SetDestination("127.0.0.1", std::to_string(Receiver.LocalPort())), NoError);
    }
    // What arrives within a bound, each datagram as one string.
    std::vector<std::string> Arrived(size_t count) {
        std::vector<std::string> got;
        char buffer[256];
        while (got.size() < count) {
            const TVexResult<int32_t> n = Receiver.ReceiveInto(buffer, sizeof buffer, Wake, 1000);
            if (!n.Ok()) break;
            got.emplace_back(buffer, static_cast<size_t>(n.Value()));
        }
        return got;
    }
    std::error_code SendFive() {
        std::vector<TVexUdpSocket::TDatagram> batch;
        for (const std::string& text : Five)
            batch.push_back({text.data(), 1, text.data() + 1, text.size() - 1});
        return Sender.SendBatch(batch.data(), batch.size());
    }

    // A block's replies: heads and data of one size, the last datagram shorter, each with its own head.
    std::error_code SendBlock() {
        std::vector<TVexUdpSocket::TDatagram> batch;
        for (const std::string& text : Block)
            batch.push_back({text.data(), 2, text.data() + 2, text.size() - 2});
        return Sender.SendBatch(batch.data(), batch.size());
    }
    static std::vector<std::string> MakeBlock() {
        std::vector<std::string> block;
        for (int i = 0; i < 40; ++i)
            block.push_back(std::string{'h', static_cast<char>('A' + i)} +
                            std::string(i == 39 ? 3 : 9, 'a' + i % 26));
        return block;
    }

    const std::vector<std::string> Five{"one", "two", "three", "four", "five"};
    const std::vector<std::string> Block = MakeBlock();
    TVexWake Wake;
    TVexUdpSocket Receiver;
    TVexUdpSocket Sender;
};
} // namespace

// Interrupted sends go out, and a batch the system takes in parts goes out whole and in order.
TEST(UdpFault, InterruptedAndPartialSendsDeliverEverything) {
    const TSysRule cases[] = {
        {ESys::SendMsg, 1, EINTR, 0, 2, "socket"}, {ESys::SendMmsg, 1, EINTR, 0, 2, "socket"},
        {ESys::SendMmsg, 1, 0, 2, -1, "socket"},   {ESys::SendMmsg, 1, 0, 4, 1, "socket"},
        {ESys::RecvMsg, 1, EINTR, 0, 1, "socket"},
    };
    for (const TSysRule& rule : cases) {
        SCOPED_TRACE(RuleText(rule));
        TSysFault fault({rule});
        TUdpPair pair;
        if (rule.Call == ESys::SendMsg || rule.Call == ESys::RecvMsg) {
            EXPECT_EQ(pair.Sender.SendString("single"), NoError);
            EXPECT_EQ(pair.Arrived(1), std::vector<std::string>{"single"});
        } else {
            EXPECT_EQ(pair.SendFive(), NoError);
            EXPECT_EQ(pair.Arrived(5), pair.Five);
        }
        EXPECT_GT(fault.Hits(0), 0) << "the fault never happened";
    }
}

// A block of equal datagrams leaves in one call that the system cuts up, arriving as separate datagrams
// in order; where that call is interrupted or refused the datagrams still go, through the batch call.
TEST(UdpFault, BlockOfEqualDatagramsArrivesAsSentWhateverTheSingleCallDoes) {
    const TSysRule cases[] = {
        // The batch call failing every time shows that the block did not need it.
        {ESys::SendMmsg, 1, EPERM, 0, -1, "socket"},
        {ESys::SendMsg, 1, EINTR, 0, 1, "socket"},
        {ESys::SendMsg, 1, EIO, 0, -1, "socket"},
        {ESys::SendMsg, 1, EINVAL, 0, -1, "socket"},
    };
    for (const TSysRule& rule : cases) {
        SCOPED_TRACE(RuleText(rule));
        TSysFault fault({rule});
        TUdpPair pair;
        EXPECT_EQ(pair.SendBlock(), NoError);
        EXPECT_EQ(pair.Arrived(pair.Block.size()), pair.Block);
        if (rule.Call == ESys::SendMmsg)
            EXPECT_EQ(fault.Hits(0), 0) << "the block went through the batch call";
        else
            EXPECT_GT(fault.Hits(0), 0) << "the fault never happened";
    }
}

// A send the system refuses is reported, and the next one goes out as if nothing had happened.
TEST(UdpFault, RefusedSendIsReportedAndTheNextGoesOut) {
    const TSysRule cases[] = {
        {ESys::SendMsg, 1, ENOBUFS, 0, 1, "socket"},
        {ESys::SendMsg, 1, EIO, 0, 1, "socket"},
        {ESys::SendMmsg, 1, ENOBUFS, 0, 1, "socket"},
        {ESys::SendMmsg, 1, EPERM, 0, 1, "socket"},
    };
    for (const TSysRule& rule : cases) {
        SCOPED_TRACE(RuleText(rule));
        TSysFault fault({rule});
        TUdpPair pair;
        const bool batch = rule.Call == ESys::SendMmsg;
        EXPECT_EQ(batch ? pair.SendFive() : pair.Sender.SendString("lost"), VexSystemError(rule.Error));
        EXPECT_EQ(batch ? pair.SendFive() : pair.Sender.SendString("kept"), NoError);
        EXPECT_EQ(pair.Arrived(batch ? 5 : 1), batch ? pair.Five : std::vector<std::string>{"kept"});
        EXPECT_EQ(fault.Hits(0), 1);
    }
}
