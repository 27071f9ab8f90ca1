/*
 * Runs real stream and observer endpoints on loopback sockets and checks who may drive the device,
 * who may only watch, and who receives its output. Each test opens a server through the fixture,
 * connects clients, feeds device output in with Output or CopyReplies, and compares what clients
 * read with what the hooks recorded. The hooks append to strings guarded by one lock, so tests
 * poll for a condition with WaitFor instead of assuming that an action has already taken effect. A
 * client has to be seen as connected before the next one is made, because the order of arrival
 * decides who holds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/VexFd.h"
#include "server/VexTcpEndpoint.h"
#include "tests/server/ObserveClient.h"
#include "tests/server/TcpRead.h"

using namespace VexServer;
using vextest::TObserver;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

// The endpoints with hooks that record what reaches the device, on ports of the system's choice.
class Endpoints : public ::testing::Test {
protected:
    void Open(TVexEndpointSettings settings) {
        // An unset port becomes 0, which lets the system pick a free one. Tests then ask
        // Server->TcpPort() for the real number, so parallel runs do not collide.
        if (!settings.TcpPort) settings.TcpPort = 0;
        settings.Verbose = true;
        TVexEndpointHooks hooks;
        hooks.Command = [this](const char* data, size_t size) {
            std::lock_guard guard(Lock);
            Commands.append(data, size);
        };
        // With Refuse set, loopback addresses are turned away, and since the tests connect over
        // loopback that shuts out their clients. The flag is read at each call, so it has to be
        // set before the client connects.
        hooks.Admits = [this](const TVexAddress& address) { return !Refuse || !address.IsLoopback(); };
        hooks.HeldElsewhere = [this] { return UdpHolder.load(); };
        hooks.Said = [this](const std::string& line) {
            std::lock_guard guard(Lock);
            Lines += line + "\n";
        };
        // The previous server goes before the new one is built, so two servers never share
        // Statistics, Hold and the recording strings. Tests that call Open twice depend on this.
        Server.reset();
        Server = std::make_unique<TVexEndpoints>(settings, hooks, Statistics, Hold);
        // Bind reports an error as text, and empty text means success. A failed assertion here
        // returns from Open alone, so Begin is not reached.
        ASSERT_EQ(Server->Bind(), "");
        Server->Begin();
    }
    // Returns a copy made under the lock, because the hook may append while the test compares.
    std::string Device() {
        std::lock_guard guard(Lock);
        return Commands;
    }
    std::string Said() {
        std::lock_guard guard(Lock);
        return Lines;
    }
    // Until done, at most timeoutMs.
    static bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
        // The steady clock keeps the bound right when the system time changes. The condition is
        // tested before the deadline, so one that already holds succeeds without sleeping, even
        // with a timeout of 0.
        const auto end = Clock::now() + Ms(timeoutMs);
        while (!done()) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(Ms(2));
        }
        return true;
    }

    std::mutex Lock;
    std::string Commands, Lines;
    // Atomic because the test writes these while the server's hooks may be reading them.
    std::atomic<bool> Refuse{false}, UdpHolder{false};
    TVexStatistics Statistics;
    TVexStreamHold Hold;
    // Declared last so that it is destroyed first: its hooks use the lock, strings and flags
    // above, which must still exist while the server shuts down.
    std::unique_ptr<TVexEndpoints> Server;
};

// rcvbuf: a receive buffer this small, set before the connection is made so that it holds.
TVexFd Connect(uint16_t port, const char* address = "127.0.0.1", int rcvbuf = 0) {
    const auto endpoint = ::TVexEndpoint::Parse(std::string(address).find(':') != std::string::npos
                                                  ? "[" + std::string(address) + "]:" + std::to_string(port)
                                                  : std::string(address) + ":" + std::to_string(port));
    sockaddr_storage to{};
    const socklen_t size = endpoint->ToSystem(to);
    TVexFd fd(::socket(endpoint->Address().SystemFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A failed connection yields an invalid descriptor and not a test failure, so that callers can
    // check Valid() where a refusal is the expected result.
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), size) != 0) return TVexFd();
    return fd;
}

void Send(const TVexFd& fd, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion reports;
    // otherwise SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What the connection gets within timeoutMs, until at least want bytes came; "" and closed=true when the
// server closed it.
std::string Read(const TVexFd& fd, size_t want, int timeoutMs = 3000, bool* closed = nullptr) {
    return vextest::ReadTcp(fd, [want](const std::string& got) { return got.size() >= want; }, timeoutMs, closed);
}

bool ClosedByServer(const TVexFd& fd, int timeoutMs) {
    bool closed = false;
    // Asks for 1 MiB, more than its callers expect to arrive, so the read ends by the server
    // closing or by the timeout. A connection that stays open therefore costs the full timeoutMs.
    Read(fd, 1 << 20, timeoutMs, &closed);
    return closed;
}

TEST_F(Endpoints, TheFirstConnectionHoldsAndTheOthersOnlyWatch) {
    Open({});
    const TVexFd holder = Connect(Server->TcpPort());
    // Without this wait the second connection could be taken first and become the holder.
    ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
    const TVexFd observer = Connect(Server->TcpPort());
    ASSERT_TRUE(WaitFor([&] { return Server->Connections() == 2; }));
    // The watching connection counts as an observer, the holder does not.
    EXPECT_TRUE(WaitFor([&] { return Statistics.ObserverCount() == 1; }));
    // The observer sends first, so a byte wrongly passed on would show up beside the holder's "?"
    // in Device().
    Send(observer, "R");
    Send(holder, "?");
    ASSERT_TRUE(WaitFor([&] { return Device() == "?"; }));
    // The observer's byte never came; both see the device's answer.
    Server->Output("?\rQM309203\r", 11);
    EXPECT_EQ(Read(holder, 11), "?\rQM309203\r");
    EXPECT_EQ(Read(observer, 11), "?\rQM309203\r");
    EXPECT_EQ(Device(), "?");
    // One byte in total: the holder's "?" counts as input, the observer's "R" does not.
    EXPECT_EQ(Statistics.Value("stream_bytes_in"), 1u);
}

TEST_F(Endpoints, TheHoldEndsWithItsConnectionAndTheNextConnectionTakesIt) {
    Open({});
    {
        const TVexFd first = Connect(Server->TcpPort());
        ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
        const TVexFd watcher = Connect(Server->TcpPort());
        ASSERT_TRUE(WaitFor([&] { return Server->Connections() == 2; }));
    }
    // Leaving the block closed both sockets. Waiting for zero connections makes sure that neither
    // is left to take the hold ahead of the next client.
    ASSERT_TRUE(WaitFor([&] { return Server->Connections() == 0; }));
    EXPECT_FALSE(Server->Held());
    EXPECT_NE(Said().find("let the instrument go (closed by the client)"), std::string::npos) << Said();
    const TVexFd next = Connect(Server->TcpPort());
    ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
    Send(next, "i");
    EXPECT_TRUE(WaitFor([&] { return Device() == "i"; }));
}

TEST_F(Endpoints, WhoMayNotConnectIsClosedAndCounted) {
    struct TCase {
        const char* Name;
        bool Refuse;       // -a leaves the client out
        bool UdpHolder;    // -x: a UDP client holds the instrument
        size_t Observers;  // places for observers
        bool FirstHolds;   // the first connection holds
        bool SecondClosed; // the second connection is closed at once
    };
    const TCase cases[] = {
        {"refused by -a", true, false, 8, false, true},
        {"a UDP holder", false, true, 8, false, false},
        {"no place to observe", false, false, 0, true, true},
    };
    for (const TCase& c : cases) {
        Refuse = c.Refuse;
        UdpHolder = c.UdpHolder;
        TVexEndpointSettings settings;
        settings.Observers = c.Observers;
        Open(settings);
        // Statistics belongs to the fixture and keeps counting across the cases, so each case
        // compares with the value it started from.
        const uint64_t refusedBefore = Statistics.Value("stream_refused");
        const TVexFd first = Connect(Server->TcpPort());
        // A refused client never counts as a connection, so waiting for one would only run into
        // the timeout.
        if (!c.Refuse) {
            ASSERT_TRUE(WaitFor([&] { return Server->Connections() == 1; })) << c.Name;
        }
        EXPECT_EQ(Server->Held(), c.FirstHolds) << c.Name;
        const TVexFd second = Connect(Server->TcpPort());
        // An expected close returns as soon as it happens, so its bound can be generous; a
        // connection expected to stay open is watched for the full 300 ms.
        EXPECT_EQ(ClosedByServer(second, c.SecondClosed ? 3000 : 300), c.SecondClosed) << c.Name;
        // Refused by address, both connections count, giving 2. With no observer places the first
        // holds and only the second is turned away, giving 1. Under a UDP holder both may watch,
        // giving 0.
        EXPECT_EQ(Statistics.Value("stream_refused") - refusedBefore, (c.Refuse ? 2u : c.SecondClosed ? 1u : 0u))
            << c.Name;
        // Nothing a watcher sends reaches the device.
        if (!c.FirstHolds && !c.Refuse) {
            Send(first, "x");
            // Nothing signals that a byte was ignored, so the test allows it time to arrive before
            // checking that it did not.
            std::this_thread::sleep_for(Ms(50));
            EXPECT_EQ(Device(), "") << c.Name;
        }
        // Stops this case's server before the next case changes the flags its hooks read.
        Server.reset();
    }
}

TEST_F(Endpoints, AStalledConnectionLosesItsOwnOutputAndSlowsNobody) {
    TVexEndpointSettings settings;
    // Room for two of the 8 KiB chunks sent below: enough for a client that reads after each one,
    // and soon full for one that never reads.
    settings.BufferBytes = 16 << 10;
    Open(settings);
    // The stalled one holds; it never reads, and its socket takes little.
    const TVexFd stalled = Connect(Server->TcpPort(), "127.0.0.1", 4096);
    ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
    const TVexFd reader = Connect(Server->TcpPort());
    ASSERT_TRUE(WaitFor([&] { return Server->Connections() == 2; }));
    std::string chunk(8192, '\0');
    std::string got;
    const int chunks = 1024; // 8 MiB: far more than the system holds for the stalled socket
    for (int i = 0; i < chunks; ++i) {
        for (size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = static_cast<char>('a' + (i + k) % 26);
        Server->Output(chunk.data(), chunk.size());
        // Asks for whatever is missing from the running total, so a short read is made up in the
        // next round. Reading after each chunk also paces the output, which keeps the reader's own
        // buffer from overflowing.
        got += Read(reader, (i + 1) * chunk.size() - got.size());
    }
    ASSERT_EQ(got.size(), chunks * chunk.size());
    // Chunk i starts with letter i % 26, so chunk 27 starts with 'b'. A lost or reordered chunk
    // would put the wrong letter at its offset.
    for (int i = 0; i < chunks; ++i)
        ASSERT_EQ(got[i * chunk.size()], static_cast<char>('a' + i % 26)) << i;
    // More than 1 MiB of the 8 MiB must be lost, which shows that the stall was real, yet less
    // than all of it, because the first output still fitted into the buffers.
    EXPECT_GT(Statistics.Value("stream_dropped_bytes"), 1u << 20);
    EXPECT_LT(Statistics.Value("stream_dropped_bytes"), chunks * chunk.size());
    EXPECT_NE(Said().find("does not keep up"), std::string::npos) << Said();
    // The stalled holder is still connected, and gets what comes once it reads again.
    EXPECT_TRUE(Server->Held());
}

TEST_F(Endpoints, RfcTwoTwoOneSevenConnectionsSpeakTelnet) {
    TVexEndpointSettings settings;
    settings.Rfc2217Port = 0;
    Open(settings);
    const TVexFd client = Connect(Server->Rfc2217Port());
    // A separate telnet object supplies the expected greeting, so the test follows the greeting's
    // content without spelling out its bytes.
    TVexTelnet expected({}, "x");
    const std::string greeting = expected.Greeting();
    EXPECT_EQ(Read(client, greeting.size()), greeting);
    ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
    // IAC doubled both ways, negotiation answered, setting counted.
    Send(client, std::string("\xff\xfb\x2c", 3)); // WILL COM-PORT-OPTION
    Send(client, std::string("a\xff\xff", 3));
    ASSERT_TRUE(WaitFor([&] { return Device() == "a\xff"; })) << Device();
    const std::string modem("\xff\xfa\x2c\x6b\xb0\xff\xf0", 7);
    EXPECT_EQ(Read(client, modem.size()), modem);
    // The length is given because the text holds zero bytes, which would otherwise end it early.
    // The answer repeats the value under the request's code plus 100: 0x01 becomes 0x65.
    Send(client, std::string("\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0", 10)); // SET-BAUDRATE 9600
    const std::string answer("\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0", 10);
    EXPECT_EQ(Read(client, answer.size()), answer);
    EXPECT_EQ(Statistics.Value("settings_kept"), 1u);
    Server->Output("\xff?", 2);
    EXPECT_EQ(Read(client, 3), "\xff\xff?");
    // The modem lines follow the device.
    Server->DeviceState(false);
    const std::string lost("\xff\xfa\x2c\x6b\x00\xff\xf0", 7);
    EXPECT_EQ(Read(client, lost.size()), lost);
}

TEST_F(Endpoints, OutputHeldBackBySuspendIsWhatPurgeDrops) {
    TVexEndpointSettings settings;
    settings.Rfc2217Port = 0;
    Open(settings);
    const TVexFd client = Connect(Server->Rfc2217Port());
    TVexTelnet expected({}, "x");
    ASSERT_EQ(Read(client, expected.Greeting().size()).size(), expected.Greeting().size());
    Send(client, std::string("\xff\xfb\x2c", 3));
    ASSERT_EQ(Read(client, 7).size(), 7u); // the first modem state
    // Each step ends with a request whose answer says it was taken; answers pass a suspended output.
    const auto mask = [](int v) { return std::string("\xff\xfa\x2c\x0a", 4) + static_cast<char>(v) + "\xff\xf0"; };
    const auto masked = [](int v) { return std::string("\xff\xfa\x2c\x6e", 4) + static_cast<char>(v) + "\xff\xf0"; };
    // Suspend (0x08) has no answer of its own, so a mask request follows it in the same send.
    // Commands are taken in order, so the mask's answer proves that output is suspended before
    // Output is called.
    Send(client, std::string("\xff\xfa\x2c\x08\xff\xf0", 6) + mask(1));
    ASSERT_EQ(Read(client, 7), masked(1));
    Server->Output("held back", 9);
    Send(client, std::string("\xff\xfa\x2c\x0c\x02\xff\xf0", 7));
    EXPECT_EQ(Read(client, 7), std::string("\xff\xfa\x2c\x70\x02\xff\xf0", 7));
    // Resume (0x09) comes before the mask request. Had the purge left anything, "held back" would
    // turn up in this read or a later one and spoil the comparison.
    Send(client, std::string("\xff\xfa\x2c\x09\xff\xf0", 6) + mask(2));
    EXPECT_EQ(Read(client, 7), masked(2));
    // Without the purge, resuming hands on what was held.
    Send(client, std::string("\xff\xfa\x2c\x08\xff\xf0", 6) + mask(3));
    ASSERT_EQ(Read(client, 7), masked(3));
    Server->Output("kept", 4);
    Send(client, std::string("\xff\xfa\x2c\x09\xff\xf0", 6));
    EXPECT_EQ(Read(client, 4), "kept");
}

TEST_F(Endpoints, AllAddressesTakeIPv6AndIPv4AndOneAddressOnlyItself) {
    Open({});
    TVexFd v6 = Connect(Server->TcpPort(), "::1");
    // A machine without IPv6 cannot show anything about the server here, so the test is skipped
    // and not failed.
    if (!v6.Valid()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(WaitFor([&] { return Server->Held(); }));
    EXPECT_TRUE(Connect(Server->TcpPort(), "127.0.0.1").Valid());
    TVexEndpointSettings settings;
    settings.Bind = "::1";
    Open(settings);
    EXPECT_TRUE(Connect(Server->TcpPort(), "::1").Valid());
    EXPECT_FALSE(Connect(Server->TcpPort(), "127.0.0.1").Valid());
}

class Observers : public Endpoints {
protected:
    // Hides the fixture's Open, so these tests pass only the limit and the window. Setting
    // ObservePort to 0 asks for an observer port of the system's choice.
    void Open(size_t limit = 8, uint32_t windowMs = 30000) {
        TVexEndpointSettings settings;
        settings.ObservePort = 0;
        settings.Observers = limit;
        settings.ObserveWindowMs = windowMs;
        Endpoints::Open(settings);
    }
    void Copy(const std::string& head, const std::string& data) {
        // The copy holds pointers into head and data, which must stay alive through the call.
        // Explicit sizes let the head contain zero bytes.
        const TVexObservers::TCopy copy{head.data(), head.size(), data.data(), data.size()};
        Server->CopyReplies(&copy, 1);
    }
};

TEST_F(Observers, ASubscriberGetsEveryReplyAsTheHolderGetsIt) {
    Open();
    TObserver observer(Server->ObservePort());
    // The answer carries a state: 0 means subscribed, 1 means no room. No value means that no
    // answer came.
    ASSERT_EQ(observer.Subscribe(), std::optional<uint8_t>(0));
    EXPECT_EQ(Server->Observers()->Count(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Statistics.ObserverCount() == 1; }));
    Copy(std::string("\0\0\x07\x2a", 4), "?\rQM309203\r");
    // Head and reply arrive joined in one message: 4 bytes of head and 11 of reply make 15.
    EXPECT_EQ(observer.Receive(), std::optional<std::string>(std::string("\0\0\x07\x2a?\rQM309203\r", 15)));
    // Counted once the send returned, which may be after the copy arrived.
    EXPECT_TRUE(WaitFor([&] { return Statistics.Value("observer_copies") == 1; }));
    // Leaving ends the copies.
    observer.Send(VexObserveWire::Message('L', observer.Cookie));
    ASSERT_TRUE(WaitFor([&] { return Server->Observers()->Count() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return Statistics.ObserverCount() == 0; }));
    Copy(std::string("\0\0\x07\x2b", 4), "x");
    EXPECT_EQ(observer.Receive(200), std::nullopt);
}

TEST_F(Observers, OnlyWhatProvesItsAddressSubscribes) {
    Open();
    TObserver observer(Server->ObservePort());
    struct TCase {
        const char* Name;
        std::string Message;
    };
    std::string shortSubscribe = VexObserveWire::Message('S');
    const TCase cases[] = {
        {"a subscribe too short to answer", shortSubscribe},
        {"a keep-alive with a made-up cookie", VexObserveWire::Message('K', "12345678")},
        {"a request for the device", std::string("\x01?", 2)},
        {"an unknown letter", VexObserveWire::Message('Z', "12345678")},
    };
    for (const TCase& c : cases) {
        observer.Send(c.Message);
        // Silence and an unchanged count are both required: a sender that has not proved its
        // address must get neither an answer nor a place.
        EXPECT_EQ(observer.Receive(200), std::nullopt) << c.Name;
        EXPECT_EQ(Server->Observers()->Count(), 0u) << c.Name;
    }
    // Another address cannot use the cookie sent to this one.
    TObserver other(Server->ObservePort());
    ASSERT_EQ(observer.Subscribe(), std::optional<uint8_t>(0));
    // Both observers run on this host, so the cookie has to be tied to the port as well as the
    // address for this to fail.
    other.Cookie = observer.Cookie;
    EXPECT_EQ(other.KeepAlive(), std::nullopt);
    EXPECT_EQ(Server->Observers()->Count(), 1u);
}

TEST_F(Observers, RefusedByTheAccessListGetsNoAnswer) {
    Refuse = true;
    Open();
    TObserver observer(Server->ObservePort());
    // Unlike a full server, which answers with state 1, a refusal by address stays silent.
    EXPECT_EQ(observer.Subscribe(), std::nullopt);
    EXPECT_EQ(Server->Observers()->Count(), 0u);
}

TEST_F(Observers, PastTheLimitASubscriberHearsThatThereIsNoRoom) {
    Open(2);
    TObserver a(Server->ObservePort()), b(Server->ObservePort()), c(Server->ObservePort());
    EXPECT_EQ(a.Subscribe(), std::optional<uint8_t>(0));
    EXPECT_EQ(b.Subscribe(), std::optional<uint8_t>(0));
    EXPECT_EQ(c.Subscribe(), std::optional<uint8_t>(1));
    EXPECT_EQ(Server->Observers()->Count(), 2u);
    // A subscriber that is in keeps its place with its keep-alive.
    EXPECT_EQ(a.KeepAlive(), std::optional<uint8_t>(0));
}

TEST_F(Observers, ASubscriptionLapsesWithoutKeepAlives) {
    // A window of 300 ms against a keep-alive about every 100 ms leaves room for a slow machine.
    // The 1200 ms loop spans four windows, so the quiet subscriber is long overdue when the count
    // is read.
    Open(8, 300);
    TObserver quiet(Server->ObservePort()), alive(Server->ObservePort());
    ASSERT_EQ(quiet.Subscribe(), std::optional<uint8_t>(0));
    ASSERT_EQ(alive.Subscribe(), std::optional<uint8_t>(0));
    const auto start = Clock::now();
    // The live one sends within every window; the quiet one is dropped by the endpoint thread itself.
    while (Clock::now() - start < Ms(1200)) {
        EXPECT_EQ(alive.KeepAlive(), std::optional<uint8_t>(0));
        std::this_thread::sleep_for(Ms(100));
    }
    EXPECT_EQ(Server->Observers()->Count(), 1u);
    EXPECT_NE(Said().find("sent no keep-alive, dropped"), std::string::npos) << Said();
    Copy(std::string("\0\0\0\0", 4), "z");
    EXPECT_TRUE(alive.Receive().has_value());
    EXPECT_EQ(quiet.Receive(200), std::nullopt);
}

TEST_F(Observers, SubscribersOverIPv6) {
    Open();
    TObserver observer(Server->ObservePort(), "::1");
    const auto state = observer.Subscribe();
    if (!state) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(state, std::optional<uint8_t>(0));
    Copy(std::string("\0\0\x01\x02", 4), "v6");
    EXPECT_EQ(observer.Receive(), std::optional<std::string>(std::string("\0\0\x01\x02v6", 6)));
}

TEST(ObserveCookie, SipHashMatchesItsReferenceVector) {
    // The reference key 00..0f and message 00..0e of the algorithm's paper.
    std::string message;
    // Fifteen bytes cover both paths of the hash: one full 8-byte block, then 7 remaining bytes
    // that share the last block with the length.
    for (int i = 0; i < 15; ++i)
        message += static_cast<char>(i);
    // The key is given as two little-endian halves, so bytes 00 to 07 read as 0x0706050403020100.
    EXPECT_EQ(VexSipHash({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, message), 0xa129ca6149be45e5ULL);
}

} // namespace
