/*
 * Sends real datagrams over loopback to pin down how a UDP socket object binds, addresses,
 * receives, fails and gives up its descriptor. Tests that need traffic in one direction share a
 * fixture that binds a receiver first and then aims a sender at the port the system chose; the
 * others build their own sockets. Results are judged by exact error codes where a caller has to
 * tell cases apart, and by plain failure elsewhere. Ownership is checked from outside, by counting
 * the process's open descriptors before and after.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/VexThread.h"
#include "driver/VexUdpSocket.h"
#include "tests/VexNoError.h"

namespace {
// The directory iterator holds a descriptor of its own while it runs, and that one is counted too.
// The number is therefore useful for comparing two calls, not as an exact total.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A bound receiver on a system-chosen loopback port and a sender aimed at it.
struct UdpSocketPair : ::testing::Test {
    // The order matters: the receiver's port exists only after its bind, and the sender needs it
    // for its destination. A failed ASSERT here keeps the test body from running on half-made
    // sockets.
    void SetUp() override {
        ASSERT_EQ(Receiver.Bind("127.0.0.1", ""), NoError);
        Port = std::to_string(Receiver.LocalPort());
        ASSERT_NE(Port, "0");
        ASSERT_EQ(Sender.Bind("127.0.0.1", ""), NoError);
        ASSERT_EQ(Sender.SetDestination("127.0.0.1", Port), NoError);
    }
    TVexUdpSocket Receiver;
    TVexUdpSocket Sender;
    // The receiver's port as decimal text, the form SetDestination takes, so a test can aim
    // further sockets at the receiver.
    std::string Port;
};

TEST(UdpSocket, PortTexts) {
    struct TCase {
        const char* Port;
        bool Ok;
    };
    // The refused numbers include values that would wrap to an accepted one: 65536 is 0 in 16 bits
    // and 4294967296 is 0 in 32 bits. Length alone decides nothing: seven zeros are still port 0,
    // while 65536 stays out of range behind any number of leading zeros.
    const TCase cases[] = {{"", true},           {"0", true},       {"abc", false},
                           {"-1", false},        {"65536", false},  {"1x", false},
                           {" 1", false},        {"999999", false}, {"+5", false},
                           {"0x10", false},      {"0000000", true}, {"00000000000000065536", false},
                           {"4294967296", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        TVexUdpSocket socket;
        const std::error_code error = socket.Bind("127.0.0.1", c.Port);
        if (c.Ok) {
            EXPECT_EQ(error, NoError);
            // Each accepted text asks for port 0 or gives none, so the system picks one and the
            // bound port must differ from 0.
            EXPECT_NE(socket.LocalPort(), 0);
        } else {
            EXPECT_EQ(error, std::errc::invalid_argument);
        }
    }
    // The port is a good one here, so the failure can come from the address alone.
    TVexUdpSocket badAddress;
    EXPECT_NE(badAddress.Bind("not-an-address", "0"), NoError);
}

TEST(UdpSocket, PortInUseFails) {
    TVexUdpSocket first, second;
    ASSERT_EQ(first.Bind("0.0.0.0", ""), NoError);
    // The first socket is still open and holds the port on the same wildcard address, which is
    // what makes this bind fail.
    EXPECT_EQ(second.Bind("0.0.0.0", std::to_string(first.LocalPort())), std::errc::address_in_use);
    // The refused bind leaves the socket usable.
    EXPECT_EQ(second.Bind("0.0.0.0", ""), NoError);
}

// Every receive names its own sender, and the socket keeps none: a reply goes where the caller sends it,
// and a datagram from someone else never redirects the socket's own destination.
TEST_F(UdpSocketPair, ReceiveNamesItsSenderAndRepliesGoWhereTheyAreSent) {
    ASSERT_EQ(Sender.SendString(std::string("\x01?", 2)), NoError);
    TVexReceived about;
    EXPECT_EQ(Receiver.RecvPacket(2000, &about).Value(), std::string("\x01?", 2));
    EXPECT_EQ(about.From.Text(), "127.0.0.1:" + std::to_string(Sender.LocalPort()));

    TVexUdpSocket other;
    // A second loopback address lets the two senders be told apart by address, not just by port.
    ASSERT_EQ(other.Bind("127.0.0.2", ""), NoError);
    ASSERT_EQ(other.SetDestination("127.0.0.1", Port), NoError);
    ASSERT_EQ(other.SendString(""), NoError);
    // An empty datagram is empty data but still names its sender.
    TVexReceived empty;
    // A failed receive also gives an empty value, so the error has to be checked to know that an
    // empty datagram arrived.
    const TVexResult<TVexBytes> nothing = Receiver.RecvPacket(2000, &empty);
    EXPECT_EQ(nothing.Error(), NoError);
    EXPECT_EQ(nothing.Value(), "");
    EXPECT_EQ(empty.From.Address().Text(), "127.0.0.2");
    EXPECT_FALSE(Receiver.HasDestination());
    EXPECT_EQ(Receiver.SendString("nowhere"), std::errc::destination_address_required);

    // Both replies use the sender noted at receive time. The second goes to the earlier client, so
    // a socket that answered whoever wrote last would deliver "first" to the wrong one; the short
    // wait on the other socket below would then find it.
    ASSERT_EQ(Receiver.SendTo({empty.From, {}}, "back", 4), NoError);
    EXPECT_EQ(other.RecvPacket(2000).Value(), "back");
    ASSERT_EQ(Receiver.SendTo({about.From, {}}, "first", 5), NoError);
    EXPECT_EQ(Sender.RecvPacket(2000).Value(), "first");
    EXPECT_EQ(other.RecvPacket(50).Value(), "");
    // The sender's own destination stays what it set.
    EXPECT_EQ(Sender.Destination(), Receiver.LocalEndpoint());
}

// Which family a socket gets from the address it binds to, and who can reach it: "::" serves both
// families on one socket, with IPv4 senders named in IPv4; a single IPv6 address serves IPv6 alone.
TEST(UdpSocket, IPv6AndBothFamiliesOnOneSocket) {
    struct TCase {
        const char* Bind;
        TVexAddress::EFamily Family;
        bool FromV4, FromV6;
    };
    const TCase cases[] = {
        {"0.0.0.0", TVexAddress::EFamily::V4, true, false},
        {"127.0.0.1", TVexAddress::EFamily::V4, true, false},
        {"::", TVexAddress::EFamily::V6, true, true},
        {"::1", TVexAddress::EFamily::V6, false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Bind);
        TVexUdpSocket server;
        ASSERT_EQ(server.Bind(c.Bind, ""), NoError);
        EXPECT_EQ(server.Family(), c.Family);
        const std::string port = std::to_string(server.LocalPort());
        for (const char* client : {"127.0.0.1", "::1"}) {
            SCOPED_TRACE(client);
            // The client's own family picks which expectation of the row applies.
            const bool reaches = TVexAddress::Parse(client)->IsV4() ? c.FromV4 : c.FromV6;
            TVexUdpSocket sender;
            ASSERT_EQ(sender.Bind(client, ""), NoError);
            ASSERT_EQ(sender.SetDestination(client, port), NoError);
            // The send succeeds even where the server cannot be reached, since UDP reports no
            // delivery; the difference shows at the server's receive.
            ASSERT_EQ(sender.SendString("hello"), NoError);
            TVexReceived about;
            // A wait for a datagram that comes ends on its arrival, so 2000 ms costs nothing. A
            // wait for one that must not come lasts its full time, hence the short 100 ms.
            const TVexResult<TVexBytes> got = server.RecvPacket(reaches ? 2000 : 100, &about);
            if (!reaches) {
                EXPECT_EQ(got.Error(), std::errc::timed_out);
                continue;
            }
            ASSERT_EQ(got.Value(), "hello");
            EXPECT_EQ(about.From, sender.LocalEndpoint());
            EXPECT_EQ(about.From.Address().Text(), client);
            ASSERT_EQ(server.SendTo({about.From, {}}, "back", 4), NoError);
            TVexReceived reply;
            EXPECT_EQ(sender.RecvPacket(2000, &reply).Value(), "back");
            // Just the port is compared, because a server bound to a wildcard has no single local
            // address to compare with.
            EXPECT_EQ(reply.From.Port(), server.LocalPort());
        }
    }
    // An IPv4 socket cannot reach an IPv6 destination.
    TVexUdpSocket four;
    ASSERT_EQ(four.Bind("127.0.0.1", ""), NoError);
    EXPECT_EQ(four.SendTo({*TVexEndpoint::Parse("[::1]:9"), {}}, "x", 1), std::errc::address_family_not_supported);
    EXPECT_EQ(four.SetDestination("::1", "9"), std::errc::address_family_not_supported);
}

TEST_F(UdpSocketPair, DatagramsArriveWholeUpToTheLargest) {
    // 65507 is the most an IPv4 datagram can carry: 65535 less 20 bytes of IP header and 8 of UDP
    // header. One byte more must be refused with an error, not cut short.
    for (size_t size : {size_t{1}, size_t{64}, size_t{1472}, size_t{65507}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // Since 7 is odd, the low byte runs through all 256 values before it repeats, so zero
        // bytes, shifts and cuts would show in the comparison.
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7);
        ASSERT_EQ(Sender.SendString(data), NoError);
        EXPECT_EQ(Receiver.RecvPacket(2000).Value(), data);
    }
    EXPECT_EQ(Sender.SendString(std::string(65508, 'x')), std::errc::message_size);
}

// Datagrams the system drops at a full buffer are counted, and the count comes with the next datagram it
// queues: the ones received and the ones dropped make all that was sent.
TEST_F(UdpSocketPair, DropsAtAFullBufferAreCounted) {
    ASSERT_EQ(Receiver.AskDropCounts(), NoError);
    Receiver.SetReceiveBuffer(8192); // the system's least, a few datagrams
    constexpr int Sent = 200;
    // Nobody reads during this loop, so 200,000 bytes of payload meet a buffer far too small for
    // them.
    for (int i = 0; i < Sent; ++i)
        ASSERT_EQ(Sender.SendString(std::string(1000, 'x')), NoError);
    int received = 0;
    TVexReceived about;
    // With no wait, the loop ends once the queue is empty. An empty value can stand for that
    // because no datagram sent so far was empty.
    while (!Receiver.RecvPacket(0, &about).Value().empty())
        ++received;
    // Without both bounds the final sum could hold with nothing received or nothing dropped, and
    // would prove little.
    ASSERT_GT(received, 0);
    ASSERT_LT(received, Sent);
    // The queue has room again, so this datagram is kept and carries the full count. If 5 had been
    // received before it, it would report 195.
    ASSERT_EQ(Sender.SendString("last"), NoError);
    ASSERT_EQ(Receiver.RecvPacket(2000, &about).Value(), "last");
    EXPECT_EQ(static_cast<int>(about.DroppedBefore), Sent - received);
}

TEST(UdpSocket, ReceiveTimesOut) {
    TVexUdpSocket socket;
    ASSERT_EQ(socket.Bind("127.0.0.1", ""), NoError);
    const auto start = std::chrono::steady_clock::now();
    const TVexResult<TVexBytes> none = socket.RecvPacket(30);
    EXPECT_EQ(none.Error(), std::errc::timed_out);
    EXPECT_EQ(none.Value(), "");
    // The bound is loose so that a busy machine does not fail the test; it catches a wait that
    // ignores its 30 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each way a wait for a datagram ends has its own error, so the reader tells a stop from a quiet peer and
// from a socket closed under it.
TEST_F(UdpSocketPair, ReceiveEndsWithItsOwnCode) {
    const struct {
        const char* Why;
        bool Send, Wake, Close;
        std::error_code Expected;
    } cases[] = {
        {"a datagram", true, false, false, NoError},
        {"nothing within the time", false, false, false, VexSystemError(ETIMEDOUT)},
        {"woken", false, true, false, VexSystemError(ECANCELED)},
        {"closed", false, false, true, VexSystemError(EBADF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Why);
        TVexUdpSocket reader;
        // Each case gets a fresh reader on the shared socket, so closing it in the last case does
        // not take the socket from the fixture.
        reader.Attach(Receiver);
        TVexWake wake;
        if (c.Send) {
            ASSERT_EQ(Sender.SendString("ping"), NoError);
        }
        // The signal comes before the wait starts and must still end it. The 5000 ms limit keeps
        // the two endings apart: a lost signal would come back as a timeout.
        if (c.Wake) wake.Signal();
        if (c.Close) reader.Close();
        char buffer[16];
        const TVexResult<int32_t> got = reader.ReceiveInto(buffer, sizeof buffer, wake, c.Wake ? 5000 : 50);
        EXPECT_EQ(got.Error(), c.Expected);
        // The buffer is not terminated, so the text is built from the returned length, which is
        // read only on success.
        EXPECT_EQ(got.Ok() ? std::string(buffer, static_cast<size_t>(got.Value())) : "",
                  c.Send ? "ping" : "");
    }
}

TEST(UdpSocket, WithoutPeerOrSocketNothingIsSent) {
    TVexUdpSocket socket;
    // With neither socket nor destination, any error will do. After the bind the destination is
    // all that is missing, so the code must name it.
    EXPECT_NE(socket.SendString("x"), NoError);
    ASSERT_EQ(socket.Bind("127.0.0.1", ""), NoError);
    EXPECT_EQ(socket.SendString("x"), std::errc::destination_address_required);
    TVexUdpSocket closed;
    const TVexResult<TVexBytes> none = closed.RecvPacket(0);
    EXPECT_EQ(none.Error(), std::errc::bad_file_descriptor);
    EXPECT_EQ(none.Value(), "");
}

TEST(UdpSocket, SetDestinationNeedsAnAddressAndAPortNumber) {
    TVexUdpSocket socket;
    // An empty port lets the system choose when binding, but a destination has to name one.
    EXPECT_NE(socket.SetDestination("127.0.0.1", ""), NoError);
    EXPECT_NE(socket.SetDestination("127.0.0.1", "70000"), NoError);
    // A host name is no address: nothing here waits for a name server.
    EXPECT_EQ(socket.SetDestination("localhost", "16385"), std::errc::invalid_argument);
    EXPECT_FALSE(socket.HasDestination());
    EXPECT_EQ(socket.SetDestination("127.0.0.1", "16385"), NoError);
    // No Bind came before, so setting a destination has to open the socket itself.
    EXPECT_TRUE(socket.HasSocket());
    EXPECT_EQ(socket.Destination().Text(), "127.0.0.1:16385");
}

TEST_F(UdpSocketPair, AttachedObjectSharesWithoutOwning) {
    const size_t before = OpenDescriptors();
    {
        TVexUdpSocket reader;
        reader.Attach(Receiver);
        ASSERT_EQ(Sender.SendString("one"), NoError);
        EXPECT_EQ(reader.RecvPacket(2000).Value(), "one");
        EXPECT_EQ(reader.Family(), TVexAddress::EFamily::V4);
        reader.Close();
        EXPECT_FALSE(reader.HasSocket());
    }
    // An equal count shows that closing the attached reader, and destroying it, left the
    // receiver's descriptor open. The datagram below shows that it still works.
    EXPECT_EQ(OpenDescriptors(), before);
    ASSERT_EQ(Sender.SendString("two"), NoError);
    EXPECT_EQ(Receiver.RecvPacket(2000).Value(), "two");
}

TEST(UdpSocket, OwnershipMovesAndCloses) {
    const size_t before = OpenDescriptors();
    {
        TVexUdpSocket first;
        ASSERT_EQ(first.Bind("127.0.0.1", ""), NoError);
        const uint16_t port = first.LocalPort();
        TVexUdpSocket second(std::move(first));
        EXPECT_FALSE(first.HasSocket());
        EXPECT_EQ(second.LocalPort(), port);
        TVexUdpSocket third;
        ASSERT_EQ(third.Bind("127.0.0.1", ""), NoError);
        third = std::move(second); // closes third's own socket
        EXPECT_EQ(third.LocalPort(), port);
        // Two sockets were opened and the assignment closed one, so a single descriptor remains
        // among the three objects. A leak in the assignment would make it two.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        first.Close(); // harmless on an empty object
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(UdpSocket, NamesAndOptions) {
    EXPECT_FALSE(TVexUdpSocket::LocalName().empty());
    TVexUdpSocket socket;
    EXPECT_EQ(socket.SetMulticastTTL(1), NoError);
    // Setting the option on a fresh object opens a socket for it, as no Bind was made.
    EXPECT_TRUE(socket.HasSocket());
}
} // namespace
