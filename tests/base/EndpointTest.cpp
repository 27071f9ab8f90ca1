/*
 * Checks the endpoint and address value types through their public calls: texts are parsed and
 * written back, values are compared, hashed, turned into socket structures and stored in an atomic
 * cell. The table-driven tests stream the row's text into the failure message, so a failing row
 * can be told from its neighbours. Tests share no state; each builds its own values. The scoped
 * IPv6 rows need a host whose interface 1 is named lo, and the last test starts a second thread
 * that has to be joined on every way out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unordered_set>

#include "base/VexEndpoint.h"

namespace {

// Endpoint texts as operators and peers write them: what each reads as, and which are no endpoint.
TEST(Endpoint, ParsesAndWritesBackItsTexts) {
    const struct {
        const char* Text;
        const char* Written; // nullptr: refused
        // Compared only for accepted rows; refused rows fill it with {}.
        TVexAddress::EFamily Family;
    } cases[] = {
        {"192.0.2.1:16385", "192.0.2.1:16385", TVexAddress::EFamily::V4},
        {"0.0.0.0:0", "0.0.0.0:0", TVexAddress::EFamily::V4},
        {"255.255.255.255:65535", "255.255.255.255:65535", TVexAddress::EFamily::V4},
        {"[2001:db8::1]:16385", "[2001:db8::1]:16385", TVexAddress::EFamily::V6},
        {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1", TVexAddress::EFamily::V6},
        {"[::1]:4001", "[::1]:4001", TVexAddress::EFamily::V6},
        {"[::]:4001", "[::]:4001", TVexAddress::EFamily::V6},
        {"[fe80::1%1]:4001", "[fe80::1%lo]:4001", TVexAddress::EFamily::V6},
        {"[fe80::1%lo]:4001", "[fe80::1%lo]:4001", TVexAddress::EFamily::V6},
        // A mapped address is the IPv4 client it stands for.
        {"[::ffff:192.0.2.7]:40000", "192.0.2.7:40000", TVexAddress::EFamily::V4},
        {"2001:db8::1:16385", nullptr, {}}, // without brackets the port cannot be told apart
        {"[192.0.2.1]:1", nullptr, {}},
        {"192.0.2.1", nullptr, {}},
        {"192.0.2.1:", nullptr, {}},
        {"192.0.2.1:65536", nullptr, {}},
        {"192.0.2.1:-1", nullptr, {}},
        {"192.0.2.1:+1", nullptr, {}},
        {"192.0.2.1:1x", nullptr, {}},
        {"192.0.2.256:1", nullptr, {}},
        {"host.example:1", nullptr, {}},
        {"[2001:db8::1]", nullptr, {}},
        {"[2001:db8::1]16385", nullptr, {}},
        {"[2001:db8::1:16385", nullptr, {}},
        {"[2001:db8::g]:1", nullptr, {}},
        {"[fe80::1%no-such-interface]:1", nullptr, {}},
        {"[::ffff:192.0.2.7%1]:1", nullptr, {}},
        {"", nullptr, {}},
        {":", nullptr, {}},
        {"[]:1", nullptr, {}},
    };
    for (const auto& c : cases) {
        const auto endpoint = TVexEndpoint::Parse(c.Text);
        if (c.Written == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which is when the
            // endpoint holds a value, so the dereference is sound.
            EXPECT_FALSE(endpoint) << c.Text << " read as " << endpoint->Text();
            continue;
        }
        // ASSERT rather than EXPECT: the lines below dereference the result, so a refusal has to
        // end the test here.
        ASSERT_TRUE(endpoint) << c.Text;
        EXPECT_EQ(endpoint->Text(), c.Written) << c.Text;
        EXPECT_EQ(endpoint->Address().Family(), c.Family) << c.Text;
        // Both sides are parse results, so a refusal of the written text fails here as well. For
        // "[2001:DB8:0:0:0:0:0:1]:1" this reads "[2001:db8::1]:1" and expects the same endpoint.
        EXPECT_EQ(TVexEndpoint::Parse(endpoint->Text()), endpoint) << "written text reads back: " << c.Text;
    }
}

TEST(Endpoint, ComparesAndHashesByValue) {
    const auto a = *TVexEndpoint::Parse("192.0.2.1:5");
    // The mapped form is folded to IPv4 while parsing, which is why it must equal the plain IPv4
    // endpoint and not merely resemble it.
    const auto mapped = *TVexEndpoint::Parse("[::ffff:192.0.2.1]:5");
    const auto otherPort = *TVexEndpoint::Parse("192.0.2.1:6");
    const auto v6 = *TVexEndpoint::Parse("[2001:db8::1]:5");
    EXPECT_EQ(a, mapped);
    // Equal values have to hash alike, or an unordered container would keep both of them.
    EXPECT_EQ(a.Hash(), mapped.Hash());
    // V4 takes the address in host order: 0xC0, 0x00, 0x02, 0x01 are 192, 0, 2, 1.
    EXPECT_EQ(a, TVexEndpoint::V4(0xC0000201, 5));
    EXPECT_NE(a, otherPort);
    EXPECT_NE(a, v6);
    EXPECT_NE(TVexEndpoint(), a);
    EXPECT_TRUE(TVexEndpoint().Empty());
    EXPECT_EQ(TVexEndpoint().Text(), "");
    std::unordered_set<TVexEndpoint> set{a, mapped, otherPort, v6};
    // Four go in, but a and mapped are one value, so three remain.
    EXPECT_EQ(set.size(), 3u);
}

// IPv6's sixteen bytes: an IPv4 address mapped, an IPv6 one as it is, none all zero.
TEST(Endpoint, AddressGivesItsIPv6Bytes) {
    const struct {
        // Optional because Parse may refuse; a literal that does not parse then fails the ASSERT
        // below instead of being dereferenced. The default address in the last row is a present
        // value, not an empty optional.
        std::optional<TVexAddress> Address;
        const char* Written; // the IPv6 text of the bytes
    } cases[] = {
        {TVexAddress::Parse("192.0.2.1"), "::ffff:192.0.2.1"},
        {TVexAddress::Parse("::ffff:127.0.0.1"), "::ffff:127.0.0.1"},
        {TVexAddress::Parse("2001:db8::1"), "2001:db8::1"},
        {TVexAddress::Parse("fe80::2%1"), "fe80::2"},
        {TVexAddress(), "::"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.Address) << c.Written;
        // Sixteen bytes have no room for a scope, so "fe80::2%1" is expected back as plain
        // "fe80::2".
        const std::array<uint8_t, 16> bytes = c.Address->V6Bytes();
        char text[INET6_ADDRSTRLEN] = {};
        ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), text, sizeof text), nullptr);
        EXPECT_STREQ(text, c.Written);
    }
}

TEST(Endpoint, TravelsThroughTheSystemsForm) {
    for (const char* text : {"192.0.2.1:16385", "[2001:db8::1]:16385", "[fe80::2%1]:7"}) {
        const auto endpoint = *TVexEndpoint::Parse(text);
        // With asV6 an IPv4 endpoint goes out as a mapped address in a sockaddr_in6 and must still
        // come back as the IPv4 endpoint. An IPv6 endpoint takes the same form either way.
        for (bool asV6 : {false, true}) {
            // Left uninitialised, so whatever is read back below has to come from ToSystem.
            sockaddr_storage system;
            const socklen_t size = endpoint.ToSystem(system, asV6);
            const bool six = asV6 || endpoint.Address().IsV6();
            EXPECT_EQ(system.ss_family, six ? AF_INET6 : AF_INET) << text;
            EXPECT_EQ(size, six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) << text;
            EXPECT_EQ(TVexEndpoint::FromSystem(reinterpret_cast<sockaddr*>(&system), size), endpoint) << text;
            // One byte less than the structure of that family needs is refused, so a truncated
            // address is never read.
            EXPECT_FALSE(TVexEndpoint::FromSystem(reinterpret_cast<sockaddr*>(&system), size - 1)) << text;
        }
    }
    sockaddr_storage none;
    // An empty endpoint has no system form, which the size 0 reports.
    EXPECT_EQ(TVexEndpoint().ToSystem(none), 0u);
    sockaddr_storage unix{};
    // The size is ample here, so the refusal rests on the family alone.
    unix.ss_family = AF_UNIX;
    EXPECT_FALSE(TVexEndpoint::FromSystem(reinterpret_cast<sockaddr*>(&unix), sizeof unix));
}

TEST(Endpoint, AddressKindsAndPrefixes) {
    const struct {
        const char* Address;
        bool Any, Loopback, Multicast;
    } kinds[] = {
        {"0.0.0.0", true, false, false},       {"::", true, false, false},
        {"127.0.0.1", false, true, false},     {"127.9.9.9", false, true, false},
        {"::1", false, true, false},           {"230.10.10.10", false, false, true},
        {"ff02::fb", false, false, true},      {"192.0.2.1", false, false, false},
        {"2001:db8::1", false, false, false},  {"::ffff:127.0.0.1", false, true, false},
    };
    for (const auto& k : kinds) {
        const auto address = *TVexAddress::Parse(k.Address);
        EXPECT_EQ(address.IsAny(), k.Any) << k.Address;
        EXPECT_EQ(address.IsLoopback(), k.Loopback) << k.Address;
        EXPECT_EQ(address.IsMulticast(), k.Multicast) << k.Address;
    }
    const struct {
        const char* Address;
        const char* Prefix;
        unsigned Bits;
        bool In;
    } prefixes[] = {
        {"192.0.2.77", "192.0.2.0", 24, true},   {"192.0.3.1", "192.0.2.0", 24, false},
        {"192.0.2.77", "192.0.2.64", 26, true},  {"192.0.2.128", "192.0.2.64", 26, false},
        {"10.1.2.3", "0.0.0.0", 0, true},         {"192.0.2.1", "192.0.2.1", 32, true},
        {"192.0.2.1", "192.0.2.0", 33, false},   {"2001:db8::5", "2001:db8::", 32, true},
        {"2001:db9::5", "2001:db8::", 32, false}, {"2001:db8::5", "2001:db8::", 129, false},
        {"2001:db8::5", "2001:db8::4", 127, true}, {"2001:db8::5", "192.0.2.0", 0, false},
        {"::ffff:192.0.2.9", "192.0.2.0", 24, true},
    };
    // Both parse results are dereferenced unchecked, so a new row must hold addresses that parse.
    for (const auto& p : prefixes)
        EXPECT_EQ(TVexAddress::Parse(p.Address)->InPrefix(*TVexAddress::Parse(p.Prefix), p.Bits), p.In)
            << p.Address << " in " << p.Prefix << "/" << p.Bits;
}

// A reader beside a writer sees only endpoints that were stored, never a mix of two.
TEST(AtomicEndpoint, ReaderSeesOnlyWholeValues) {
    // The two values differ in family, address and port, so a mixture of their parts would equal
    // neither.
    const TVexEndpoint first = *TVexEndpoint::Parse("192.0.2.1:1111");
    const TVexEndpoint second = *TVexEndpoint::Parse("[2001:db8::ffff:ffff]:65535");
    TVexAtomicEndpoint cell(first);
    std::atomic<bool> done{false};
    // Holds the writer back until the reader is about to start; otherwise the stores could be over
    // before the first load.
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading.load()) std::this_thread::yield();
        // The bound ends the writer even if done is never seen. Relaxed order is enough, since
        // done only stops the loop and carries no data.
        for (int i = 0; i < 50'000'000 && !done.load(std::memory_order_relaxed); ++i) cell.Store(i % 2 ? first : second);
    });
    reading.store(true);
    // Caps the run on slow machines; reaching the deadline is not a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < deadline; ++i) {
        const TVexEndpoint seen = cell.Load();
        if (!(seen == first || seen == second)) {
            // FAIL returns from the function, and destroying a thread that is still joinable ends
            // the process, so the writer is stopped and joined first.
            done.store(true);
            writer.join();
            FAIL() << "a torn endpoint: " << seen.Text();
        }
    }
    done.store(true);
    writer.join();
    // Stored after the join, so no other store can follow and the load must see the empty value.
    cell.Store({});
    EXPECT_TRUE(cell.Load().Empty());
}

} // namespace
