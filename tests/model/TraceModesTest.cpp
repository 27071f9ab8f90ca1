/*
 * Builds TVexTraceModes directly for a given version and checks two separate things: which modes
 * the version offers, and what the table of mode settings holds. Versions 0 to 6 share one
 * irregular table, so it is checked by sample rows and by comparing the versions with each other.
 * From version 7 the table is regular enough to compute the expected rows from the mode number and
 * the depth. Version numbers above 24 must fall back to a fixed default.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "model/VexModel.h"
#include "model/VexTraceModes.h"

namespace {

// The same width as ModeSet, so the two compare directly. A mode number of 32 or more would make
// set() throw.
std::bitset<32> ModeNumbers(std::initializer_list<int> modes) {
    std::bitset<32> set;
    for (int m : modes)
        set.set(static_cast<size_t>(m));
    return set;
}

// The components are built against a real model as owner; a model of version 0 serves for versions that
// have no model of their own.
struct TTraceModesFixture {
    // Only the owner is replaced for versions above 24; Modes still gets the number asked for.
    // Version 31 thus has a version 0 model as owner but is treated as 31.
    explicit TTraceModesFixture(uint8_t version)
        : Model(std::make_unique<TVexModel>(version <= 24 ? version : 0)), Modes(*Model, version) {}
    // Must stay declared before Modes: members are initialised in order of declaration, and Modes
    // is built from *Model. It is also destroyed after Modes, so the owner outlives its component.
    std::unique_ptr<TVexModel> Model;
    TVexTraceModes Modes;
};

TEST(TraceModesTest, ModeSetAndCountPerVersion) {
    // The name gives the highest mode, not the count: all21 holds 22 modes, and all22 adds mode 22
    // to make 23.
    const auto all21 =
        ModeNumbers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
    auto all22 = all21;
    all22.set(22);
    const auto early4 = ModeNumbers({0, 1, 2, 3, 4, 6, 8, 9});
    const auto sixModes = ModeNumbers({0, 1, 2, 3, 4, 5});
    const auto withoutTwo = ModeNumbers({0, 1, 4, 8, 9});
    const auto fourModes = ModeNumbers({0, 1, 2, 4});
    const auto familyTwo = ModeNumbers({0, 10, 11, 12});
    // Indexed by version, so the position of a set is its meaning: expected[4] is early4 and
    // expected[22] is familyTwo.
    const std::bitset<32> expected[25] = {
        all21,     all21,      all22,      all22,      early4,     all22,     all22,     sixModes,  familyTwo,
        familyTwo, withoutTwo, withoutTwo, withoutTwo, withoutTwo, sixModes,  sixModes,  familyTwo, familyTwo,
        familyTwo, fourModes,  fourModes,  fourModes,  familyTwo,  familyTwo, familyTwo,
    };
    for (uint8_t v = 0; v <= 24; ++v) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TTraceModesFixture f(v);
        EXPECT_EQ(f.Modes.ModeSet, expected[v]);
        // Counts the rows of the table, not the modes on offer: version 10 offers five modes and
        // still reports 23.
        EXPECT_EQ(f.Modes.ModeCount, 23);
        // The table is full even where few modes are offered; the spare entry stays zero.
        for (int k = 0; k < 23; ++k)
            EXPECT_NE(f.Modes.Modes[k].Depth, 0) << "mode " << k;
        EXPECT_EQ(f.Modes.Modes[23], TVexTraceMode{});
    }
}

TEST(TraceModesTest, EarlyVersionsShareOneTable) {
    TTraceModesFixture reference(0);
    const auto& m = reference.Modes.Modes;
    // Version 4 offers only eight modes, yet its table must match too, because the choice is made
    // in ModeSet alone.
    for (uint8_t v = 1; v <= 6; ++v)
        EXPECT_EQ(TTraceModesFixture(v).Modes.Modes, m) << "version " << int(v);

    // Codes differ from mode numbers, and the family-2 modes keep the full depth.
    struct {
        int Mode;
        uint8_t Family;
        int32_t Code;
        int32_t Depth;
        // The bit set read as a number: 543 is 512 + 31, so bits 0 to 4 and bit 9; 1504 is bits 5
        // to 8 and bit 10; 2047 is bits 0 to 10.
        uint16_t Choices;
    } const rows[] = {
        {0, 0, 0, 12288, 543},  {1, 0, 2, 6144, 543},     {4, 0, 1, 6144, 2047},   {8, 0, 14, 12288, 1504},
        {10, 2, 0, 1048576, 0}, {11, 2, 1, 1048576, 511}, {18, 2, 4, 1048576, 31}, {19, 2, 3, 1048576, 31},
        {21, 0, 19, 3072, 543}, {22, 0, 20, 12288, 2047},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.Mode);
        EXPECT_EQ(m[row.Mode].Family, row.Family);
        EXPECT_EQ(m[row.Mode].ModeCode, row.Code);
        EXPECT_EQ(m[row.Mode].Depth, row.Depth);
        EXPECT_EQ(m[row.Mode].Choices.to_ulong(), row.Choices);
    }
    EXPECT_EQ(m[8].FactorB, 65536);
    EXPECT_EQ(m[11].FactorA, 320);
    EXPECT_EQ(m[19].FactorA, 300);
    for (int k = 0; k < 23; ++k) {
        // Modes 9 and 13 are the exceptions in this table only; from version 7 on the marker is
        // expected for them as well.
        EXPECT_EQ(m[k].Marker, k != 9 && k != 13) << "mode " << k;
        EXPECT_EQ(m[k].FactorC, 1);
        EXPECT_EQ(m[k].FactorD, 1);
    }
}

TEST(TraceModesTest, LaterVersionsDepthAndFamilyTwoModes) {
    const struct {
        uint8_t Version;
        int32_t Depth;
    } rows[] = {
        {7, 32768},  {8, 65536},   {9, 65536},   {10, 16384},  {11, 16384},  {12, 32768},
        {13, 32768}, {14, 131072}, {15, 131072}, {16, 131072}, {17, 524288}, {18, 524288},
        {19, 65536}, {20, 65536},  {21, 131072}, {22, 131072}, {23, 131072}, {24, 131072},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "version " << int(row.Version));
        TTraceModesFixture f(row.Version);
        const auto& m = f.Modes.Modes;
        // The two last versions use other factors for modes 11 and 12, 50 and 8 instead of 25 and
        // 7.
        const bool late = row.Version >= 23;
        for (int k = 0; k < 23; ++k) {
            SCOPED_TRACE(testing::Message() << "mode " << k);
            EXPECT_EQ(m[k].Depth, row.Depth);
            // Modes 10 to 12 belong to family 2 and are compared after the loop; their depth has
            // been checked by now.
            if (k >= 10 && k <= 12) continue;
            // Here the mode code equals the mode number, unlike in the early table, where mode 4
            // has code 1.
            TVexTraceMode expected{0, k, 0, 2, 0, 2, row.Depth, 1, 1, 1, 1, 2047, true};
            EXPECT_EQ(m[k], expected);
        }
        // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the commas would split the macro's arguments.
        EXPECT_EQ(m[10], (TVexTraceMode{2, 0, 0, 2, 0, 2, row.Depth, 4, 16384, 1, 1, 0, true}));
        EXPECT_EQ(m[11],
                  (TVexTraceMode{2, 1, 0, 2, 0, 2, row.Depth, late ? 50 : 25, 16384, 1, 1, 511, true}));
        EXPECT_EQ(m[12], (TVexTraceMode{2, 2, 0, 2, 0, 2, row.Depth, late ? 8 : 7, 16384, 1, 1, 511, true}));
    }
}

TEST(TraceModesTest, VersionsBeyondTheKnownOnesOfferModeZeroAtFullDepth) {
    // 255 is the largest value a uint8_t can hold; 256 would wrap to 0 and test a known version
    // instead.
    for (uint8_t v : {25, 31, 32, 255}) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TTraceModesFixture f(v);
        EXPECT_EQ(f.Modes.ModeSet, ModeNumbers({0}));
        for (int k = 0; k < 23; ++k)
            EXPECT_EQ(f.Modes.Modes[k].Depth, 1048576);
        // The factor is 25, not the 50 of versions 23 and 24, so the late value must not be
        // extended to higher numbers.
        EXPECT_EQ(f.Modes.Modes[11].FactorA, 25);
    }
}

} // namespace
