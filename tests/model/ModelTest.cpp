/*
 * Builds a TVexModel from a version number and compares what it carries with tables of expected
 * values. Versions 0 to 24 are covered, and the great divide lies between 6 and 7: the lower ones
 * are checked as changes to one shared feature set, the later ones against full sets. Feature
 * numbers and version ranges then explain the register-table rows. Each test makes its own models,
 * so the tests share only the constant Base and the small helpers, and their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "model/VexClocks.h"
#include "model/VexInputSetup.h"
#include "model/VexModel.h"
#include "model/VexTraceModes.h"
#include "model/VexTriggerSetup.h"

namespace {

// Numbers absent from the list stay clear, so comparing the result with a model's Features finds
// surplus features as well as missing ones.
TVexFeatures FeatureSet(std::initializer_list<int> numbers) {
    TVexFeatures f;
    for (int n : numbers)
        f.set(static_cast<size_t>(n));
    return f;
}

// The common stock of 18 features for versions 0 to 6. No single version has to equal it: each is
// described by what it adds and removes.
const TVexFeatures Base = FeatureSet({1, 4, 6, 7, 10, 13, 15, 16, 17, 18, 21, 30, 32, 33, 34, 35, 36, 37});

// Both ends are included, so Versions(0, 24) gives 25 numbers. The counter is an int because a
// uint8_t counter would wrap at 255 and could never pass an upper end of 255.
std::vector<uint8_t> Versions(int from, int to) {
    std::vector<uint8_t> v;
    for (int i = from; i <= to; ++i)
        v.push_back(static_cast<uint8_t>(i));
    return v;
}

// Compares the four fields that the register-table tests know, so two entries count as equal only
// if kind, width, address and flag all agree.
bool SameEntry(const TVexVMREntry& a, const TVexVMREntry& b) {
    return a.Kind == b.Kind && a.Width == b.Width && a.Address == b.Address && a.Flag == b.Flag;
}

TEST(Model, IdentityAndFamily) {
    struct TCase {
        uint8_t Version;
        const char* ID;
    };
    const TCase cases[] = {{0, ""},          {1, "QM309201"},  {2, "QM118400"}, {3, "QM309203"},
                           {5, "QM118401"},  {6, "QM207100"},  {7, "QM136900"}, {9, "QM450600"},
                           {10, "QN851200"}, {21, "QM673001"}, {24, "QM671801"}};
    // The listed versions include 2 and 5, the two for which NotVersion2Or5 must be false, along
    // with neighbours on both sides of each.
    for (const auto& c : cases) {
        // The cast makes the trace print a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.Version));
        TVexModel m(c.Version);
        EXPECT_EQ(m.ID, c.ID);
        EXPECT_EQ(m.Version, c.Version);
        EXPECT_EQ(m.NotVersion2Or5, c.Version != 2 && c.Version != 5);
    }
    for (uint8_t v : Versions(0, 24)) {
        SCOPED_TRACE(int(v));
        TVexModel m(v);
        // Version 6 is the last modal one and 7 the first with table clocks. Feature 33, the clock
        // class, the sample depth and the trigger clock must all change at this same point.
        const bool modal = v < 7;
        EXPECT_EQ(m.HasFeature(33), modal);
        // A dynamic_cast of a null pointer gives null, so a model without clocks fails one of
        // these two checks whichever family it belongs to.
        EXPECT_EQ(dynamic_cast<TVexClocksModal*>(m.Clocks.get()) != nullptr, modal);
        EXPECT_EQ(dynamic_cast<TVexClocksTable*>(m.Clocks.get()) != nullptr, !modal);
        EXPECT_EQ(m.SampleDepth, modal ? 65536u : 256u);
        EXPECT_EQ(m.TriggerClock, modal ? 50000000.0 : 100000000.0);
        // ASSERT is needed for this pointer because Owner() is called through it below. A failure
        // leaves the whole test, so later versions are then not looked at.
        ASSERT_NE(m.TraceModes, nullptr);
        ASSERT_NE(m.InputSetup, nullptr);
        ASSERT_NE(m.TriggerSetup, nullptr);
        // Compares addresses, not contents: the component must refer back to the very model that
        // holds it, not to an equal one.
        EXPECT_EQ(&m.TraceModes->Owner(), &m);
        ASSERT_NE(m.RegisterTable, nullptr);
        EXPECT_EQ(m.RegisterTable->size(), 92u);
    }
}

TEST(Model, ModalFeaturesDeriveFromBase) {
    struct TCase {
        uint8_t Version;
        // An initializer_list does not own its numbers. Initialising the array with braces keeps
        // them alive as long as cases itself, but a list assigned from a temporary later on would
        // dangle.
        std::initializer_list<int> Added, Removed;
    };
    const TCase cases[] = {
        {0, {}, {35}},        {1, {}, {7}},  {2, {}, {35}}, {3, {22}, {}},
        {4, {}, {7, 32, 37}}, {5, {}, {35}}, {6, {22}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Version));
        // Removal comes after addition, so a number in both lists would end up clear. For version
        // 4 nothing is added and 7, 32 and 37 are taken away, which leaves 15 of the 18 base
        // features.
        EXPECT_EQ(TVexModel(c.Version).Features, (Base | FeatureSet(c.Added)) & ~FeatureSet(c.Removed));
    }
}

TEST(Model, LaterFeatureSets) {
    struct TCase {
        std::vector<uint8_t> Versions;
        std::initializer_list<int> Features;
    };
    // The rows cover versions 7 to 24 once each, and the sets are written out in full because
    // these versions do not derive from Base.
    const TCase cases[] = {
        {{7}, {1, 2, 4, 5, 8, 9, 15, 17, 18, 22, 23, 25, 26, 27, 29}},
        {{8, 9}, {1, 3, 8, 10, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 28, 29, 30, 31, 32}},
        {{10, 11}, {0, 1, 4}},
        {{12}, {1, 2, 4, 8, 11, 15, 17, 21}},
        {{13}, {1, 2, 4, 8, 11, 15, 17, 18, 21}},
        {{14, 15}, {1, 2, 4, 5, 8, 9, 11, 15, 17, 18, 21, 22, 23, 24, 29}},
        {{16}, {1, 2, 4, 5, 6, 8, 9, 10, 11, 15, 16, 17, 18, 21, 22, 23, 24, 29, 30, 32}},
        {{17, 18}, {1, 3, 7, 8, 10, 11, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 29, 30, 31, 32}},
        {{19, 20}, {1, 3, 8, 15, 17, 21, 23, 24, 29}},
        {{21}, {1, 3, 8, 15, 17, 18, 19, 21, 22, 23, 24, 29}},
        {{22, 23, 24}, {1, 3, 8, 10, 15, 17, 18, 19, 21, 22, 23, 24, 29, 30, 32}},
    };
    for (const auto& c : cases)
        for (uint8_t v : c.Versions) {
            SCOPED_TRACE(int(v));
            TVexModel m(v);
            EXPECT_EQ(m.Features, FeatureSet(c.Features));
            // Numbers outside the feature range must be answered with false; a negative one must
            // not reach the set as a huge unsigned index.
            EXPECT_FALSE(m.HasFeature(-1));
            EXPECT_FALSE(m.HasFeature(40));
        }
}

// Register-table entries that tell the rules apart: each row holds for every listed version.
TEST(Model, RegisterTableEntries) {
    struct TCase {
        std::vector<uint8_t> Versions;
        int Entry;
        TVexVMREntry Expected; // kind, width, address, flag
    };
    const std::vector<uint8_t> modal = Versions(0, 6), later = Versions(7, 24);
    // Rows for one entry often complement each other. Entry 82 is at address 116 in nine later
    // versions and must be blank, {0, 1, 0, 0}, in the other nine, so a rule applied to too many
    // versions fails as surely as one applied to too few. For the digital trigger, entries 71 and
    // 75 both move down by 15: from 120 to 105 and from 122 to 107.
    const TCase cases[] = {
        // What the simulators read.
        {modal, 0, {1, 3, 8, 1}},
        {modal, 13, {0, 2, 28, 0}},
        {modal, 14, {0, 2, 22, 0}},
        {modal, 9, {0, 1, 30, 0}},
        {later, 13, {0, 1, 27, 0}},
        {later, 14, {0, 1, 23, 0}},
        {later, 9, {0, 1, 24, 0}},
        {{7, 10, 11, 12, 13}, 0, {1, 2, 3, 1}},
        {{8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 0, {1, 3, 8, 1}},
        // Common to all, and untouched entries.
        {Versions(0, 24), 5, {1, 1, 7, 0}},
        {Versions(0, 24), 48, {0, 1, 62, 0}},
        {Versions(0, 24), 1, {0, 1, 0, 0}},
        {Versions(0, 24), 67, {0, 1, 0, 0}},
        {modal, 91, {2, 1, 252, 0}},
        {later, 91, {0, 1, 0, 0}},
        {modal, 61, {2, 2, 104, 0}},
        // Digital trigger registers: feature 12, moved by feature 11 except in 17 and 18.
        {{8, 9, 17, 18}, 71, {2, 1, 120, 0}},
        {{17, 18}, 75, {2, 1, 122, 0}},
        {{12, 13, 14, 15, 16}, 71, {2, 1, 105, 0}},
        {{12, 13, 14, 15, 16}, 75, {2, 1, 107, 0}},
        {{7, 10, 11, 19, 20, 21, 22, 23, 24}, 71, {0, 1, 0, 0}},
        {{12, 13, 14, 15, 16, 17, 18}, 40, {0, 1, 54, 0}},
        // Feature 17 with and without 19; 64/65 only for 21..24.
        {{8, 9, 17, 18, 21, 22, 23, 24}, 62, {2, 1, 104, 0}},
        {{7, 12, 13, 14, 15, 16, 19, 20}, 61, {2, 1, 104, 0}},
        {{21, 22, 23, 24}, 65, {2, 1, 107, 0}},
        {{8, 9, 17, 18}, 64, {0, 1, 0, 0}},
        {{10, 11}, 38, {0, 1, 0, 0}},
        // Feature 21 with feature 4 uses one register, without it four.
        {{12, 13, 14, 15, 16}, 54, {2, 1, 100, 0}},
        {{12, 13, 14, 15, 16}, 55, {0, 1, 0, 0}},
        {{19, 20, 21, 22, 23, 24}, 58, {2, 1, 103, 0}},
        // Feature 23: two registers with feature 4, four without.
        {{7, 14, 15, 16}, 51, {2, 1, 97, 0}},
        {{7, 14, 15, 16}, 52, {0, 1, 0, 0}},
        {{8, 9, 17, 18, 19, 20, 21, 22, 23, 24}, 53, {2, 1, 99, 0}},
        // Feature 22, versions for entry 82, features 31, 4, 10, 20, 18, 16, 15 and 32.
        {{7, 8, 9, 14, 15, 16, 17, 18, 21, 22, 23, 24}, 79, {2, 2, 114, 0}},
        {{8, 9, 17, 18, 20, 21, 22, 23, 24}, 82, {2, 1, 116, 0}},
        {{7, 10, 11, 12, 13, 14, 15, 16, 19}, 82, {0, 1, 0, 0}},
        {{8, 9, 17, 18}, 7, {0, 1, 14, 0}},
        {{7, 10, 11, 12, 13, 14, 15, 16}, 6, {0, 1, 14, 0}},
        {{8, 9, 16, 17, 18, 22, 23, 24}, 31, {1, 1, 22, 0}},
        {{8, 9, 17, 18}, 36, {1, 1, 50, 0}},
        {{7, 8, 9, 13, 14, 15, 16, 17, 18, 21, 22, 23, 24}, 44, {0, 2, 59, 0}},
        {{10, 11, 12, 19, 20}, 44, {0, 1, 0, 0}},
        {modal, 44, {0, 2, 58, 0}},
        {{8, 9, 16, 17, 18}, 88, {2, 1, 125, 0}},
        {{8, 9, 16, 17, 18}, 49, {0, 1, 63, 0}},
        {{10, 11}, 10, {0, 1, 0, 0}},
        {{7, 12, 19}, 10, {0, 1, 48, 0}},
        {{8, 16, 22}, 15, {0, 1, 28, 0}},
        {{7, 12, 19}, 15, {0, 1, 0, 0}},
        {later, 22, {0, 4, 38, 0}},
        {later, 25, {0, 2, 42, 0}},
    };
    for (const auto& c : cases)
        for (uint8_t v : c.Versions) {
            // One version appears in many rows, so the trace needs the entry number too.
            SCOPED_TRACE(testing::Message() << "version " << int(v) << " entry " << c.Entry);
            TVexModel m(v);
            // The reference points into the table that m holds, so it must not be used after m is
            // gone. at() throws on a bad entry number instead of reading past the table.
            const TVexVMREntry& e = m.RegisterTable->at(static_cast<size_t>(c.Entry));
            // The fields are compared one by one, so a failure names the field that differs, which
            // SameEntry could not do.
            EXPECT_EQ(e.Kind, c.Expected.Kind);
            EXPECT_EQ(e.Width, c.Expected.Width);
            EXPECT_EQ(e.Address, c.Expected.Address);
            EXPECT_EQ(e.Flag, c.Expected.Flag);
        }
}

TEST(Model, ModalTablesDifferOnlyByFeature22) {
    // Version 0 lacks feature 22, so its table serves as the plain form for the modal family.
    const TVexModel reference(0);
    for (uint8_t v : Versions(1, 6)) {
        SCOPED_TRACE(int(v));
        const TVexModel m(v);
        std::vector<int> differing;
        for (size_t i = 0; i < 92; ++i)
            if (!SameEntry((*m.RegisterTable)[i], (*reference.RegisterTable)[i])) differing.push_back(int(i));
        // Versions 3 and 6 are the two modal ones that gain feature 22. Positions are collected in
        // rising order, so the vectors can be compared directly.
        const std::vector<int> expected = (v == 3 || v == 6) ? std::vector<int>{76, 77} : std::vector<int>{};
        EXPECT_EQ(differing, expected);
    }
    const TVexModel v3(3);
    // The loop proves only where the tables differ; these lines fix the values as well. Both
    // entries have width 2, and their addresses 108 and 110 lie exactly that far apart.
    EXPECT_TRUE(SameEntry((*v3.RegisterTable)[76], {2, 2, 108, 0}));
    EXPECT_TRUE(SameEntry((*v3.RegisterTable)[77], {2, 2, 110, 0}));
}

TEST(Model, NumericConstants) {
    struct TCase {
        uint8_t Version;
        uint32_t BlockSize;
        uint8_t BoardRevision;
        bool HasInputStage;
        uint32_t AnalogRangeCount;
        // Stays at five zeros in the rows whose AnalogRangeCount is 0. The comparison is exact,
        // without a tolerance, so the model must hold the same double values as written here.
        std::array<double, 5> Levels;
        uint32_t ChannelGroups, AnalogScale, ConfigSize;
        // In the rows from version 7 on, these are the numbers that TraceModesTest expects as
        // FactorA of modes 11 and 12: 25 and 7, then 50 and 8 from version 23.
        uint32_t Count11, Count12;
    };
    // A selection of versions, some chosen close together: 10 and 11 differ only in HasInputStage,
    // 21 and 23 only in the last two counts.
    const TCase cases[] = {
        {0, 256, 0, true, 0, {}, 1, 1600, 0, 25, 7},
        {7, 256, 0, true, 0, {}, 2, 12800, 51, 25, 7},
        {10, 8, 0, false, 0, {}, 1, 1600, 0, 25, 7},
        {11, 8, 0, true, 0, {}, 1, 1600, 0, 25, 7},
        {12, 256, 0, true, 2, {5.0, -5.0, -5.6, 10.0, -0.6}, 1, 11600, 59, 25, 7},
        {14, 256, 2, true, 2, {5.0, -4.2, -4.2, 10.0, 0.8}, 1, 12800, 51, 25, 7},
        {16, 256, 2, true, 2, {5.0, -5.0, -7.4, 10.0, 2.6}, 1, 12800, 51, 25, 7},
        {17, 256, 3, true, 7, {5.0, -5.0, -7.5, 10.0, 2.5}, 1, 1600, 51, 25, 7},
        {19, 256, 0, true, 0, {}, 1, 1600, 51, 25, 7},
        {21, 256, 1, true, 0, {}, 1, 1600, 51, 25, 7},
        {23, 256, 1, true, 0, {}, 1, 1600, 51, 50, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Version));
        TVexModel m(c.Version);
        EXPECT_EQ(m.BlockSize, c.BlockSize);
        EXPECT_EQ(m.BoardRevision, c.BoardRevision);
        EXPECT_EQ(m.HasInputStage, c.HasInputStage);
        EXPECT_EQ(m.AnalogRangeCount, c.AnalogRangeCount);
        EXPECT_EQ(m.AnalogLevels, c.Levels);
        EXPECT_EQ(m.ChannelGroups, c.ChannelGroups);
        EXPECT_EQ(m.AnalogScale, c.AnalogScale);
        EXPECT_EQ(m.ConfigSize, c.ConfigSize);
        // Expectations written as literals from here on do not depend on the row; only entries 11
        // and 12 of TriggerCounts vary.
        EXPECT_EQ(m.TriggerCounts[2], 1u);
        EXPECT_EQ(m.TriggerCounts[11], c.Count11);
        EXPECT_EQ(m.TriggerCounts[12], c.Count12);
        EXPECT_EQ(m.TriggerCounts[13], 0u);
        EXPECT_EQ(m.CrystalRatio, 2u);
        EXPECT_EQ(m.ChannelOrder[7], 7u);
        EXPECT_EQ(m.DisplayGrids[0], std::make_pair(127u, 83u));
        EXPECT_EQ(m.DisplayGrids[4], std::make_pair(17u, 10u));
    }
}

// The simulator keeps the table after the model is gone.
TEST(Model, RegisterTableOutlivesModel) {
    // Declared outside the inner block so that it is still there when the model has been
    // destroyed.
    std::shared_ptr<TVexVMRTable> table;
    {
        TVexModel m(12);
        table = m.RegisterTable;
    }
    // A count of 1 shows that the model has let go of the table and that nothing else holds it. An
    // empty pointer would count 0 and stop the test here, before it is dereferenced.
    ASSERT_EQ(table.use_count(), 1);
    EXPECT_EQ((*table)[0].Address, 3);
    EXPECT_EQ((*table)[71].Address, 105);
}

} // namespace
