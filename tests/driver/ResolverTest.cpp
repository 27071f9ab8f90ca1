// Host names looked up while a stop can end the wait; address texts taken as they are.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "driver/VexResolver.h"

namespace {

std::vector<std::string> Texts(const std::vector<TVexAddress>& addresses) {
    std::vector<std::string> texts;
    for (const TVexAddress& a : addresses)
        texts.push_back(a.Text());
    return texts;
}

TEST(Resolver, AddressTextsNeedNoLookUp) {
    struct TCase {
        const char* Host;
        std::vector<std::string> Addresses;
    };
    const TCase cases[] = {
        {"192.0.2.1", {"192.0.2.1"}},
        {"2001:db8::2", {"2001:db8::2"}},
        {"::1", {"::1"}},
        {"::ffff:192.0.2.7", {"192.0.2.7"}}, // a mapped address is the IPv4 one
        {"", {}},
    };
    // Even a stop does not keep an address text from being read: nothing waits for it.
    std::stop_source stopped;
    stopped.request_stop();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        const TVexLookup lookup = VexLookUpHost(c.Host, stopped.get_token());
        EXPECT_EQ(Texts(lookup.Addresses), c.Addresses);
        EXPECT_FALSE(lookup.Stopped);
    }
}

// localhost is in the hosts file of every machine: no name server is asked.
TEST(Resolver, NamesAreLookedUpUnlessStopped) {
    const TVexLookup found = VexLookUpHost("localhost", {});
    EXPECT_FALSE(found.Stopped);
    ASSERT_FALSE(found.Addresses.empty());
    EXPECT_EQ(VexPreferredAddress(found.Addresses).Text(), "127.0.0.1");

    std::stop_source stopped;
    stopped.request_stop();
    const TVexLookup abandoned = VexLookUpHost("localhost", stopped.get_token());
    EXPECT_TRUE(abandoned.Stopped);
    EXPECT_TRUE(abandoned.Addresses.empty());
}

TEST(Resolver, PrefersIPv4AndTakesIPv6WhenThereIsNoOther) {
    const TVexAddress v4a = *TVexAddress::Parse("192.0.2.1");
    const TVexAddress v4b = *TVexAddress::Parse("192.0.2.2");
    const TVexAddress v6 = *TVexAddress::Parse("2001:db8::1");
    EXPECT_EQ(VexPreferredAddress({v6, v4a, v4b}), v4a);
    EXPECT_EQ(VexPreferredAddress({v6}), v6);
    EXPECT_TRUE(VexPreferredAddress({}).Empty());
}

} // namespace
