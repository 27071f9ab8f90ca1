// The relay's admission chain and its reply destinations: filters asked in order, the first refusal
// counted under its own name, and the server's real filters in the server's order; the client route
// and extra destinations handed between threads without a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/VexAccess.h"
#include "server/VexAdmission.h"
#include "server/VexExclusive.h"
#include "server/VexReplyDestinations.h"
#include "server/VexStaleRequests.h"

namespace {
using namespace VexServer;

// Says yes or no as told, and notes that it was asked.
struct TScripted : IVexAdmissionFilter {
    TScripted(std::vector<std::string>& log, std::string name, bool admits)
        : Log(log), Name(std::move(name)), Admits(admits) {}
    bool Admit(const TVexReceived&, size_t) override {
        Log.push_back(Name);
        return Admits;
    }
    std::vector<std::string>& Log;
    std::string Name;
    bool Admits;
};

TVexReceived From(const char* endpoint, timespec arrived = {}) {
    TVexReceived about;
    about.From = *TVexEndpoint::Parse(endpoint);
    about.Arrived = arrived;
    return about;
}

timespec SecondsAgo(int seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= seconds;
    return now;
}

TEST(Admission, FiltersAreAskedInOrderUntilTheFirstRefusal) {
    std::vector<std::string> log;
    TScripted first(log, "first", true), second(log, "second", false), third(log, "third", true);
    TVexStatistics statistics;
    TVexAdmission admission(statistics);
    admission.Add(first, "dropped_stale");
    admission.Add(second, "dropped_refused");
    admission.Add(third, "dropped_exclusive");
    EXPECT_FALSE(admission.Admit(From("192.0.2.1:5"), 10));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(statistics.Value("dropped_refused"), 1u);
    EXPECT_EQ(statistics.Value("dropped_stale"), 0u);
    EXPECT_EQ(statistics.Value("dropped_exclusive"), 0u);
    // Every datagram received is counted, admitted or not.
    second.Admits = true;
    log.clear();
    EXPECT_TRUE(admission.Admit(From("192.0.2.1:5"), 7));
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(statistics.Value("datagrams_in"), 2u);
    EXPECT_EQ(statistics.Value("bytes_in"), 17u);
}

// The server's chain (stale, then -a, then -x): a stale request and a refused sender never take or keep
// the exclusive hold, so a flood of old or foreign datagrams cannot lock the holder's successor out.
TEST(Admission, TheServersOrderKeepsRefusedAndStaleDatagramsAwayFromTheHold) {
    TVexStatistics statistics;
    TVexStaleRequests stale;
    TVexAccess access;
    TVexNetwork allowed;
    ASSERT_TRUE(VexParseNetwork("2001:db8::/32", allowed));
    access.SetNetworks({allowed});
    TVexExclusive exclusive;
    exclusive.SetWindow(60);
    TVexAdmission admission(statistics);
    admission.Add(stale, "dropped_stale");
    admission.Add(access, "dropped_refused");
    admission.Add(exclusive, "dropped_exclusive");

    struct TCase {
        const char* Sender;
        int AgeSeconds; // -1: no receive time
        bool Admitted;
        const char* Holder; // afterwards; "" for none
    };
    const TCase cases[] = {
        {"[2001:db9::1]:1", -1, false, ""},             // outside -a: no hold
        {"[2001:db8::1]:1", 5, false, ""},              // stale: no hold
        {"[2001:db8::1]:1", 0, true, "[2001:db8::1]:1"}, // takes the hold
        {"[2001:db8::2]:1", -1, false, "[2001:db8::1]:1"},
        {"[2001:db8::2]:1", 5, false, "[2001:db8::1]:1"}, // stale: counted as stale, not as held off
        {"[2001:db8::1]:1", -1, true, "[2001:db8::1]:1"}, // no receive time: taken
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Sender) + " age " + std::to_string(c.AgeSeconds));
        const timespec arrived = c.AgeSeconds < 0 ? timespec{} : SecondsAgo(c.AgeSeconds);
        EXPECT_EQ(admission.Admit(From(c.Sender, arrived), 4), c.Admitted);
        const auto holder = exclusive.Holder(TVexExclusive::TClock::now());
        EXPECT_EQ(holder ? holder->Text() : "", c.Holder);
    }
    EXPECT_EQ(statistics.Value("dropped_refused"), 1u);
    EXPECT_EQ(statistics.Value("dropped_stale"), 2u);
    EXPECT_EQ(statistics.Value("dropped_exclusive"), 1u);
    EXPECT_EQ(stale.Dropped(), 2u);
}

TEST(ReplyDestinations, NoneBeforeTheFirstClientThenTheLatestWithItsLocalAddress) {
    TVexReplyDestinations replies;
    EXPECT_FALSE(replies.Client()) << "replies before any client go nowhere";
    replies.SetClient({*TVexEndpoint::Parse("192.0.2.5:40000"), *TVexAddress::Parse("192.0.2.1")});
    ASSERT_TRUE(replies.Client());
    EXPECT_EQ(replies.Client()->To.Text(), "192.0.2.5:40000");
    EXPECT_EQ(replies.Client()->From.Text(), "192.0.2.1");
    replies.SetClient({*TVexEndpoint::Parse("[2001:db8::9]:7"), {}});
    EXPECT_EQ(replies.Client()->To.Text(), "[2001:db8::9]:7");
    EXPECT_TRUE(replies.Client()->From.Empty());
}

// One thread moves the client while another sends: every route read is one that was set, never half of
// one and half of the next (TSan checks the hand-over itself).
TEST(ReplyDestinations, ASenderReadsOnlyWholeRoutesWhileTheClientMoves) {
    TVexReplyDestinations replies;
    const TVexRoute a{*TVexEndpoint::Parse("192.0.2.5:40000"), *TVexAddress::Parse("192.0.2.1")};
    const TVexRoute b{*TVexEndpoint::Parse("[2001:db8::5]:50000"), *TVexAddress::Parse("2001:db8::1")};
    replies.SetClient(a);
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < 20000; ++i)
            replies.SetClient(i % 2 ? a : b);
        done = true;
    });
    size_t reads = 0, torn = 0;
    while (!done || reads < 1000) {
        const auto route = replies.Client();
        ++reads;
        if (!route || (*route != a && *route != b)) ++torn;
        if (reads > 10000000) break; // bounded whatever the scheduler does
    }
    mover.join();
    EXPECT_EQ(torn, 0u);
}

} // namespace
