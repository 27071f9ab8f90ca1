/*
 * Checks two sources of clock rates behind one interface. One computes each rate from a base
 * clock, a mode, a divisor and a multiplier, while the other reads rows fixed by its version
 * number, and a factory picks between them by version. The computed kind keeps its mode,
 * multiplier and base clock between calls, so the order of setters matters there. The table kind
 * is only read after construction. Rates are compared exactly, so those that aren't whole are
 * written as the division that gives them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "model/VexClocks.h"

namespace {

// Two fields have another meaning in table rows: DivisorMax carries the source number and
// Multiplier the prescaler, which is why the parameter names differ from the fields they are
// compared with.
void ExpectRow(const TVexClockRate& r, double rate, int32_t divisor, int32_t source, int32_t fixed,
               int32_t prescaler, int32_t factor) {
    EXPECT_EQ(r.Rate, rate);
    EXPECT_EQ(r.Divisor, divisor);
    EXPECT_EQ(r.DivisorMax, source);
    EXPECT_EQ(r.DivisorFixed, fixed);
    EXPECT_EQ(r.Multiplier, prescaler);
    EXPECT_EQ(r.Factor, factor);
}

TEST(ClocksFactory, FamilyFollowsVersion) {
    // Version 7 is the boundary: 0 to 6 get the computed kind, 7 to 24 the table kind.
    for (int v = 0; v <= 24; ++v) {
        SCOPED_TRACE(v);
        auto clocks = TVexClocks::CreateClocks(static_cast<uint8_t>(v));
        ASSERT_NE(clocks, nullptr);
        if (v < 7) {
            auto* modal = dynamic_cast<TVexClocksModal*>(clocks.get());
            ASSERT_NE(modal, nullptr);
            EXPECT_EQ(modal->Version, v);
        } else {
            EXPECT_NE(dynamic_cast<TVexClocksTable*>(clocks.get()), nullptr);
        }
        EXPECT_GT(clocks->RateCount(), 0);
        EXPECT_LE(clocks->LowestRate(), clocks->HighestRate());
    }
}

class ClocksModalTest : public ::testing::Test {
protected:
    TVexClocksModal Clocks{1};
};

TEST_F(ClocksModalTest, CreatedAtFortyMegahertz) {
    EXPECT_EQ(Clocks.BaseClock, 40000000.0);
    // 40 MHz over 256.
    EXPECT_EQ(Clocks.PrescaledClock, 156250.0);
    EXPECT_EQ(Clocks.DefaultRate, 250000.0);
    EXPECT_EQ(Clocks.ReferenceRate, 500000.0);
    EXPECT_EQ(Clocks.GetMode(), 0);
    ASSERT_EQ(Clocks.Rates.size(), 14u);
    // Each mode's rate is the base clock over its smallest divisor, cut to a whole number.
    EXPECT_EQ(Clocks.Rates[0].Rate, 3076923.0);
    // 40 MHz over 45 is 888888.88..., so a rounded rate would be 888889 and fail.
    EXPECT_EQ(Clocks.Rates[9].Rate, 888888.0);
    EXPECT_EQ(Clocks.Rates[11].Rate, 40000000.0);
}

TEST_F(ClocksModalTest, RatesPerMode) {
    struct TCase {
        int32_t Mode;
        int32_t Count;
        double Lowest, Highest, Fixed;
    };
    // Mode 0 runs through divisors 40 down to 13, which is 28 rates from 1 MHz up. Mode 6 has the
    // same divisors with the result halved. Mode 3 goes from 16384 to 5, giving 16380 rates. The
    // fixed rate need not lie in the mode's range: mode 2 spans 8 to 20 MHz but its fixed rate is
    // 5 MHz.
    const TCase cases[] = {
        {0, 28, 1000000.0, 40000000.0 / 13, 40000000.0 / 13},
        {2, 4, 8000000.0, 20000000.0, 5000000.0},
        {3, 16380, 2441.40625, 8000000.0, 8000000.0},
        {6, 28, 500000.0, 20000000.0 / 13, 20000000.0 / 13},
        {8, 2, 4000000.0, 5000000.0, 2500000.0},
        {10, 16345, 40000000.0 / 32768, 500000.0, 500000.0},
        {11, 4, 10000000.0, 40000000.0, 8000000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        Clocks.SetMode(c.Mode);
        ASSERT_EQ(Clocks.GetMode(), c.Mode);
        EXPECT_EQ(Clocks.RateCount(), c.Count);
        EXPECT_EQ(Clocks.LowestRate(), c.Lowest);
        // Not cut to a whole number, unlike the per-mode entries in Rates: mode 0 gives exactly 40
        // MHz / 13 here.
        EXPECT_EQ(Clocks.HighestRate(), c.Highest);
        EXPECT_EQ(Clocks.HighPresetRate(), c.Highest);
        EXPECT_EQ(Clocks.FixedRate(), c.Fixed);
    }
}

TEST_F(ClocksModalTest, ComputedRecordCarriesDivisorAndMultiplier) {
    // Index 0 is the largest divisor and so the slowest rate. Each step lowers the divisor by one:
    // index 20 gives 40 - 20 = 20, or 2 MHz, and index 27 is the last, with divisor 13.
    const TVexClockRate low = Clocks.GetRate(0);
    EXPECT_EQ(low.Divisor, 40);
    EXPECT_EQ(low.DivisorMax, 40);
    EXPECT_EQ(low.Multiplier, 1);
    const TVexClockRate mid = Clocks.GetRate(20);
    EXPECT_EQ(mid.Divisor, 20);
    EXPECT_EQ(mid.Rate, 2000000.0);
    // Indexes outside the mode's range are limited to it.
    EXPECT_EQ(Clocks.GetRate(-5).Divisor, 40);
    EXPECT_EQ(Clocks.GetRate(1000).Divisor, 13);
}

TEST_F(ClocksModalTest, MultiplierLimitedToMode) {
    struct TCase {
        int32_t Mode, Setting, Effective;
    };
    // Mode 0 limits the multiplier to 1..65536, while modes 1 and 3 answer 1 whatever was set.
    const TCase cases[] = {
        {0, 100000, 65536}, {0, 0, 1}, {0, -3, 1}, {0, 300, 300}, {1, 100, 1}, {3, 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Mode << "/" << c.Setting);
        Clocks.SetMode(c.Mode);
        Clocks.SetMultiplier(c.Setting);
        EXPECT_EQ(Clocks.EffectiveMultiplier(), c.Effective);
        EXPECT_EQ(Clocks.GetRate(0).Multiplier, c.Effective);
    }
    // Mode 6 uses the full multiplier and its own halving, the last factor 2 below. The lowest
    // rate is then about 7.6 Hz.
    Clocks.SetMode(6);
    Clocks.SetMultiplier(65536);
    EXPECT_EQ(Clocks.LowestRate(), 40000000.0 / (40.0 * 65536 * 2));
    EXPECT_EQ(Clocks.HighestRate(), 40000000.0 / (13.0 * 65536 * 2));
}

TEST_F(ClocksModalTest, SetModeIgnoresOutOfRange) {
    Clocks.SetMode(5);
    // The modes are 0 to 13. A number outside is ignored and the current mode stays, where an
    // index outside the rates is moved to the nearest end.
    for (int32_t bad : {14, 100, -1}) {
        Clocks.SetMode(bad);
        EXPECT_EQ(Clocks.GetMode(), 5) << bad;
    }
    Clocks.SetMode(13);
    EXPECT_EQ(Clocks.GetMode(), 13);
}

TEST_F(ClocksModalTest, SetBaseClockRescalesModes) {
    Clocks.SetBaseClock(1000000.0);
    EXPECT_EQ(Clocks.BaseClock, 1000000.0);
    EXPECT_EQ(Clocks.PrescaledClock, 3906.25);
    // 1 MHz over 13 is 76923.07..., cut in the stored entry but kept whole in HighestRate() below.
    EXPECT_EQ(Clocks.Rates[0].Rate, 76923.0);
    EXPECT_EQ(Clocks.Rates[3].Rate, 200000.0);
    EXPECT_EQ(Clocks.HighestRate(), 1000000.0 / 13);
}

TEST(ClocksModal, VersionFourNarrowsModeOne) {
    TVexClocksModal v4(4), v2(2);
    v4.SetMode(1);
    v2.SetMode(1);
    // Version 4 raises the smallest divisor of mode 1 from 6 to 8, so its top rate drops to 5 MHz
    // and two rates fall away.
    EXPECT_EQ(v4.RateCount(), 5);
    EXPECT_EQ(v2.RateCount(), 7);
    EXPECT_EQ(v4.HighestRate(), 5000000.0);
    EXPECT_EQ(v2.HighestRate(), 40000000.0 / 6);
}

TEST(ClocksModal, WithoutModesAnswersSafely) {
    // The factory would not build this kind for version 7. Built directly it has no modes, so each
    // query must answer 0 instead of indexing an empty list.
    TVexClocksModal clocks(7);
    EXPECT_TRUE(clocks.Rates.empty());
    EXPECT_EQ(clocks.RateCount(), 0);
    EXPECT_EQ(clocks.LowestRate(), 0.0);
    EXPECT_EQ(clocks.FixedRate(), 0.0);
    clocks.SetMode(0);
    EXPECT_EQ(clocks.GetMode(), 0);
}

TEST(ClocksTable, CountsPresetsAndSettings) {
    struct TCase {
        uint8_t Version;
        int32_t Count;
        double Lowest, Highest;
        int32_t Low, High;
        double HighPresetRate, DefaultRate, ReferenceRate;
    };
    // Low and High are preset positions in Rates, not in the list that RateCount() counts: version
    // 9 offers 1684 rates but has presets at rows 2043 and 2047. The high preset need not be the
    // fastest rate either. Version 7 reaches 40 MHz, yet its row 5 is 25 MHz.
    const TCase cases[] = {
        {10, 1, 25e6, 25e6, 0, 0, 25e6, 250000.0, 250000.0},
        {11, 1, 25e6, 25e6, 0, 0, 25e6, 250000.0, 250000.0},
        {7, 8, 4e6, 40e6, 5, 5, 25e6, 250000.0, 10e6},
        {21, 8, 4e6, 40e6, 5, 5, 25e6, 250000.0, 10e6},
        {16, 39, 15625.0, 40e6, 36, 36, 25e6, 2.5e6, 10e6},
        {22, 39, 15625.0, 40e6, 36, 38, 40e6, 2.5e6, 10e6},
        {8, 58, 15625.0, 40e6, 53, 57, 40e6, 250000.0, 40e6},
        {24, 58, 15625.0, 40e6, 53, 57, 40e6, 250000.0, 40e6},
        {9, 1684, 15625.0, 40e6, 2043, 2047, 40e6, 250000.0, 40e6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Version));
        TVexClocksTable t(c.Version);
        EXPECT_EQ(t.RateCount(), c.Count);
        EXPECT_EQ(t.LowestRate(), c.Lowest);
        EXPECT_EQ(t.HighestRate(), c.Highest);
        EXPECT_EQ(t.LowPresetIndex(), c.Low);
        EXPECT_EQ(t.HighPresetIndex(), c.High);
        EXPECT_EQ(t.HighPresetRate(), c.HighPresetRate);
        EXPECT_EQ(t.FixedRate(), c.HighPresetRate);
        // Table clocks have no modes or multiplier to choose, so these stay at their neutral
        // values.
        EXPECT_EQ(t.GetMode(), 0);
        EXPECT_EQ(t.EffectiveMultiplier(), 1);
        EXPECT_EQ(t.BaseClock, 500000.0);
        EXPECT_EQ(t.PrescaledClock, 1000.0);
        EXPECT_EQ(t.DefaultRate, c.DefaultRate);
        EXPECT_EQ(t.ReferenceRate, c.ReferenceRate);
    }
}

TEST(ClocksTable, TellingRows) {
    TVexClocksTable low(16), high(8), single(10);
    ExpectRow(single.Rates[0], 25e6, 1, 1, 1, 1, 0);
    // The rate is source over prescaler alone, 4 MHz / 256 = 15625. The divisor 2 is carried in
    // the row but doesn't enter the rate.
    ExpectRow(low.Rates[0], 15625, 2, 0, 1, 256, 0);
    ExpectRow(low.Rates[19], 2000000, 1, 0, 1, 2, 0);
    // This 5 MHz comes from source 7, 40 MHz over 8, although source 1 gives the same rate
    // undivided.
    ExpectRow(low.Rates[26], 5000000, 2, 7, 1, 8, 0);
    ExpectRow(low.Rates[38], 40000000, 1, 7, 1, 1, 0);
    ExpectRow(high.Rates[0], 15625, 1, 0, 1, 256, 1);
    ExpectRow(high.Rates[48], 12800000, 1, 1, 1, 1, 0);
    const double direct[8] = {4e6, 12.8e6, 20e6, 25e6, 27e6, 32e6, 37e6, 40e6};
    // From source 2 on, the undivided rows sit at 50 + n, up to row 57, the last. Source 1 breaks
    // that spacing at row 48 and is checked above.
    for (int32_t n = 2; n <= 7; ++n) {
        SCOPED_TRACE(n);
        ExpectRow(high.Rates[static_cast<size_t>(50 + n)], direct[n], 1, n, 1, 1, n < 6 ? 2 : 3);
    }
    TVexClocksTable sources(7);
    const double lowSources[8] = {4e6, 5e6, 10e6, 13.5e6, 20e6, 25e6, 33e6, 40e6};
    // Version 7 has just the eight undivided sources in rising order, so row number and source
    // number agree.
    for (int32_t n = 0; n < 8; ++n) {
        EXPECT_EQ(sources.Rates[static_cast<size_t>(n)].DivisorMax, n);
        EXPECT_EQ(sources.Rates[static_cast<size_t>(n)].Rate, lowSources[n]);
        EXPECT_EQ(sources.Rates[static_cast<size_t>(n)].Multiplier, 1);
    }
}

// Every row of the prescaled groups is one source over a power-of-two prescaler, in rate order.
TEST(ClocksTable, PrescaledRowsFollowTheRule) {
    struct TCase {
        uint8_t Version;
        double Sources[8];
    };
    const TCase cases[] = {
        {22, {4e6, 5e6, 10e6, 13.5e6, 20e6, 25e6, 33e6, 40e6}},
        {17, {4e6, 12.8e6, 20e6, 25e6, 27e6, 32e6, 37e6, 40e6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Version));
        TVexClocksTable t(c.Version);
        for (size_t i = 0; i < t.Rates.size(); ++i) {
            const TVexClockRate& r = t.Rates[i];
            // DivisorMax picks the entry of Sources below, so a value outside 0..7 has to stop the
            // test first.
            ASSERT_GE(r.DivisorMax, 0);
            ASSERT_LT(r.DivisorMax, 8);
            // A power of two shares no bit with the number below it: 256 & 255 is 0, while 6 & 5
            // is 4.
            EXPECT_TRUE(r.Multiplier >= 1 && r.Multiplier <= 256 && (r.Multiplier & (r.Multiplier - 1)) == 0)
                << i;
            EXPECT_EQ(r.Rate, c.Sources[r.DivisorMax] / r.Multiplier) << i;
            EXPECT_EQ(r.DivisorFixed, 1);
            if (i > 0) {
                // Equal neighbours are allowed, because two sources can meet at one rate, as 20
                // MHz over 2 and 10 MHz over 1 do.
                EXPECT_LE(t.Rates[i - 1].Rate, r.Rate) << i;
            }
            // In these versions GetRate() and Rates agree index by index. Version 9 drops repeated
            // rates, so there they don't.
            EXPECT_EQ(t.GetRate(static_cast<int32_t>(i)).Rate, r.Rate) << i;
        }
    }
}

TEST(ClocksTable, VersionNineGeneratedRows) {
    TVexClocksTable t(9);
    // Eight sources times 256 prescalers, slowest prescaler first: prescaler p and source n sit at
    // row (256 - p) * 8 + n. Source 0 over 1 is row 2040 and over 256 is row 0. The rows are
    // therefore not in rate order: row 2039 is 20 MHz and row 2040 is 4 MHz.
    ASSERT_EQ(t.Rates.size(), 2048u);
    ExpectRow(t.Rates[2040], 4e6, 1, 0, 1, 1, 1);
    ExpectRow(t.Rates[2047], 40e6, 1, 7, 1, 1, 1);
    for (int32_t n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        ExpectRow(t.Rates[static_cast<size_t>(2032 + n)], t.Rates[static_cast<size_t>(2040 + n)].Rate / 2, 1,
                  n, 1, 2, 1);
        ExpectRow(t.Rates[static_cast<size_t>(2024 + n)], t.Rates[static_cast<size_t>(2040 + n)].Rate / 3, 1,
                  n, 1, 3, 1);
        EXPECT_EQ(t.Rates[static_cast<size_t>(n)].Multiplier, 256);
        EXPECT_EQ(t.Rates[static_cast<size_t>(n)].DivisorMax, n);
    }
}

TEST(ClocksTable, VersionNineKeepsEachRateOnce) {
    TVexClocksTable t(9);
    ASSERT_EQ(t.RateCount(), 1684);
    std::set<double> seen;
    for (int32_t i = 0; i < t.RateCount(); ++i) {
        const double rate = t.GetRate(i).Rate;
        if (i > 0) {
            // Strictly rising, unlike the prescaled groups, so no rate can occur twice.
            EXPECT_LT(t.GetRate(i - 1).Rate, rate) << i;
        }
        seen.insert(rate);
    }
    EXPECT_EQ(seen.size(), 1684u);
    // Every rate of the 2048 rows is still offered.
    for (const TVexClockRate& r : t.Rates)
        EXPECT_TRUE(seen.count(r.Rate)) << r.Rate;
    // The survivor of equal rates prefers any of sources 1..5 (the highest), then 0, then 6, then 7.
    struct TCase {
        double Rate;
        int32_t Source, Prescaler;
    };
    // 4 MHz can come from source 0 undivided, source 2 (20 MHz) over 5, source 5 (32 MHz) over 8
    // or source 7 (40 MHz) over 10. Source 5 wins as the highest of 1..5. 40 MHz / 3 is left to
    // source 7.
    const TCase cases[] = {{20e6, 2, 1}, {10e6, 2, 2}, {4e6, 5, 8},
                           {2e6, 5, 16}, {1e6, 5, 32}, {40e6 / 3, 7, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rate);
        int found = 0;
        // Walks the full list instead of stopping at the first match, so a second survivor would
        // show in the count.
        for (int32_t i = 0; i < t.RateCount(); ++i) {
            const TVexClockRate r = t.GetRate(i);
            if (r.Rate != c.Rate) continue;
            ++found;
            EXPECT_EQ(r.DivisorMax, c.Source);
            EXPECT_EQ(r.Multiplier, c.Prescaler);
        }
        EXPECT_EQ(found, 1);
    }
}

TEST(ClocksTable, IndexesLimitedToList) {
    TVexClocksTable t(9);
    EXPECT_EQ(t.GetRate(-1).Rate, 15625.0);
    // The offered list ends at 1683, so this index is limited to its last entry.
    EXPECT_EQ(t.GetRate(2047).Rate, 40e6);
    // Version 25 has no rows, so limiting an index leaves nothing to read and a zero rate must
    // come back.
    TVexClocksTable none(25);
    EXPECT_EQ(none.RateCount(), 0);
    EXPECT_EQ(none.GetRate(0).Rate, 0.0);
    EXPECT_EQ(none.HighPresetRate(), 0.0);
}

} // namespace
