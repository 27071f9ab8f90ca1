// The device's answer times: which command an answer belongs to, and the buckets it falls in.
#include <gtest/gtest.h>

#include "server/VexAnswerTimes.h"

using namespace VexServer;

TEST(AnswerTimes, OneAnswerForTheLastCommandAsked) {
    TVexAnswerTimes times;
    times.Answered(5000); // nothing asked: output nobody waits for
    EXPECT_FALSE(times.Pending());
    times.Asked(1000);
    times.Asked(2000); // asked again before the answer: timed from here
    EXPECT_TRUE(times.Pending());
    times.Answered(2000 + 300000);
    times.Answered(9000000); // the rest of the same answer
    const auto snapshot = times.Snapshot();
    EXPECT_EQ(snapshot.Count, 1u);
    EXPECT_EQ(snapshot.SumNs, 300000u);
    EXPECT_EQ(snapshot.Counts[2], 1u); // 250 µs < 300 µs <= 500 µs
    EXPECT_FALSE(times.Pending());
}

TEST(AnswerTimes, BucketsIncludeTheirUpperBound) {
    const struct {
        uint64_t Ns;
        size_t Bucket;
    } cases[] = {
        {0, 0},
        {100000, 0},  // 100 µs: the first bucket's bound
        {100001, 1},  // just past it
        {999999, 3},  // under 1 ms
        {1000000, 3}, // 1 ms
        {2500000000, TVexAnswerTimes::BoundsUs.size() - 1},
        {2500000001, TVexAnswerTimes::BoundsUs.size()}, // past the last bound: +Inf only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ns);
        TVexAnswerTimes times;
        times.Observe(c.Ns);
        const auto snapshot = times.Snapshot();
        EXPECT_EQ(snapshot.Counts[c.Bucket], 1u);
        EXPECT_EQ(snapshot.Count, 1u);
    }
}
