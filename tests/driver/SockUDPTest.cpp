// The UDP and multicast transports against small servers of the test's own: loopback for the unicast
// link, private network namespaces for name resolution and multicast.
#include <gtest/gtest.h>

#include "tests/VexTestWait.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FakeSock.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "driver/VexSockUDP.h"
#include "tests/VexNoError.h"
#include "tests/driver/InputWait.h"
#include "virtual/VexVirtual.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using fake::TConsoleCapture;

std::string Hex4(uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

// A byte string from a literal that may hold NUL bytes.
template <size_t N> TVexBytes Bytes(const char (&text)[N]) {
    return TVexBytes(text, N - 1);
}

TVexBytes Reply(uint8_t id0, uint8_t id1, uint8_t sequence, const std::string& data) {
    return TVexBytes{static_cast<char>(id0), static_cast<char>(id1), 0, static_cast<char>(sequence)} + data;
}

size_t Count(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// A server of the test's own on loopback: it learns the link's address from the request it receives and
// answers with whatever datagrams the test crafts.
struct TFakeServer {
    explicit TFakeServer(const std::string& address = "127.0.0.1") {
        EXPECT_EQ(Socket.Bind(address, ""), NoError);
    }
    uint16_t Port() const { return Socket.LocalPort(); }
    // The next request, or none within timeoutMs.
    std::optional<TVexBytes> Request(int timeoutMs = 2000) {
        const auto end = Clock::now() + Ms(timeoutMs);
        while (Clock::now() < end) {
            TVexReceived about;
            TVexBytes d = Socket.RecvPacket(20, &about).Value();
            if (!d.empty()) {
                Client = about.From;
                return d;
            }
        }
        return std::nullopt;
    }
    // To the sender of the last request.
    void Send(const TVexBytes& datagram) { Socket.SendTo({Client, {}}, datagram.data(), datagram.size()); }

    TVexUdpSocket Socket;
    TVexEndpoint Client;
};

// A link whose UDP transport the test drives itself; the link thread stays idle.
struct TUdpLink {
    explicit TUdpLink(const std::string& text)
        : Spec(text), Link(std::make_unique<TVexLink>(Spec, [this](TVexSockContext& context) {
              auto sock = std::make_unique<TVexSockUDP>(context);
              Sock = sock.get();
              return sock;
          })) {}

    TVexLinkSpec Spec;
    TVexSockUDP* Sock = nullptr;
    std::unique_ptr<TVexLink> Link;
};

std::string Read(TVexSockUDP& sock, int32_t count, int32_t timeoutMs = 2000) {
    TVexBytes s;
    sock.Read(s, count, timeoutMs);
    return s;
}

EVexLinkErrno ReadFails(TVexSockUDP& sock, int32_t count, int32_t timeoutMs) {
    try {
        Read(sock, count, timeoutMs);
    } catch (const EVexLink& e) {
        return e.Errno;
    }
    return leOK;
}

// A link on its own transport to a fake server, opened and with its reader running; the server knows
// where the link is.
struct TServedLink {
    // The server on address, IPv4 or IPv6 (written in brackets in the link's specification).
    explicit TServedLink(const std::string& replyId = "", const std::string& address = "127.0.0.1")
        : Server(address), Udp("UDP:" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                               ":" + Hex4(Server.Port()) + (replyId.empty() ? "" : ":" + replyId)) {
        EXPECT_TRUE(Udp.Sock->Open());
        Udp.Sock->Available();
        Udp.Sock->Write("?");
        EXPECT_TRUE(Server.Request());
    }
    TVexSockUDP& Sock() { return *Udp.Sock; }

    TConsoleCapture Console; // outlives the link, whose reader may write lines while it stops
    TFakeServer Server;
    TUdpLink Udp;
};

TEST(SockUDP, SplitsWritesIntoTaggedDatagrams) {
    TFakeServer server;
    TUdpLink udp("UDP:127.0.0.1:" + Hex4(server.Port()));
    TVexSockUDP& sock = *udp.Sock;
    ASSERT_TRUE(sock.Open());

    std::string command;
    for (int i = 0; i < 150; ++i)
        command += static_cast<char>('0' + i % 10);
    sock.Write(command);
    const size_t sizes[] = {65, 65, 23};
    std::string payload;
    for (int i = 0; i < 3; ++i) {
        const auto d = server.Request();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size(), sizes[i]);
        EXPECT_EQ(static_cast<uint8_t>((*d)[0]), i);
        payload += d->substr(1);
    }
    EXPECT_EQ(payload, command);

    sock.Write("");
    EXPECT_EQ(sock.NextTag(), 3);

    // The tag goes on across a reopen, and after 255 comes 0.
    sock.Close();
    ASSERT_TRUE(sock.Open());
    for (int tag = 3; tag < 256; ++tag) {
        sock.Write("x");
        const auto d = server.Request();
        ASSERT_TRUE(d) << tag;
        ASSERT_EQ(*d, std::string(1, static_cast<char>(tag)) + "x");
    }
    EXPECT_EQ(sock.NextTag(), 0);
    sock.Write("!");
    EXPECT_EQ(server.Request(), std::optional<TVexBytes>(std::string("\0!", 2)));
}

TEST(SockUDP, RepliesAreFiltered) {
    struct TDatagram {
        TVexBytes Bytes;
        bool Stranger = false;
    };
    struct TCase {
        const char* Name;
        const char* ReplyId;
        std::vector<TDatagram> Datagrams;
        std::string Data;
        std::vector<std::string> Trace;
    };
    const TCase cases[] = {
        {"without a reply identifier any bytes pass; the first number is never a repeat",
         "",
         {{Reply(0, 0, 0xFF, "A")}, {Reply(0xFF, 0xEE, 0, "B")}, {Reply(0x12, 0x34, 1, "C")}},
         "ABC",
         {}},
        {"identifier bytes, repeats and late numbers",
         "0102",
         {{Reply(0, 0, 1, "x")},
          {Reply(1, 2, 7, "B")},
          {Reply(1, 2, 7, "C")},
          {Reply(1, 2, 3, "D")},
          {Reply(1, 0, 9, "y")}},
         "BD",
         {Bytes("Mismatch: Cmd \0/\x01 Data \0/\x02"), "Duplicate: 7",
          Bytes("Mismatch: Cmd \x01/\x01 Data \0/\x02")}},
        {"datagrams under five bytes are silence and leave the sequence alone",
         "",
         {{""},
          {"\x01"},
          {"\x01\x02"},
          {std::string("\0\0\0", 3)},
          {Reply(0, 0, 5, "")},
          {Reply(0, 0, 5, "E")}},
         "E",
         {}},
        {"datagrams from strangers are dropped untraced and leave the sequence alone",
         "0102",
         {{Reply(1, 2, 1, "S"), true},
          {Reply(1, 2, 2, "T")},
          {Reply(0, 0, 3, "S"), true},
          {Reply(1, 2, 3, "U")}},
         "TU",
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TServedLink served(c.ReplyId);
        served.Udp.Link->TraceMask = tmError;
        TVexUdpSocket stranger;
        ASSERT_EQ(stranger.Bind("127.0.0.1", ""), NoError);
        ASSERT_EQ(stranger.SetDestination("127.0.0.1", std::to_string(served.Sock().LocalPort())), NoError);
        for (const TDatagram& d : c.Datagrams)
            if (d.Stranger)
                stranger.SendString(d.Bytes);
            else
                served.Server.Send(d.Bytes);
        // A last reply that passes every check: once it is read, everything before it has been seen.
        const TVexBytes id = *c.ReplyId ? TVexBytes("\x01\x02") : TVexBytes(2, '\0');
        served.Server.Send(Reply(id[0], id[1], 200, "$"));
        EXPECT_EQ(Read(served.Sock(), static_cast<int32_t>(c.Data.size() + 1)), c.Data + "$");
        EXPECT_EQ(served.Sock().Available(), 0);
        std::vector<std::string> trace;
        for (const std::string& line : served.Console.Lines())
            if (line.rfind("Mismatch", 0) == 0 || line.rfind("Duplicate", 0) == 0) trace.push_back(line);
        EXPECT_EQ(trace, c.Trace);
    }
}

TEST(SockUDP, WithoutTraceFlagFilteringIsSilent) {
    TServedLink served("0102");
    served.Udp.Link->TraceMask = 0xFFFF & ~tmError;
    served.Server.Send(Reply(0, 0, 1, "x"));
    served.Server.Send(Reply(1, 2, 2, "A"));
    served.Server.Send(Reply(1, 2, 2, "B"));
    served.Server.Send(Reply(1, 2, 3, "C"));
    EXPECT_EQ(Read(served.Sock(), 2), "AC");
    for (const std::string& line : served.Console.Lines())
        EXPECT_TRUE(line.rfind("Mismatch", 0) != 0 && line.rfind("Duplicate", 0) != 0) << line;
}

// A peer that keeps sending datagrams the reader drops must not hold off a waiting read's time-out.
TEST(SockUDP, FloodOfDroppedDatagramsStillTimesOut) {
    enum TKind { fkShort, fkDuplicate, fkStranger };
    const std::pair<TKind, const char*> kinds[] = {
        {fkShort, "header-only replies"}, {fkDuplicate, "repeats"}, {fkStranger, "strangers"}};
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(name);
        TServedLink served;
        served.Server.Send(Reply(0, 0, 1, "A"));
        ASSERT_EQ(Read(served.Sock(), 1), "A");
        TVexUdpSocket stranger;
        ASSERT_EQ(stranger.Bind("127.0.0.1", ""), NoError);
        ASSERT_EQ(stranger.SetDestination("127.0.0.1", std::to_string(served.Sock().LocalPort())), NoError);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            const auto end = Clock::now() + Ms(6000);
            const TVexBytes d =
                kind == fkShort ? Reply(0, 0, 2, "") : Reply(0, 0, kind == fkDuplicate ? 1 : 9, "Z");
            while (!stop && Clock::now() < end)
                if (kind == fkStranger)
                    stranger.SendString(d);
                else
                    served.Server.Send(d);
        });
        const auto start = Clock::now();
        EXPECT_EQ(ReadFails(served.Sock(), 1, 100), leTimeOut);
        EXPECT_LT(Clock::now() - start, Ms(4000));
        stop = true;
        flood.join();
    }
}

TEST(SockUDP, FloodOfRepliesStaysWithinTheQueue) {
    TServedLink served;
    const int32_t capacity = served.Udp.Link->MaxRead;
    const std::string block(64, 'd');
    // Twice what the queue holds, and nobody reading.
    // Paced a little, so that the system's buffer does not drop most of them before the reader sees them.
    for (int i = 0; i < 2 * capacity / 64; ++i) {
        served.Server.Send(Reply(0, 0, static_cast<uint8_t>(i), block));
        if (i % 32 == 31) VexSleep(1);
    }
    const auto end = Clock::now() + Ms(3000);
    int32_t waiting = 0;
    while (Clock::now() < end && (waiting = served.Sock().Available()) < capacity - 64)
        VexSleep(10);
    EXPECT_GT(waiting, 0);
    EXPECT_LT(waiting, capacity);
    // Emptied, it takes replies again.
    for (int round = 0; round < 100 && (waiting = served.Sock().Available()) > 0; ++round) {
        Read(served.Sock(), waiting);
        VexSleep(20);
    }
    ASSERT_EQ(served.Sock().Available(), 0);
    // Two numbers, so that one of them is no repeat of whatever came last.
    served.Server.Send(Reply(0, 0, 10, "x"));
    served.Server.Send(Reply(0, 0, 11, "x"));
    EXPECT_EQ(Read(served.Sock(), 1), "x");
}

// Replies longer than the 64 bytes the server sends may come from another peer: one that arrives when the
// queue is short of room for it waits for the room instead of being lost.
TEST(SockUDP, LongReplyWaitsForRoomInAFullQueue) {
    TServedLink served;
    const int32_t capacity = served.Udp.Link->MaxRead;
    constexpr int32_t Block = 1000;
    const int blocks = capacity / Block + 1; // the last one no longer fits
    std::string expected;
    for (int i = 0; i < blocks; ++i) {
        const std::string block(Block, static_cast<char>('a' + i % 26));
        expected += block;
        served.Server.Send(Reply(0, 0, static_cast<uint8_t>(i), block));
        // One at a time, so that the system's buffer never has to hold many.
        const int32_t queued = std::min((i + 1) * Block, capacity - 1);
        const auto end = Clock::now() + Ms(2000);
        while (Clock::now() < end && served.Sock().Available() < queued - Block + 1)
            VexSleep(1);
    }
    VexSleep(50);
    const int32_t waiting = served.Sock().Available();
    EXPECT_EQ(waiting, (blocks - 1) * Block);
    std::string got = Read(served.Sock(), waiting);
    TVexBytes last;
    EXPECT_NO_THROW(served.Sock().Read(last, Block, 2000));
    got += last;
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
}

// Collects what a serving link hands on, for a test that plays the server's loop itself.
class TCollectingSink : public IVexLinkSink {
public:
    void Output(const char* data, size_t size) override {
        std::lock_guard guard(FLock);
        FData.append(data, size);
    }
    std::string Data() {
        std::lock_guard guard(FLock);
        return FData;
    }

private:
    std::mutex FLock;
    std::string FData;
};

// Plays the server's loop over a serving link for at most timeoutMs: polls its input descriptor (when the
// transport leaves reading to the caller) and pumps it, until done() holds.
bool ServeUntil(TVexLink& link, const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = Clock::now() + Ms(timeoutMs);
    while (!done()) {
        if (Clock::now() >= end) return false;
        const int fd = link.InputDescriptor();
        if (fd < 0) {
            VexSleep(1);
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10) > 0 && !link.PumpInput()) return done();
    }
    return true;
}

// A remote that sends more than the receive queue holds before the link serves: setting the sink must not
// wait for the reader, which waits for room, and every byte reaches the sink in order.
TEST(SockUDP, SinkTakesAFullQueueAndWhatWaitsBehindIt) {
    TServedLink served;
    TVexLink& link = *served.Udp.Link;
    const int32_t capacity = link.MaxRead;
    constexpr int32_t Block = 1000;
    const int full = capacity / Block;  // blocks that fit
    const int blocks = full + 20;       // and more behind them, in the reader and the system's buffer
    std::string expected;
    for (int i = 0; i < blocks; ++i) {
        const std::string block(Block, static_cast<char>('a' + i % 26));
        expected += block;
        served.Server.Send(Reply(0, 0, static_cast<uint8_t>(i), block));
        // One at a time while the queue fills, so that the system's buffer never has to hold many.
        const int32_t queued = std::min(i + 1, full) * Block;
        ASSERT_TRUE(VexWaitUntil([&] { return served.Sock().Available() >= queued; }, Ms(2000))) << i;
    }
    VexSleep(50); // the reader has the next reply by now, and waits for room
    ASSERT_EQ(served.Sock().Available(), full * Block);

    TCollectingSink sink;
    std::atomic<bool> set{false};
    std::thread setter([&] {
        link.SetSink(&sink);
        set = true;
    });
    const bool returned = VexWaitUntil([&] { return set.load(); }, Ms(3000));
    EXPECT_TRUE(returned) << "SetSink waits for the reader, which waits for room in the queue";
    if (!returned) served.Sock().Close(); // stops the reader, which lets SetSink go
    setter.join();
    EXPECT_TRUE(ServeUntil(link, [&] { return sink.Data().size() >= expected.size(); }));
    const std::string got = sink.Data();
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    link.SetSink(nullptr);
}

// While a sink takes the output, the serving loop receives: no reader thread runs, the replies come
// through PumpInput in order, and a server that went away breaks the link there. The same over IPv6.
TEST(SockUDP, ServingLoopReadsAndSeesARefusal) {
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        TServedLink served("", address);
        TVexLink& link = *served.Udp.Link;
        EXPECT_EQ(served.Sock().Destination(), TVexEndpoint(*TVexAddress::Parse(address), served.Server.Port()).Text());
        served.Server.Send(Reply(0, 0, 1, "early"));
        ASSERT_TRUE(VexWaitUntil([&] { return served.Sock().Available() == 5; }, Ms(2000)));
        TCollectingSink sink;
        link.SetSink(&sink);
        EXPECT_EQ(served.Sock().Reader(), nullptr) << "a reader thread while serving";
        EXPECT_GE(link.InputDescriptor(), 0);
        EXPECT_EQ(served.Sock().Available(), 0);
        for (int i = 2; i < 200; ++i)
            served.Server.Send(Reply(0, 0, static_cast<uint8_t>(i), std::to_string(i) + ","));
        std::string expected = "early";
        for (int i = 2; i < 200; ++i)
            expected += std::to_string(i) + ",";
        EXPECT_TRUE(ServeUntil(link, [&] { return sink.Data().size() >= expected.size(); }));
        EXPECT_EQ(sink.Data(), expected);
        EXPECT_EQ(served.Sock().Reader(), nullptr);

        const uint16_t port = served.Server.Port();
        served.Server.Socket.Close();
        served.Sock().Write("?");
        EXPECT_TRUE(ServeUntil(link, [&] { return link.Broken(); }));
        EXPECT_EQ(link.BrokenReason(),
                  "no server answers at " + address + " port " + std::to_string(port) + " (port unreachable)");
        EXPECT_TRUE(link.Refused());
        EXPECT_EQ(link.InputDescriptor(), -1);
        link.SetSink(nullptr);
    }
}

// Replies the system dropped at the link's full socket buffer are counted, said once for the burst
// with the trace flag for errors, and handed to the sink.
TEST(SockUDP, RepliesDroppedAtAFullBufferAreCountedOnce) {
    struct TLosingSink : TCollectingSink {
        void Lost(uint64_t datagrams) override { Dropped += datagrams; }
        std::atomic<uint64_t> Dropped{0};
    };
    TServedLink served;
    TVexLink& link = *served.Udp.Link;
    link.TraceMask = tmError;
    TLosingSink sink;
    link.SetSink(&sink);
    // Far more than even the 4 MiB buffer holds, and nobody takes them meanwhile.
    constexpr int Sent = 40000;
    for (int i = 0; i < Sent; ++i)
        served.Server.Send(Reply(0, 0, static_cast<uint8_t>(i), "d"));
    // The system tells the count with the next datagram it queues, once the buffer has room again.
    EXPECT_TRUE(ServeUntil(link, [&] { return sink.Data().size() >= 1000; }, 10000));
    size_t taken = 0;
    for (int round = 0; round < 100 && sink.Data().size() != taken; ++round) {
        taken = sink.Data().size();
        ServeUntil(link, [] { return false; }, 50);
    }
    served.Server.Send(Reply(1, 1, 1, "$"));
    EXPECT_TRUE(ServeUntil(link, [&] {
        const std::string data = sink.Data();
        return !data.empty() && data.back() == '$';
    }, 10000));
    const uint64_t received = sink.Data().size(); // one byte a reply
    EXPECT_GT(sink.Dropped.load(), 0u);
    EXPECT_EQ(sink.Dropped.load() + received, static_cast<uint64_t>(Sent + 1));
    std::vector<std::string> said;
    for (const std::string& line : served.Console.Lines())
        if (line.rfind("Overflow: ", 0) == 0) said.push_back(line);
    EXPECT_EQ(said, std::vector<std::string>{"Overflow: " + std::to_string(sink.Dropped.load()) +
                                             " replies lost at a full socket buffer"});
    link.SetSink(nullptr);
}

TEST(SockUDP, CloseStopsTheReaderAndClosesTheSocketOnce) {
    // ThreadSanitizer starts a thread of its own at the first thread the process makes; let that happen
    // before counting.
    pid_t warmUp = 0;
    std::thread([&] { warmUp = ::gettid(); }).join();
    // A joined thread leaves /proc a moment after its join returns: counting before then counts it too.
    EXPECT_TRUE(
        VexWaitUntil([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(warmUp)); },
                     std::chrono::milliseconds(2000)));
    const size_t threadsBefore = Count("/proc/self/task");
    const size_t descriptorsBefore = Count("/proc/self/fd");
    {
        TServedLink served;
        EXPECT_EQ(Count("/proc/self/task"), threadsBefore + 2); // link thread and reader
        served.Server.Send(Reply(0, 0, 5, "A"));
        EXPECT_EQ(Read(served.Sock(), 1), "A");

        served.Sock().Close();
        EXPECT_TRUE(VexWaitUntil([&] { return Count("/proc/self/task") == threadsBefore + 1; },
                                 std::chrono::milliseconds(2000)));
        // The fake server and the test's own are the only sockets left.
        EXPECT_EQ(Count("/proc/self/fd"), descriptorsBefore + 1);
        // A descriptor opened now takes the number the socket had; nothing may close it for the transport.
        const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        served.Sock().Close();

        // Reopened: a new socket and reader, and the reader starts its sequence afresh.
        ASSERT_TRUE(served.Sock().Open());
        served.Sock().Write("?");
        ASSERT_TRUE(served.Server.Request());
        served.Server.Send(Reply(0, 0, 5, "B"));
        EXPECT_EQ(Read(served.Sock(), 1), "B");
        served.Sock().Close();
        EXPECT_NE(::fcntl(file, F_GETFD), -1);
        ::close(file);
    }
    EXPECT_TRUE(VexWaitUntil([&] { return Count("/proc/self/task") == threadsBefore; },
                             std::chrono::milliseconds(2000)));
    EXPECT_EQ(Count("/proc/self/fd"), descriptorsBefore);
}

TEST(SockUDP, AvailableStartsTheReaderOnceOpen) {
    TFakeServer server;
    TUdpLink udp("UDP:127.0.0.1:" + Hex4(server.Port()) + ":-");
    EXPECT_EQ(udp.Sock->Available(), 0); // closed: no reader
    ASSERT_TRUE(udp.Sock->Open());
    udp.Sock->Write("?");
    ASSERT_TRUE(server.Request());
    server.Send(Reply(0, 0, 0, "abc"));
    const auto end = Clock::now() + Ms(3000);
    while (Clock::now() < end && udp.Sock->Available() < 3)
        VexSleep(5);
    EXPECT_EQ(udp.Sock->Available(), 3);
}

// Like Available, the wait starts the reader of an open socket, which then wakes it with the first reply.
TEST(SockUDP, WaitAvailableEndsAtTheFirstReply) {
    TFakeServer server;
    TUdpLink udp("UDP:127.0.0.1:" + Hex4(server.Port()) + ":-");
    ASSERT_TRUE(udp.Sock->Open());
    udp.Sock->Write("?");
    ASSERT_TRUE(server.Request());
    const vextest::TInputWait wait = [&](uint32_t ms) { return udp.Sock->WaitAvailable(ms); };
    vextest::ExpectWokenByArrival(wait, [&] { server.Send(Reply(0, 0, 0, "abc")); });
    EXPECT_EQ(Read(*udp.Sock, 3), "abc");
    vextest::ExpectQuietWaitRunsOut(wait);
}

// The system would hand a datagram to 0.0.0.0 to this machine's own servers.
TEST(SockUDP, UnspecifiedDestinationGetsNothing) {
    TFakeServer server;
    TUdpLink udp("UDP:0.0.0.0:" + Hex4(server.Port()));
    ASSERT_TRUE(udp.Sock->Open());
    udp.Sock->Write("?");
    EXPECT_FALSE(server.Request(300));
    EXPECT_EQ(udp.Sock->NextTag(), 1);
}

TEST(SockUDP, ServerMatchesItsAddressAndPort) {
    struct TCase {
        const char* Own;
        const char* From;
        bool Is;
    };
    const TCase cases[] = {
        {"192.0.2.1:16385", "192.0.2.1:16385", true},   {"192.0.2.1:16385", "192.0.2.2:16385", false},
        {"192.0.2.1:16385", "192.0.2.1:16386", false},  {"127.0.0.5:4000", "127.0.0.1:4000", true},
        {"127.0.0.5:4000", "127.0.0.1:4001", false},    {"127.0.0.1:4000", "10.0.0.1:4000", false},
        {"[::1]:4000", "[::1]:4000", true},             {"[::1]:4000", "127.0.0.1:4000", false},
        {"[2001:db8::2]:4000", "[2001:db8::3]:4000", false},
        {"192.0.2.1:16385", "[::ffff:192.0.2.1]:16385", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Own) + " " + c.From);
        const auto own = TVexEndpoint::Parse(c.Own);
        const auto from = TVexEndpoint::Parse(c.From);
        ASSERT_TRUE(own && from);
        TVexUdpServer server;
        EXPECT_FALSE(server.Is(*own)); // unknown: nobody
        server.Set(*own);
        EXPECT_EQ(server.Is(*from), c.Is);
    }
}

// --- Private network namespaces -------------------------------------------------------------------------

// Brings the namespace's loopback interface up with multicast on and routes the multicast range over it.
std::optional<std::string> LoopbackWithMulticast() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket in the namespace: ") + std::strerror(errno);
    std::optional<std::string> failure;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    if (!failure && ::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, "224.0.0.0", &dst->sin_addr);
    ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (!failure && ::ioctl(fd, SIOCADDRT, &route) != 0)
        failure = std::string("SIOCADDRT: ") + std::strerror(errno);
    ::close(fd);
    return failure;
}

// Runs body on a thread of its own inside a new network namespace (namespaces belong to the thread, and
// threads and sockets made there stay in it). Only a loopback interface exists there, so nothing sent
// can leave the machine. Gives the reason when the namespace cannot be made.
std::optional<std::string> RunInNamespace(bool multicast, const std::function<void()>& body) {
    std::optional<std::string> skip;
    std::thread runner([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = std::string("no private network namespace (unshare: ") + std::strerror(errno) +
                   "); needs root or CAP_SYS_ADMIN";
            return;
        }
        if (multicast) skip = LoopbackWithMulticast();
        if (!skip) body();
    });
    runner.join();
    return skip;
}

// Host names must be looked up only in /etc/hosts and DNS: a resolver daemon behind a local socket would
// still reach the network from inside the namespace.
std::optional<std::string> ResolverStaysInside() {
    std::ifstream config("/etc/nsswitch.conf");
    std::string line;
    while (std::getline(config, line)) {
        if (line.rfind("hosts:", 0) != 0) continue;
        std::istringstream sources(line.substr(6));
        std::string source;
        while (sources >> source)
            if (source != "files" && source != "dns" && source != "myhostname")
                return "host lookups use \"" + source + "\", which could leave the network namespace";
    }
    return std::nullopt;
}

TEST(SockUDP, HostNamesAreLookedUpBeforeOpen) {
    // The demo servers' addresses are not on this machine: opening only sets the destination, and nothing
    // is written to them. Inside a namespace of its own, not even a stray name lookup could leave.
    struct TCase {
        std::string Text;
        std::string Destination;
        std::string HostName;
    };
    const TCase cases[] = {
        {"UDP:localhost:4002", "127.0.0.1:16386", "localhost"},
        {"UDP:TALAVER", std::string(VexDemoServers[bdTalaver].Address) + ":16385",
         VexDemoServers[bdTalaver].HostName},
        {"UDP:ORDAL:4002", std::string(VexDemoServers[bdServer].Address) + ":16386",
         VexDemoServers[bdServer].HostName},
        {"UDP:127.0.0.1", "127.0.0.1:16385", ""},
    };
    const auto openAll = [&cases] {
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Text);
            TUdpLink udp(c.Text);
            const std::string written = udp.Link->Spec->Address;
            udp.Sock->Prepare({});
            ASSERT_TRUE(udp.Sock->Open());
            EXPECT_EQ(udp.Sock->Destination(), c.Destination);
            EXPECT_EQ(udp.Sock->Destination(),
                      udp.Sock->Address() + c.Destination.substr(c.Destination.find(':')));
            EXPECT_EQ(udp.Link->Spec->HostName, c.HostName);
            // The transport keeps what it resolved; the link's specification stays as it was written.
            EXPECT_EQ(udp.Link->Spec->Address, written);
            EXPECT_TRUE(udp.Sock->Server().Known());
            udp.Sock->Close();
        }
    };
    if (RunInNamespace(false, openAll)) openAll();

    // And a named host is talked to like an addressed one.
    TFakeServer server;
    TUdpLink named("UDP:localhost:" + Hex4(server.Port()));
    named.Sock->Prepare({});
    ASSERT_TRUE(named.Sock->Open());
    named.Sock->Available();
    named.Sock->Write("?");
    ASSERT_TRUE(server.Request());
    server.Send(Reply(0, 0, 0, "ok"));
    EXPECT_EQ(Read(*named.Sock, 2), "ok");
}

TEST(SockUDP, UnresolvableHostOpensButDoesNotIdentify) {
    if (auto reason = ResolverStaysInside()) GTEST_SKIP() << *reason;
    auto skip = RunInNamespace(false, [] {
        TUdpLink udp("UDP:no-such-host.invalid");
        udp.Sock->Prepare({});
        ASSERT_TRUE(udp.Sock->Open());
        EXPECT_EQ(udp.Sock->Address(), "0.0.0.0");
        EXPECT_EQ(udp.Link->Spec->Address, "") << "the link's specification stays as it was written";
        EXPECT_EQ(udp.Sock->Destination(), "0.0.0.0:16385");
        udp.Sock->Close();
        EXPECT_FALSE(udp.Link->Connect());
        EXPECT_FALSE(udp.Link->Opened);
    });
    if (skip) GTEST_SKIP() << *skip;
}

// A plain descriptor for the responders' own sockets, which need options the socket layer does not offer.
class TFd {
public:
    explicit TFd(int fd = -1) : FFd(fd) {}
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

sockaddr_in Endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A server of the test's own: a simulated instrument behind the datagram protocol. It answers from its
// unicast address, and when given a group port it also listens to the multicast group (as our own
// server never does). A rival, once another responder has answered, keeps sending a marker for a while
// to everyone it has heard from, as a second server would keep answering its client.
class TResponder {
public:
    TResponder(const char* address, uint16_t groupPort, const std::atomic<int>* rivalOf = nullptr)
        : FRival(rivalOf), FMachine(TVexVM::CreateByID("QM309203")) {
        FUnicast = std::make_unique<TFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in own = Endpoint(address, 0);
        EXPECT_EQ(::bind(FUnicast->Get(), reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
        socklen_t size = sizeof own;
        ::getsockname(FUnicast->Get(), reinterpret_cast<sockaddr*>(&own), &size);
        Address = address;
        Port = ntohs(own.sin_port);
        if (groupPort != 0) {
            FGroup = std::make_unique<TFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            ::setsockopt(FGroup->Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any = Endpoint("0.0.0.0", groupPort);
            EXPECT_EQ(::bind(FGroup->Get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
            ip_mreq join{};
            ::inet_pton(AF_INET, VexMulticastGroup, &join.imr_multiaddr);
            ::inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
            EXPECT_EQ(::setsockopt(FGroup->Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0)
                << std::strerror(errno);
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TResponder() {
        FStop = true;
        FThread.join();
    }

    std::string Address;
    uint16_t Port = 0;
    std::atomic<int> GroupRequests{0};
    std::atomic<int> UnicastRequests{0};
    std::atomic<int> Replies{0};
    std::atomic<uint16_t> LastSenderPort{0};

private:
    void Run() {
        const auto end = Clock::now() + Ms(30000);
        while (!FStop && Clock::now() < end) {
            pollfd waiters[2] = {{FUnicast->Get(), POLLIN, 0}, {FGroup ? FGroup->Get() : -1, POLLIN, 0}};
            if (::poll(waiters, 2, 5) > 0)
                for (int i = 0; i < 2; ++i)
                    if (waiters[i].revents & POLLIN) Serve(waiters[i].fd, i == 1);
            if (FRival && FRivalRounds > 0 && FRival->load() > 0 && Clock::now() >= FRivalNext) {
                --FRivalRounds;
                FRivalNext = Clock::now() + Ms(25);
                Send(FRivalPeer, 0, "<rival>");
            }
        }
    }
    void Send(const sockaddr_in& to, uint8_t tag, const TVexBytes& output) {
        for (size_t at = 0; at < output.size(); at += 64) {
            const TVexBytes d = TVexBytes{0, 0, static_cast<char>(tag), static_cast<char>(FSequence++)} +
                                output.substr(at, 64);
            ::sendto(FUnicast->Get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            ++Replies;
        }
    }
    void Serve(int fd, bool group) {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 2) return;
        ++(group ? GroupRequests : UnicastRequests);
        LastSenderPort = ntohs(from.sin_port);
        if (FRival) {
            FRivalPeer = from;
            FRivalRounds = 80; // two seconds' worth
            return;
        }
        TVexBytes input(buffer + 1, static_cast<size_t>(n - 1));
        while (!input.empty()) {
            TVexBytes rest;
            FMachine->Interpret(input, rest);
            if (!rest.empty()) rest.erase(0, 1);
            input.swap(rest);
        }
        TVexBytes output;
        FMachine->TakeOutput(output, 0);
        Send(from, static_cast<uint8_t>(buffer[0]), output);
    }

    const std::atomic<int>* FRival;
    sockaddr_in FRivalPeer{};
    int FRivalRounds = 0;
    Clock::time_point FRivalNext{};
    std::unique_ptr<TVexVM> FMachine;
    std::unique_ptr<TFd> FUnicast;
    std::unique_ptr<TFd> FGroup;
    uint8_t FSequence = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

TEST(SockUDP, LinkIdentifiesARemoteInstrument) {
    TResponder responder("127.0.0.1", 0);
    const auto link = TVexLink::Open(TVexLinkSpec("UDP:127.0.0.1:" + Hex4(responder.Port) + "::QM3"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->DeviceID, "QM309203");
    link->NoEcho = true;
    link->Write("?");
    TVexBytes answer;
    link->Receive(answer, 11, 2000);
    EXPECT_EQ(answer, "?\rQM309203\r");
}

// A remote that refuses is told apart from one that stays silent: the first may be asked again soon,
// the second only as the back-off allows.
TEST(SockUDP, OpenFailureTellsARefusalFromSilence) {
    TVexUdpSocket silent; // takes requests and never answers
    ASSERT_EQ(silent.Bind("127.0.0.1", ""), NoError);
    TVexUdpSocket gone;
    ASSERT_EQ(gone.Bind("127.0.0.1", ""), NoError);
    const uint16_t gonePort = gone.LocalPort();
    gone.Close(); // nothing listens there any more: the system refuses at once
    struct TCase {
        uint16_t Port;
        bool Refused;
        std::string Reason;
    };
    const TCase cases[] = {
        {gonePort, true, "the remote refused: port unreachable"},
        {silent.LocalPort(), false, "the remote did not answer within 2000 ms"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Reason);
        TVexOpenFailure failure;
        EXPECT_FALSE(TVexLink::Open(TVexLinkSpec("UDP:127.0.0.1:" + Hex4(c.Port)), 0, &failure));
        EXPECT_EQ(failure.Refused, c.Refused);
        EXPECT_EQ(failure.Reason, c.Reason);
    }
}

TEST(SockMCAST, KeepsTheFirstServerThatAnswers) {
    auto skip = RunInNamespace(true, [] {
        // A free port for the group, as the system hands it out.
        TVexUdpSocket probe;
        ASSERT_EQ(probe.Bind("0.0.0.0", ""), NoError);
        const uint16_t groupPort = probe.LocalPort();
        probe.Close();

        TResponder first("127.0.0.2", groupPort);
        TResponder rival("127.0.0.3", groupPort, &first.Replies);
        TVexLinkSpec spec("UDP:MULTICAST:" + Hex4(groupPort));
        TVexSockMCAST* sock = nullptr;
        TVexLink link(spec, [&sock](TVexSockContext& context) {
            auto s = std::make_unique<TVexSockMCAST>(context);
            sock = s.get();
            return s;
        });
        ASSERT_TRUE(link.Connect());
        EXPECT_EQ(link.DeviceID, "QM309203");
        EXPECT_EQ(link.Spec->Address, VexMulticastGroup);
        // Both heard the group; the requests came from a port of the system's choosing.
        EXPECT_GT(first.GroupRequests, 0);
        EXPECT_GT(rival.GroupRequests, 0);
        EXPECT_NE(first.LastSenderPort, groupPort);
        EXPECT_EQ(first.LastSenderPort, sock->LocalPort());
        EXPECT_EQ(sock->Destination(), "127.0.0.2:" + std::to_string(first.Port));

        // From now on only the first one is asked, and only its answers arrive.
        const int rivalHeard = rival.GroupRequests + rival.UnicastRequests;
        const int rivalSent = rival.Replies;
        link.NoEcho = true;
        TVexBytes all;
        for (int round = 0; round < 3; ++round) {
            link.Write("?");
            TVexBytes answer;
            link.Receive(answer, 11, 2000);
            all += answer;
        }
        EXPECT_EQ(all, "?\rQM309203\r?\rQM309203\r?\rQM309203\r");
        VexSleep(100); // the rival goes on answering meanwhile
        EXPECT_EQ(link.Available(), 0);
        EXPECT_GT(rival.Replies, rivalSent); // so its answers did reach the link, and were dropped
        EXPECT_EQ(rival.GroupRequests + rival.UnicastRequests, rivalHeard);
        EXPECT_GT(first.UnicastRequests, 0);
        link.Disconnect();
    });
    if (skip) GTEST_SKIP() << *skip;
}

} // namespace
