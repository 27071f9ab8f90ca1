/*
 * Builds TVexTriggerSetup for each version and checks the masks, the description derived for each
 * bit of the trigger word, and the table of combinations that those descriptions point into.
 * Versions with the same layout are gathered in one column, so that expected values are written
 * once and tried on each version of the column. Versions 4 and 12 to 16 get closer checks of their
 * own, and version numbers above 24 must leave the setup blank apart from a few fixed values.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "model/VexModel.h"
#include "model/VexTriggerSetup.h"

namespace {

// Built against a real model as owner; versions without a model of their own borrow version 0's.
struct TTriggerFixture {
    // Versions above 24 also borrow the features of version 0, while the setup still sees the real
    // version number. A blank result for them therefore comes from the number, not from missing
    // features.
    explicit TTriggerFixture(uint8_t version)
        : Model(std::make_unique<TVexModel>(version <= 24 ? version : 0)),
          Setup(*Model, version, Model->Features) {}
    // Has to come before Setup, whose initialiser reads both *Model and Model->Features.
    std::unique_ptr<TVexModel> Model;
    TVexTriggerSetup Setup;
};

// One word layout and the versions that use it. The name ties the column to the rows of the
// DerivedBits test.
struct TColumn {
    const char* Name;
    std::vector<uint8_t> Versions;
    int32_t WordLength;
    // Decides whether the first three Options are 2 or 0; the other five are the same in each
    // column.
    bool Starred;
};

// The six columns together hold versions 0 to 24, each exactly once, so a loop over them visits
// each known version.
const TColumn Columns[] = {
    {"A", {0, 1, 2, 3, 4, 5, 6}, 40, true}, {"B", {7}, 56, true},
    {"C", {8, 9, 17, 18}, 68, true},        {"D", {10, 11}, 20, false},
    {"E", {12, 13, 14, 15, 16}, 36, false}, {"F", {19, 20, 21, 22, 23, 24}, 68, false},
};

TEST(TriggerSetupTest, BlockResultsPerVersion) {
    for (const TColumn& column : Columns)
        for (uint8_t v : column.Versions) {
            SCOPED_TRACE(testing::Message() << "version " << int(v));
            TTriggerFixture f(v);
            const TVexTriggerSetup& s = f.Setup;
            EXPECT_EQ(s.Tally, 6);
            EXPECT_EQ(s.Code, 2);
            EXPECT_EQ(s.WordLength, column.WordLength);
            const uint8_t star = column.Starred ? 2 : 0;
            EXPECT_EQ(s.Options, (std::array<uint8_t, 8>{star, star, star, 0, 1, 0, 2, 0}));
            // Mask 14 repeats mask 0, and the next line makes sure that they are not equal merely
            // by both being empty.
            EXPECT_EQ(s.Masks[0], s.Masks[14]);
            EXPECT_TRUE(s.Masks[0].any());
            // No mask reaches the word length, so that bit and all above it stay blank.
            for (int n = s.WordLength; n < 256; ++n)
                ASSERT_EQ(s.Bits[n], TVexTriggerBit{}) << "bit " << n;
        }
}

// Entries 1 to 24 are the 3 x 2 x 4 combinations of three numbers, with the last changing fastest.
// The position is 1 + 4 * (first - 1) + third, plus 12 if the second is 0: {2, 0, 3} gives 1 + 4 +
// 3 + 12 = 20. Entry 0 stands apart with {0, 0, 4}.
TEST(TriggerSetupTest, Combinations) {
    TTriggerFixture f(12);
    const auto& c = f.Setup.Combinations;
    const struct {
        int Entry;
        TVexTriggerCombination Expected;
    } rows[] = {
        {0, {0, 0, 4}},  {1, {1, 1, 0}},  {4, {1, 1, 3}},  {5, {2, 1, 0}},  {9, {3, 1, 0}},  {12, {3, 1, 3}},
        {13, {1, 0, 0}}, {17, {2, 0, 0}}, {20, {2, 0, 3}}, {21, {3, 0, 0}}, {24, {3, 0, 3}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(c[row.Entry], row.Expected) << "entry " << row.Entry;
    // Entries must differ from each other, or a combination would not lead back to a single entry
    // number. Entry 0 is left out here and fixed by the first row above.
    for (int i = 1; i < 25; ++i)
        for (int j = 1; j < i; ++j)
            EXPECT_NE(c[i], c[j]) << i << " and " << j;
}

// (Group, Lane, Bank, Slot, Category, Entry) of chosen bits, worked out from the masks of each column.
TEST(TriggerSetupTest, DerivedBits) {
    const struct {
        const char* Column;
        int Bit;
        // Entry is the position of (Group, Bank, Slot) in Combinations. Bit 0 of column A has 2, 0
        // and 0, which is entry 17; bit 12 of column F has 2, 1 and 3, which is entry 8. Bit 8 of
        // column D is blank although it lies inside the word.
        TVexTriggerBit Expected;
    } rows[] = {
        {"A", 0, {2, 0, 0, 0, 2, 17}},  {"A", 13, {3, 1, 0, 1, 2, 22}}, {"A", 21, {0, 1, 0, 4, 1, 0}},
        {"A", 39, {3, 3, 0, 1, 0, 22}}, {"B", 2, {2, 2, 1, 0, 2, 5}},   {"B", 15, {1, 3, 0, 0, 2, 13}},
        {"B", 28, {1, 0, 1, 0, 0, 1}},  {"B", 45, {1, 1, 0, 1, 0, 14}}, {"B", 50, {0, 2, 0, 4, 1, 0}},
        {"C", 33, {0, 1, 0, 4, 0, 0}},  {"C", 40, {2, 0, 1, 1, 2, 6}},  {"C", 67, {1, 3, 0, 1, 2, 14}},
        {"D", 6, {1, 2, 1, 1, 0, 2}},   {"D", 8, {0, 0, 0, 0, 0, 0}},   {"D", 9, {1, 1, 0, 0, 0, 13}},
        {"D", 13, {1, 1, 0, 1, 0, 14}}, {"D", 16, {0, 0, 0, 4, 0, 0}},  {"E", 28, {1, 0, 0, 1, 0, 14}},
        {"F", 12, {2, 0, 1, 3, 0, 8}},  {"F", 24, {2, 0, 0, 2, 0, 19}}, {"F", 25, {2, 2, 0, 2, 0, 19}},
        {"F", 27, {2, 0, 0, 2, 0, 19}}, {"F", 31, {2, 3, 0, 3, 0, 20}}, {"F", 32, {1, 0, 1, 3, 0, 4}},
        {"F", 41, {1, 1, 1, 2, 0, 3}},  {"F", 60, {1, 0, 0, 3, 0, 16}}, {"F", 66, {0, 2, 0, 4, 0, 0}},
    };
    // Version 4 cannot use the rows of its column, since bits 13 and 39 are expected in group 3,
    // which it lacks.
    for (const TColumn& column : Columns)
        for (uint8_t v : column.Versions) {
            // Version 4 has its own test.
            if (v == 4) continue;
            TTriggerFixture f(v);
            for (const auto& row : rows) {
                // Converted to a string because comparing two char pointers would compare
                // addresses, not letters.
                if (std::string(row.Column) != column.Name) continue;
                EXPECT_EQ(f.Setup.Bits[row.Bit], row.Expected) << "version " << int(v) << " bit " << row.Bit;
            }
        }
}

TEST(TriggerSetupTest, TellingRowsOfVersionsTwelveToSixteen) {
    // Each run covers four bits and starts at a multiple of 4, so the lane goes from 0 to 3 within
    // it. The last run ends at bit 35, the final bit of a 36-bit word.
    const struct {
        int First;
        uint8_t Group;
        int32_t Bank, Slot;
        uint8_t Entry;
    } runs[] = {{0, 2, 1, 0, 5},   {4, 2, 1, 1, 6},   {8, 1, 1, 0, 1},
                {16, 2, 0, 0, 17}, {24, 1, 0, 0, 13}, {32, 0, 0, 4, 0}};
    for (uint8_t v = 12; v <= 16; ++v) {
        TTriggerFixture f(v);
        for (const auto& run : runs)
            for (int n = run.First; n < run.First + 4; ++n) {
                // Bit 6 lies in the second run and becomes group 2, lane 2, bank 1, slot 1,
                // category 0, entry 6. The cast is required because braces do not allow narrowing
                // an int to uint8_t.
                TVexTriggerBit expected{run.Group, static_cast<uint8_t>(n % 4), run.Bank, run.Slot, 0,
                                        run.Entry};
                EXPECT_EQ(f.Setup.Bits[n], expected) << "version " << int(v) << " bit " << n;
            }
    }
}

TEST(TriggerSetupTest, LanesFollowBitPositionExceptWhereMasksOverlap) {
    for (const TColumn& column : Columns) {
        // One version stands for its column here, so column A is checked through version 0.
        TTriggerFixture f(column.Versions.front());
        for (int n = 0; n < column.WordLength; ++n) {
            const std::string name = column.Name;
            int lane = n % 4;
            // Where the lane masks are irregular: in F, 24 is in masks 4 and 5 and 27 in none; in D, 17 is
            // in none.
            if (name == "F" && n >= 25 && n <= 27) lane = n == 27 ? 0 : n - 23;
            if (name == "D" && n == 17) lane = 0;
            EXPECT_EQ(f.Setup.Bits[n].Lane, lane) << column.Name << " bit " << n;
        }
    }
}

TEST(TriggerSetupTest, VersionFourLacksTheThirdGroup) {
    TTriggerFixture four(4);
    for (uint8_t v : {0, 1, 2, 3, 5, 6}) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TTriggerFixture other(v);
        // The mask that differs is number 3; the rest must be the same as in the other six early
        // versions.
        for (int m = 0; m < TVexTriggerSetup::MaskCount; ++m)
            if (m != 3) {
                EXPECT_EQ(four.Setup.Masks[m], other.Setup.Masks[m]) << "mask " << m;
            }
        EXPECT_TRUE(four.Setup.Masks[3].none());
        for (int n = 0; n < 256; ++n) {
            // Sixteen bits in two runs. For them only the group and the entry are checked, as both
            // fall to 0 when no mask claims the bit for group 3.
            const bool thirdGroup = (n >= 8 && n <= 15) || (n >= 32 && n <= 39);
            if (!thirdGroup) {
                EXPECT_EQ(four.Setup.Bits[n], other.Setup.Bits[n]) << "bit " << n;
                continue;
            }
            EXPECT_EQ(other.Setup.Bits[n].Group, 3) << "bit " << n;
            EXPECT_EQ(four.Setup.Bits[n].Group, 0) << "bit " << n;
            EXPECT_EQ(four.Setup.Bits[n].Entry, 0) << "bit " << n;
        }
    }
}

TEST(TriggerSetupTest, UnknownVersionMatchesNoBlock) {
    for (uint8_t v : {25, 31, 32, 255}) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TTriggerFixture f(v);
        // Known versions give a tally of 6 and a code of 2, so both values show that no layout was
        // found.
        EXPECT_EQ(f.Setup.Tally, 7);
        EXPECT_EQ(f.Setup.Code, 0);
        EXPECT_EQ(f.Setup.WordLength, 0);
        for (const auto& mask : f.Setup.Masks)
            EXPECT_TRUE(mask.none());
        // The same options as in a column that is not starred: the fixed 1 and 2 do not depend on
        // finding a layout.
        EXPECT_EQ(f.Setup.Options, (std::array<uint8_t, 8>{0, 0, 0, 0, 1, 0, 2, 0}));
        for (const auto& bit : f.Setup.Bits)
            EXPECT_EQ(bit, TVexTriggerBit{});
    }
}

} // namespace
