// Network texts, and the allow list that the relay's admission asks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "base/VexConsole.h"
#include "server/VexAccess.h"

namespace {
using VexServer::TVexAccess;
using VexServer::TVexNetwork;

// A text that does not parse marks the test as failed and yields a default address, so the caller
// never reads an empty optional. ASSERT is no choice here, as it needs a function returning void.
TVexAddress Net(const char* text) {
    const auto address = TVexAddress::Parse(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(TVexAddress{});
}

TEST(VexAccess, NetworkTexts) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Canonical; // the network as Text() gives it
    };
    const TCase cases[] = {
        {"192.0.2.7", true, "192.0.2.7/32"},
        {"10.1.0.0/16", true, "10.1.0.0/16"},
        {"10.1.2.3/16", true, "10.1.0.0/16"}, // host bits cleared
        {"0.0.0.0/0", true, "0.0.0.0/0"},
        {"127.0.0.2/32", true, "127.0.0.2/32"},
        {"255.255.255.255/31", true, "255.255.255.254/31"},
        {"1.2.3.4/1", true, "0.0.0.0/1"},
        {"", false, ""},
        {"10.1.0.0/", false, ""},
        {"10.1.0.0/33", false, ""},
        {"10.1.0.0/-1", false, ""},
        {"10.1.0.0/016", false, ""},
        {"10.1.0.0/16/8", false, ""},
        {"10.1.0.0/1x", false, ""},
        {"/8", false, ""},
        {"10.1.0", false, ""},
        {"10.1.0.256", false, ""},
        {"010.1.0.0", false, ""}, // octal in some parsers, so refused
        {"10.1.0.0 ", false, ""},
        {"localhost", false, ""},
        {"::1", true, "::1/128"},
        {"2001:db8::/32", true, "2001:db8::/32"},
        {"2001:db8:1:2::5/32", true, "2001:db8::/32"}, // host bits cleared
        {"2001:db8::/33", true, "2001:db8::/33"},
        {"2001:8db8:ffff::/17", true, "2001:8000::/17"},
        {"::/0", true, "::/0"},
        {"2001:db8::/128", true, "2001:db8::/128"},
        {"2001:db8::/129", false, ""},
        {"2001:db8::/064", false, ""},
        {"fe80::1%1/64", false, ""}, // a scope has no place in a network
        {"[2001:db8::]/32", false, ""},
        {"2001:db8:::/32", false, ""},
        // A mapped address is the IPv4 address it carries, its prefix counted in IPv4 bits.
        {"::ffff:192.0.2.7", true, "192.0.2.7/32"},
        {"::ffff:10.1.2.3/16", true, "10.1.0.0/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TVexNetwork network;
        // For refused texts the verdict alone is checked; what the network then holds is left
        // open.
        ASSERT_EQ(VexServer::VexParseNetwork(c.Text, network), c.Ok);
        if (c.Ok) {
            EXPECT_EQ(network.Text(), c.Canonical);
        }
    }
}

class VexAccessReport : public ::testing::Test {
protected:
    // The sink copies each line, since a string_view need not outlive the call. It holds a pointer
    // to this fixture, so TearDown has to replace it before the fixture is destroyed.
    void SetUp() override {
        VexSetConsoleSink([this](std::string_view line) { Lines.emplace_back(line); });
    }
    void TearDown() override { VexSetConsoleSink({}); }
    // Keeps the order of the texts, which the list's own text later shows. A text that fails to
    // parse marks the test as failed but still adds an entry.
    static TVexAccess::TNetworks Networks(std::initializer_list<const char*> texts) {
        TVexAccess::TNetworks networks;
        for (const char* text : texts) {
            TVexNetwork network;
            EXPECT_TRUE(VexServer::VexParseNetwork(text, network)) << text;
            networks.push_back(network);
        }
        return networks;
    }
    // Console lines in the order they were written, so tests can check both what was reported and
    // how often.
    std::vector<std::string> Lines;
};

TEST_F(VexAccessReport, AllowsOnlyListedNetworks) {
    TVexAccess access;
    EXPECT_TRUE(access.Allows(Net("203.0.113.9"))); // an empty list serves everybody
    access.SetNetworks(Networks({"192.0.2.7", "10.1.0.0/16"}));
    struct TCase {
        const char* Sender;
        bool Allowed;
    };
    const TCase cases[] = {
        {"192.0.2.7", true},    {"192.0.2.6", false}, {"192.0.2.8", false},    {"10.1.0.0", true},
        {"10.1.255.255", true}, {"10.2.0.1", false},  {"10.0.255.255", false}, {"7.2.0.192", false},
        // An IPv4 client reached over a socket that serves both families is the same client.
        {"::ffff:10.1.2.3", true},
        {"2001:db8::1", false}, // another family never matches
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sender);
        EXPECT_EQ(access.Allows(Net(c.Sender)), c.Allowed);
    }
    EXPECT_TRUE(Lines.empty()); // not verbose
    EXPECT_EQ(access.Text(), "192.0.2.7/32, 10.1.0.0/16");

    access.SetNetworks(Networks({"2001:db8::/32", "::1"}));
    // A /32 covers the first two groups, so 2001:db8 matches whatever follows and 2001:db9 does
    // not. The entry ::1 has all 128 bits to match, which leaves ::2 out.
    const TCase six[] = {
        {"2001:db8::1", true}, {"2001:db8:ffff:ffff::9", true}, {"2001:db9::1", false},
        {"::1", true},         {"::2", false},                  {"10.1.0.1", false},
        {"::ffff:127.0.0.1", false}, // IPv4 loopback is not IPv6 loopback
    };
    for (const auto& c : six) {
        SCOPED_TRACE(c.Sender);
        EXPECT_EQ(access.Allows(Net(c.Sender)), c.Allowed);
    }
    EXPECT_EQ(access.Text(), "2001:db8::/32, ::1/128");
}

TEST_F(VexAccessReport, EachRefusedAddressIsReportedOnce) {
    TVexAccess access;
    access.SetNetworks(Networks({"127.0.0.1"}));
    access.Verbose = true;
    // The two refused addresses alternate, with an allowed one between them. Remembering just the
    // last refusal would give six lines; two are expected, in the order the addresses first came.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(access.Allows(Net("127.0.0.2")));
        EXPECT_TRUE(access.Allows(Net("127.0.0.1")));
        EXPECT_FALSE(access.Allows(Net("127.0.0.3")));
    }
    const std::vector<std::string> expected = {"Client: refused 127.0.0.2 (not in an allowed network)",
                                               "Client: refused 127.0.0.3 (not in an allowed network)"};
    EXPECT_EQ(Lines, expected);
}

TEST_F(VexAccessReport, ReportsStopAfterTheLimitWithOneLine) {
    TVexAccess access;
    access.SetNetworks(Networks({"127.0.0.1"}));
    access.Verbose = true;
    // Every address is new, so each would earn a line of its own. With the limit of 1024 the loop
    // makes 1074 calls: the first 1024 are reported, the next gives the closing line, and the
    // remaining 49 add nothing, for 1025 lines in all.
    for (uint32_t i = 0; i < TVexAccess::MaxReported + 50; ++i)
        EXPECT_FALSE(access.Allows(TVexAddress::V4(0x0A000000u + i)));
    ASSERT_EQ(Lines.size(), TVexAccess::MaxReported + 1);
    EXPECT_EQ(Lines.back(), "Client: refused more than 1024 addresses; further ones are not reported");
    // Addresses reported before the limit stay quiet too.
    EXPECT_FALSE(access.Allows(TVexAddress::V4(0x0A000000u)));
    EXPECT_EQ(Lines.size(), TVexAccess::MaxReported + 1);
}
} // namespace
