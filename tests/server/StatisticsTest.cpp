// The relay's counters and status, and the fields of the statistics line they make.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/VexStatistics.h"
#include "tests/server/StatisticsFields.h"

using namespace VexServer;
using vextest::Field;
using vextest::Number;
using vextest::TFields;
using vextest::ParseFields;

namespace {
// The tests read Calls right after a setter returns, with no wait, so they expect StatusChanged to
// have run inside that setter. Calls is a plain int because the setters run on the test's own
// thread.
struct TCountingObserver : IVexStatusObserver {
    void StatusChanged() override { ++Calls; }
    int Calls = 0;
};
} // namespace

TEST(Statistics, ValuesWithSpacesQuotesOrControlCharactersAreQuotedAndReadBack) {
    const struct {
        const char* Value;
        const char* Written;
    } cases[] = {
        {"serving", "serving"},
        {"NIL:QM309203:SIMULATE:ZEPHALON", "NIL:QM309203:SIMULATE:ZEPHALON"},
        {"", "\"\""},
        {"USB:/dev/serial/by-id/usb-Vexmon scope", "\"USB:/dev/serial/by-id/usb-Vexmon scope\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\there", "\"tab\\there\""},
        // A device's text with line breaks and a terminal's escape: still one line, and read back whole.
        {"QM\n3\r09\x1b[2J", "\"QM\\n3\\r09\\x1b[2J\""},
        {"del\x7f", "\"del\\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(VexFieldValue(c.Value), c.Written);
        // The link field behind the value shows that reading stops at the closing quote and
        // swallows nothing of what follows.
        const auto fields = ParseFields(std::string("device=") + VexFieldValue(c.Value) + " link=serving");
        ASSERT_TRUE(fields);
        for (const char b : VexFieldValue(c.Value))
            EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "a raw control character";
        // An empty value must come back as an empty string, not as a missing field.
        EXPECT_EQ(Field(*fields, "device"), std::optional<std::string>(c.Value));
        EXPECT_EQ(Field(*fields, "link"), std::optional<std::string>("serving"));
    }
}

TEST(Statistics, FieldsGiveEveryCounterThenTheStatusInOrder) {
    TVexStatistics statistics;
    statistics.Add("datagrams_in", 7);
    statistics.Add("bytes_in", 700);
    statistics.Add("dropped_exclusive", 2);
    statistics.Add("recoveries");
    statistics.SetClient(TVexEndpoint::V4(0xC0000205, 40000));
    statistics.SetDevice("USB:/dev/pts/3 x", "QM309203");
    statistics.SetLink(EVexLinkState::Looking);
    // The holder is not kept in the statistics: the caller hands its text to Fields, which writes
    // it as the holder field.
    const auto fields = ParseFields(statistics.Fields("192.0.2.5:40000"));
    ASSERT_TRUE(fields);
    std::vector<std::string> names;
    for (const auto& field : *fields)
        names.push_back(field.first);
    // The counters come from CounterNames itself, so a new counter needs no change here, while a
    // new status field has to be added to the list below in its place.
    std::vector<std::string> expected(TVexStatistics::CounterNames.begin(),
                                      TVexStatistics::CounterNames.end());
    for (const char* name : {"client", "holder", "device", "model", "link", "uptime_s"})
        expected.push_back(name);
    // Comparing whole lists catches a wrong order, a repeated name and an extra field, which
    // lookups by name would miss.
    EXPECT_EQ(names, expected);
    // What an operator is promised, whatever else is added.
    for (const char* name :
         {"datagrams_in", "datagrams_out", "bytes_in", "bytes_out", "dropped_short", "dropped_refused",
          "dropped_exclusive", "dropped_command", "device_bytes", "recoveries"})
        EXPECT_TRUE(Field(*fields, name)) << name;
    EXPECT_EQ(Field(*fields, "datagrams_in"), std::optional<std::string>("7"));
    EXPECT_EQ(Field(*fields, "bytes_in"), std::optional<std::string>("700"));
    EXPECT_EQ(Field(*fields, "dropped_exclusive"), std::optional<std::string>("2"));
    EXPECT_EQ(Field(*fields, "recoveries"), std::optional<std::string>("1"));
    // Nothing was added to relayed, yet a counter still at 0 has its field.
    EXPECT_EQ(Field(*fields, "relayed"), std::optional<std::string>("0"));
    EXPECT_EQ(Field(*fields, "client"), std::optional<std::string>("192.0.2.5:40000"));
    EXPECT_EQ(Field(*fields, "holder"), std::optional<std::string>("192.0.2.5:40000"));
    EXPECT_EQ(Field(*fields, "device"), std::optional<std::string>("USB:/dev/pts/3 x"));
    EXPECT_EQ(Field(*fields, "model"), std::optional<std::string>("QM309203"));
    EXPECT_EQ(Field(*fields, "link"), std::optional<std::string>("looking"));
    // Counts on the line being made at once after the statistics object; a delay put in above
    // could change this.
    EXPECT_EQ(Field(*fields, "uptime_s"), std::optional<std::string>("0"));
}

// Relay threads count each datagram in and then its outcome, while a reader takes lines: relayed and the
// dropped fields never add up to more than datagrams_in, and to as much once the threads are done.
TEST(Statistics, OutcomesNeverExceedDatagramsInAndEqualThemAtRest) {
    TVexStatistics statistics;
    // Picks the outcomes by name, relayed and whatever begins with dropped_, so a dropped counter
    // added later joins the sum by itself.
    const auto outcomes = [](const TFields& fields) {
        uint64_t sum = 0;
        for (const auto& [name, value] : fields)
            if (name == "relayed" || name.rfind("dropped_", 0) == 0) sum += std::stoull(value);
        return sum;
    };
    constexpr int PerThread = 1000000;
    std::atomic<int> running{2};
    // Each round adds one datagram and then exactly one outcome. That order matters: with the
    // outcome first, a line taken between the two calls could show more outcomes than datagrams.
    const auto relay = [&](bool refusing) {
        for (int i = 0; i < PerThread; ++i) {
            statistics.Add("datagrams_in");
            // The refusing thread tests for 3 before 7: round 3 is refused, round 7 is short,
            // round 21 is refused although 7 divides it too, and round 1 is relayed. Each literal
            // becomes a TCounter in its own branch, so the choice yields a TCounter and not a bare
            // pointer.
            if (refusing && i % 3 == 0)
                statistics.Add("dropped_refused");
            else
                statistics.Add(i % 7 == 0 ? TVexStatistics::TCounter("dropped_short")
                                          : TVexStatistics::TCounter("relayed"));
        }
        // Comes after the thread's last count; once both threads have done this, the reading loop
        // ends.
        --running;
    };
    std::thread a(relay, false), b(relay, true);
    size_t lines = 0, over = 0;
    // The cap on lines bounds the reading even if the threads are slow to finish.
    while (running > 0 && lines < 1000000) {
        const auto fields = ParseFields(statistics.Fields("off"));
        ASSERT_TRUE(fields);
        // The comparison adds 0 or 1. Bad lines are counted and judged once after the threads are
        // joined, so a failure gives one total instead of a message for each line.
        over += outcomes(*fields) > Number(*fields, "datagrams_in");
        ++lines;
    }
    a.join();
    b.join();
    EXPECT_EQ(over, 0u) << "of " << lines << " lines";
    // Both threads are joined, so this line must hold all their counts: 2 times 1000000 datagrams
    // and as many outcomes.
    const auto fields = ParseFields(statistics.Fields("off"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(Number(*fields, "datagrams_in"), 2u * PerThread);
    EXPECT_EQ(outcomes(*fields), 2u * PerThread);
}

TEST(Statistics, NoClientAndNoDeviceReadAsNone) {
    TVexStatistics statistics;
    const auto fields = ParseFields(statistics.Fields("off"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(Field(*fields, "client"), std::optional<std::string>("none"));
    EXPECT_EQ(Field(*fields, "holder"), std::optional<std::string>("off"));
    EXPECT_EQ(Field(*fields, "device"), std::optional<std::string>("none"));
    EXPECT_EQ(Field(*fields, "model"), std::optional<std::string>("none"));
    EXPECT_EQ(Field(*fields, "link"), std::optional<std::string>("starting"));
}

// Every observer hears every change of status, none hears a counter, and one removed hears nothing more
// while the others still do; adding one twice tells it once.
TEST(Statistics, EveryChangeOfStatusIsToldToEachObserverAndCountersAreNot) {
    TVexStatistics statistics;
    TCountingObserver first, second;
    statistics.AddObserver(first);
    statistics.AddObserver(second);
    // Were first registered twice, the three setters below would bring it to 6 calls instead of 3,
    // and the single RemoveObserver might leave one entry behind.
    statistics.AddObserver(first);
    statistics.Add("relayed", 5);
    EXPECT_EQ(first.Calls, 0);
    statistics.SetClient(TVexEndpoint::V4(0x7F000001, 1));
    // Sets both device and model but counts as one change.
    statistics.SetDevice("NIL:", "QM309203");
    statistics.SetLink(EVexLinkState::Serving);
    EXPECT_EQ(first.Calls, 3);
    EXPECT_EQ(second.Calls, 3);
    EXPECT_EQ(statistics.Client(), std::optional<TVexEndpoint>(TVexEndpoint::V4(0x7F000001, 1)));
    // The next change must reach second alone, which goes from 3 to 4 while first stays at 3.
    statistics.RemoveObserver(first);
    statistics.SetLink(EVexLinkState::Stopping);
    EXPECT_EQ(first.Calls, 3);
    EXPECT_EQ(second.Calls, 4);
    // With no observer left, a setter must still work and tell nobody.
    statistics.RemoveObserver(second);
    statistics.SetLink(EVexLinkState::Serving);
    EXPECT_EQ(second.Calls, 4);
}

TEST(Statistics, RelayThreadsCountAsAliveWhileTheyLive) {
    TVexStatistics statistics;
    EXPECT_EQ(statistics.AliveThreads(), 0);
    {
        // A TAlive counts its thread from construction to the end of its scope, so the count goes
        // down without a call of its own.
        const TVexStatistics::TAlive one(statistics);
        std::thread other([&] {
            const TVexStatistics::TAlive two(statistics);
            // Two, because the outer thread waits in join with its own TAlive still in place.
            EXPECT_EQ(statistics.AliveThreads(), 2);
        });
        other.join();
        // After join the other thread's TAlive is gone, so only the outer one is left.
        EXPECT_EQ(statistics.AliveThreads(), 1);
    }
    EXPECT_EQ(statistics.AliveThreads(), 0);
}

// The client field names the whole endpoint, in IPv4 text for an IPv4 client however it was reached.
TEST(Statistics, ClientFieldOfEachFamily) {
    struct TCase {
        const char* Endpoint;
        const char* Field;
    };
    const TCase cases[] = {
        {"127.0.0.1:40000", "client=127.0.0.1:40000"},
        {"[2001:db8::1]:40001", "client=[2001:db8::1]:40001"},
        {"[::ffff:192.0.2.5]:5", "client=192.0.2.5:5"},
        {"[::]:0", "client=[::]:0"}, // the unspecified address is still an endpoint
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Endpoint);
        // A new object for each case, so that the client reads none before it is set. For [::]:0
        // this shows that an endpoint of all zeros is told apart from no client.
        TVexStatistics statistics;
        EXPECT_NE(statistics.Fields("off").find("client=none"), std::string::npos);
        // The result of Parse is used unchecked, so each text in the table has to be a valid
        // endpoint.
        statistics.SetClient(*TVexEndpoint::Parse(c.Endpoint));
        EXPECT_NE(statistics.Fields("off").find(c.Field), std::string::npos) << statistics.Fields("off");
    }
}
