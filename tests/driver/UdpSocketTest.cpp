#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "driver/VexUdpSocket.h"

namespace {
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A bound receiver on a system-chosen loopback port and a sender aimed at it.
struct UdpSocketPair : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(Receiver.Bind("127.0.0.1", ""));
        Port = std::to_string(Receiver.LocalPort());
        ASSERT_NE(Port, "0");
        ASSERT_TRUE(Sender.Bind("127.0.0.1", ""));
        ASSERT_TRUE(Sender.SetDestination("127.0.0.1", Port));
    }
    TVexUdpSocket Receiver;
    TVexUdpSocket Sender;
    std::string Port;
};

TEST(UdpSocket, PortTexts) {
    struct TCase {
        const char* Port;
        bool Ok;
    };
    const TCase cases[] = {{"", true},           {"0", true},       {"abc", false},
                           {"-1", false},        {"65536", false},  {"1x", false},
                           {" 1", false},        {"999999", false}, {"+5", false},
                           {"0x10", false},      {"0000000", true}, {"00000000000000065536", false},
                           {"4294967296", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        TVexUdpSocket socket;
        EXPECT_EQ(socket.Bind("127.0.0.1", c.Port), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(socket.LastError(), 0);
            EXPECT_NE(socket.LocalPort(), 0);
        } else {
            EXPECT_EQ(socket.LastError(), EINVAL);
        }
    }
    TVexUdpSocket badAddress;
    EXPECT_FALSE(badAddress.Bind("not-an-address", "0"));
    EXPECT_NE(badAddress.LastError(), 0);
}

TEST(UdpSocket, PortInUseFails) {
    TVexUdpSocket first, second;
    ASSERT_TRUE(first.Bind("0.0.0.0", ""));
    EXPECT_FALSE(second.Bind("0.0.0.0", std::to_string(first.LocalPort())));
    EXPECT_EQ(second.LastError(), EADDRINUSE);
    // A later success clears the error.
    EXPECT_TRUE(second.Bind("0.0.0.0", ""));
    EXPECT_EQ(second.LastError(), 0);
}

TEST_F(UdpSocketPair, ReplyGoesToTheLastSender) {
    ASSERT_TRUE(Sender.SendString(std::string("\x01?", 2)));
    EXPECT_EQ(Receiver.RecvPacket(2000), std::string("\x01?", 2));
    EXPECT_EQ(Receiver.PeerAddressText(), "127.0.0.1");
    EXPECT_EQ(Receiver.PeerPort(), Sender.LocalPort());

    TVexUdpSocket other;
    ASSERT_TRUE(other.Bind("127.0.0.2", ""));
    ASSERT_TRUE(other.SetDestination("127.0.0.1", Port));
    ASSERT_TRUE(other.SendString(""));
    // An empty datagram is empty data but still names its sender.
    EXPECT_EQ(Receiver.RecvPacket(2000), "");
    EXPECT_EQ(Receiver.LastError(), 0);
    EXPECT_EQ(Receiver.PeerAddressText(), "127.0.0.2");

    ASSERT_TRUE(Receiver.SendString("back"));
    EXPECT_EQ(other.RecvPacket(2000), "back");
    EXPECT_EQ(Sender.RecvPacket(50), "");
}

// A filter that takes one address only, counts what it was asked and keeps the last sender and size.
struct TOneAddress : IVexPeerFilter {
    explicit TOneAddress(const char* text) { ::inet_pton(AF_INET, text, &Address); }
    bool Allows(uint32_t address, uint16_t port, size_t size) override {
        ++Asked;
        LastPort = port;
        LastSize = size;
        return address == Address;
    }
    uint32_t Address = 0;
    int Asked = 0;
    uint16_t LastPort = 0;
    size_t LastSize = 0;
};

TEST_F(UdpSocketPair, RefusedSenderIsDroppedAndNeverBecomesThePeer) {
    TOneAddress filter("127.0.0.1");
    Receiver.SetPeerFilter(&filter);
    ASSERT_TRUE(Sender.SendString("first"));
    EXPECT_EQ(Receiver.RecvPacket(2000), "first");
    TVexUdpSocket stranger;
    ASSERT_TRUE(stranger.Bind("127.0.0.2", ""));
    ASSERT_TRUE(stranger.SetDestination("127.0.0.1", Port));
    ASSERT_TRUE(stranger.SendString("intruder"));
    EXPECT_EQ(Receiver.RecvPacket(2000), "");
    EXPECT_EQ(Receiver.LastError(), EACCES);
    EXPECT_EQ(filter.Asked, 2);
    // The filter is told the whole sender and the datagram's size, so it can tell clients on one host
    // apart and count what it turns away.
    EXPECT_EQ(filter.LastPort, stranger.LocalPort());
    EXPECT_EQ(filter.LastSize, 8u);
    // The reply still goes to the allowed sender, and the next allowed datagram is taken.
    EXPECT_EQ(Receiver.PeerAddressText(), "127.0.0.1");
    EXPECT_EQ(Receiver.PeerPort(), Sender.LocalPort());
    ASSERT_TRUE(Receiver.SendString("back"));
    EXPECT_EQ(Sender.RecvPacket(2000), "back");
    EXPECT_EQ(stranger.RecvPacket(50), "");
    ASSERT_TRUE(Sender.SendString("second"));
    EXPECT_EQ(Receiver.RecvPacket(2000), "second");
    EXPECT_EQ(Receiver.LastError(), 0);
}

TEST_F(UdpSocketPair, DatagramsArriveWholeUpToTheLargest) {
    for (size_t size : {size_t{1}, size_t{64}, size_t{1472}, size_t{65507}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7);
        ASSERT_TRUE(Sender.SendString(data));
        EXPECT_EQ(Receiver.RecvPacket(2000), data);
    }
    EXPECT_FALSE(Sender.SendString(std::string(65508, 'x')));
    EXPECT_EQ(Sender.LastError(), EMSGSIZE);
}

TEST(UdpSocket, ReceiveTimesOut) {
    TVexUdpSocket socket;
    ASSERT_TRUE(socket.Bind("127.0.0.1", ""));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.RecvPacket(30), "");
    EXPECT_NE(socket.LastError(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(socket.HasPeer());
}

TEST(UdpSocket, WithoutPeerOrSocketNothingIsSent) {
    TVexUdpSocket socket;
    EXPECT_FALSE(socket.SendString("x"));
    ASSERT_TRUE(socket.Bind("127.0.0.1", ""));
    EXPECT_FALSE(socket.SendString("x"));
    EXPECT_EQ(socket.LastError(), EDESTADDRREQ);
    TVexUdpSocket closed;
    EXPECT_EQ(closed.RecvPacket(0), "");
    EXPECT_EQ(closed.LastError(), EBADF);
}

TEST(UdpSocket, SetDestinationNeedsAPortNumber) {
    TVexUdpSocket socket;
    EXPECT_FALSE(socket.SetDestination("127.0.0.1", ""));
    EXPECT_FALSE(socket.SetDestination("127.0.0.1", "70000"));
    EXPECT_FALSE(socket.HasPeer());
    EXPECT_TRUE(socket.SetDestination("localhost", "16385"));
    EXPECT_TRUE(socket.HasSocket());
    EXPECT_EQ(socket.PeerAddressText(), "127.0.0.1");
    EXPECT_EQ(socket.PeerPort(), 16385);
}

TEST_F(UdpSocketPair, AttachedObjectSharesWithoutOwning) {
    const size_t before = OpenDescriptors();
    {
        TVexUdpSocket reader;
        reader.Attach(Receiver);
        ASSERT_TRUE(Sender.SendString("one"));
        EXPECT_EQ(reader.RecvPacket(2000), "one");
        // Peer state is per object.
        EXPECT_TRUE(reader.HasPeer());
        EXPECT_FALSE(Receiver.HasPeer());
        reader.Close();
        EXPECT_FALSE(reader.HasSocket());
    }
    EXPECT_EQ(OpenDescriptors(), before);
    ASSERT_TRUE(Sender.SendString("two"));
    EXPECT_EQ(Receiver.RecvPacket(2000), "two");
}

TEST(UdpSocket, OwnershipMovesAndCloses) {
    const size_t before = OpenDescriptors();
    {
        TVexUdpSocket first;
        ASSERT_TRUE(first.Bind("127.0.0.1", ""));
        const uint16_t port = first.LocalPort();
        TVexUdpSocket second(std::move(first));
        EXPECT_FALSE(first.HasSocket());
        EXPECT_EQ(second.LocalPort(), port);
        TVexUdpSocket third;
        ASSERT_TRUE(third.Bind("127.0.0.1", ""));
        third = std::move(second); // closes third's own socket
        EXPECT_EQ(third.LocalPort(), port);
        EXPECT_EQ(OpenDescriptors(), before + 1);
        first.Close(); // harmless on an empty object
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(UdpSocket, NamesAndOptions) {
    EXPECT_EQ(TVexUdpSocket::ResolveName("localhost"), "127.0.0.1");
    EXPECT_EQ(TVexUdpSocket::ResolveName("127.0.0.9"), "127.0.0.9");
    EXPECT_EQ(TVexUdpSocket::ResolveName(""), "0.0.0.0");
    EXPECT_FALSE(TVexUdpSocket::LocalName().empty());
    TVexUdpSocket socket;
    EXPECT_TRUE(socket.SetMulticastTTL(1));
    EXPECT_TRUE(socket.HasSocket());
    EXPECT_EQ(socket.LastError(), 0);
}
} // namespace
