/*
 * Checks what an input setup builds for each version number: logic and analog sources, converter
 * constants, single values and offset entries. A fixture creates a model first and then the setup
 * that refers to it, and tables group the versions that must give equal results. Source numbers
 * and record positions are different things here. SourceIndex leads from number to position, and
 * offset entries store positions, so a new record order changes both. Features come in as a
 * separate argument and can switch parts of the result off or on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <vector>

#include "model/VexInputSetup.h"
#include "model/VexModel.h"

namespace {

// Built against a real model as owner, with that model's features unless a test passes its own.
struct TInputFixture {
    explicit TInputFixture(uint8_t version)
        : Model(std::make_unique<TVexModel>(version)), Setup(*Model, version, Model->Features) {}
    // Takes a feature set that may differ from the model's own, so a feature can be tried without
    // changing the version.
    TInputFixture(uint8_t version, const TVexFeatures& features)
        : Model(std::make_unique<TVexModel>(version)), Setup(*Model, version, features) {}
    // Must stay declared before Setup: members are initialised in this order, and Setup's
    // initialiser dereferences Model. Destruction runs the other way, so the owner outlives the
    // setup.
    std::unique_ptr<TVexModel> Model;
    TVexInputSetup Setup;
};

// Bit number equals source number, so {1, 4} sets bits 1 and 4. A source of 8 or more makes
// bitset::set throw.
std::bitset<8> Sources(std::initializer_list<int> sources) {
    std::bitset<8> set;
    for (int s : sources)
        set.set(static_cast<size_t>(s));
    return set;
}

using TVersions = std::vector<uint8_t>;

TEST(InputSetupTest, LogicSetupIsTheSameForEveryVersion) {
    for (uint8_t v = 0; v <= 24; ++v) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TInputFixture f(v);
        const TVexLogicSetup& logic = *f.Setup.Logic;
        // The logic part refers back to the very setup that holds it, so the addresses must match.
        EXPECT_EQ(&logic.Owner(), &f.Setup);
        EXPECT_EQ(logic.CountA, 1);
        EXPECT_EQ(logic.CountB, 1);
        EXPECT_EQ(logic.Sources, (std::vector<TVexSourceRecord>{{0, 0, 1.0, 0, {5.0}}}));
        // Seven slots, one per source number, each with the record's position or -1 if the source
        // has none.
        EXPECT_EQ(logic.SourceIndex, (std::array<int32_t, 7>{0, -1, -1, -1, -1, -1, -1}));
        EXPECT_EQ(logic.IndexOfSource(2), -1);
    }
}

TEST(InputSetupTest, AnalogSourcesAndSetsPerVersion) {
    // Having a record and being in a set are separate matters. Versions 10 to 13 have a record for
    // source 0 that neither set contains, and version 9 has source 4 in both sets though
    // IndexOfSource(4) is -1. A user of the sets must still check the index.
    const struct {
        TVersions Versions;
        std::vector<int> Order; // source numbers of the records
        std::bitset<8> SetA, SetB;
        int32_t CountA;
    } rows[] = {
        {{7}, {1, 0, 4}, Sources({1, 4}), Sources({1, 4}), 2},
        {{10, 11, 12, 13}, {1, 0}, Sources({1}), Sources({}), 2},
        {{14, 15, 16}, {1, 0, 4, 6, 2}, Sources({1, 2, 4, 6}), Sources({1, 4, 6}), 2},
        {{19, 20}, {1, 0, 2, 3}, Sources({1, 3}), Sources({}), 4},
        {{8}, {1, 0, 4, 2}, Sources({1, 2, 4}), Sources({1, 4}), 2},
        {{21, 22, 23}, {1, 0, 4, 2}, Sources({1, 2, 4}), Sources({1, 4}), 4},
        // A source-5 record, yet source 4 in set A.
        {{9, 17, 18}, {1, 0, 5, 2}, Sources({1, 2, 4}), Sources({1, 4}), 2},
        {{24}, {1, 0, 5, 2}, Sources({1, 2, 4}), Sources({1, 4}), 4},
    };
    for (const auto& row : rows)
        for (uint8_t v : row.Versions) {
            SCOPED_TRACE(testing::Message() << "version " << int(v));
            TInputFixture f(v);
            const TVexAnalogSetup& analog = *f.Setup.Analog;
            std::vector<int> order;
            for (const auto& record : analog.Sources)
                order.push_back(record.Source);
            EXPECT_EQ(order, row.Order);
            // The expected index is worked out from Order: with {1, 0, 4}, source 4 is at position
            // 2 and source 2 gives -1.
            for (uint8_t s = 0; s < 7; ++s) {
                auto at = std::find(row.Order.begin(), row.Order.end(), s);
                EXPECT_EQ(analog.IndexOfSource(s), at == row.Order.end() ? -1 : at - row.Order.begin())
                    << "source " << int(s);
            }
            EXPECT_EQ(analog.SourceSetA, row.SetA);
            EXPECT_EQ(analog.SourceSetB, row.SetB);
            EXPECT_EQ(analog.CountA, row.CountA);
            EXPECT_EQ(analog.CountB, 2);
        }
}

TEST(InputSetupTest, EarlyVersionsDuplicateTheirSourceZeroRecord) {
    for (uint8_t v = 0; v <= 6; ++v) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TInputFixture f(v);
        const TVexAnalogSetup& analog = *f.Setup.Analog;
        // Versions 2 and 5 have four ranges where the other early ones have five. This matters for
        // their offset entries, which name a fifth.
        const std::vector<double> ranges = (v == 2 || v == 5)
                                               ? std::vector<double>{1.1, 3.5, 5.2, 9.2}
                                               : std::vector<double>{0.52, 1.1, 3.5, 5.2, 11.0};
        const TVexSourceRecord record{0, 0, 1.0, 0, ranges};
        EXPECT_EQ(analog.Sources, (std::vector<TVexSourceRecord>{record, record}));
        // Both records say source 0, yet slot 1 leads to the second of them. The index can't be
        // rebuilt from the records' Source fields in these versions.
        EXPECT_EQ(analog.SourceIndex, (std::array<int32_t, 7>{0, 1, -1, -1, -1, -1, -1}));
        EXPECT_EQ(analog.SourceSetA, Sources({0, 1}));
        EXPECT_EQ(analog.SourceSetB, Sources({0, 1}));
        EXPECT_EQ(analog.CountA, 2);
    }
}

// Reference ranges (source 1) and the ranges divided from them, as the doubles that the arithmetic gives.
const std::vector<double> RangesQS = {1.0267379679144384, 4.705882352941177, 9.411764705882353,
                                      21.64705882352941};
// Differs from RangesQS in the last range only.
const std::vector<double> RangesU80 = {1.0267379679144384, 4.705882352941177, 9.411764705882353,
                                       21.314878892733564};
const std::vector<double> RangesU120 = {1.1383399209486165, 5.217391304347826, 10.434782608695652,
                                        23.63171355498721};
// Differs from RangesU120 in the lowest range only.
const std::vector<double> RangesU120Low = {2.0124223602484475, 5.217391304347826, 10.434782608695652,
                                           23.63171355498721};
const std::vector<double> RangesT = {0.26, 1.2, 2.4, 6.32};
const std::vector<double> RangesR12 = {0.524, 2.4, 4.8, 11.04};
// Two groups end here by different ways: RangesU80 over 1.9607843137254901 and RangesU120 over
// 2.1739130434782608. The 2.4000000000000004 is what the division leaves, so writing 2.4 would
// fail the exact comparison.
const std::vector<double> RangesDivided2p4 = {0.5236363636363636, 2.4000000000000004, 4.800000000000001,
                                              10.870588235294118};

TEST(InputSetupTest, AnalogRecordsPerVersionGroup) {
    // Source 2 has scale 0.0 and repeats the reference ranges undivided, so its scale must not be
    // used as a divisor. The other records follow the division rule, including those whose scale
    // is below 1: in version 19, 0.26 / 0.2057 gives 1.264, a wider range than the reference.
    const struct {
        TVersions Versions;
        std::vector<TVexSourceRecord> Records;
    } rows[] = {
        {{7},
         {{1, 0, 1.0, 1, RangesQS},
          {0,
           0,
           1.9219569015725102,
           0,
           {0.5342148760330578, 2.4484848484848487, 4.896969696969697, 11.263030303030302}},
          {4,
           1,
           10.0,
           1,
           {0.10267379679144384, 0.47058823529411764, 0.9411764705882353, 2.164705882352941}}}},
        {{12, 13}, {{1, 0, 1.0, 1, RangesR12}, {0, 0, 1.0, 0, RangesR12}}},
        {{14, 15, 16},
         {{1, 0, 1.0, 1, RangesQS},
          {0, 0, 1.9607843137254901, 0, {0.5236363636363636, 2.4000000000000004, 4.800000000000001, 11.04}},
          {4, 1, 10.0, 1, {0.10267379679144384, 0.47058823529411764, 0.9411764705882353, 2.164705882352941}},
          {6,
           2,
           50.0,
           1,
           {0.020534759358288766, 0.09411764705882353, 0.18823529411764706, 0.43294117647058816}},
          {2, 3, 0.0, 1, RangesQS}}},
        {{19, 20},
         {{1, 1, 1.0, 1, RangesT},
          {0, 2, 0.20569620253164558, 0, {1.264, 5.833846153846153, 11.667692307692306, 30.724923076923076}},
          {2, 0, 0.0, 1, RangesT},
          {3,
           3,
           0.17692307692307693,
           1,
           {1.4695652173913043, 6.782608695652173, 13.565217391304346, 35.721739130434784}}}},
        {{21, 22},
         {{1, 1, 1.0, 1, RangesU80},
          {0, 3, 1.9607843137254901, 0, RangesDivided2p4},
          {4,
           2,
           10.090909090909092,
           1,
           {0.10174880763116055, 0.4663487016428193, 0.9326974032856385, 2.112285295676299}},
          {2, 0, 0.0, 1, RangesU80}}},
        {{8, 23},
         {{1, 1, 1.0, 1, RangesU120},
          {0, 3, 2.1739130434782608, 0, RangesDivided2p4},
          {4,
           2,
           10.090909090909092,
           1,
           {0.11280846063454757, 0.5170387779083431, 1.0340775558166861, 2.341881523467201}},
          {2, 0, 0.0, 1, RangesU120}}},
        {{9, 17, 18, 24},
         {{1, 1, 1.0, 1, RangesU120Low},
          {0,
           3,
           2.1739130434782608,
           0,
           {0.9257142857142858, 2.4000000000000004, 4.800000000000001, 10.870588235294118}},
          {5,
           2,
           20.607843137254903,
           1,
           {0.09765322585411114, 0.25317502999214, 0.50635005998428, 1.1467339593761634}},
          {2, 0, 0.0, 1, RangesU120Low}}},
    };
    for (const auto& row : rows)
        for (uint8_t v : row.Versions) {
            TInputFixture f(v);
            const auto& sources = f.Setup.Analog->Sources;
            // The loop indexes both lists by i, so unequal sizes have to end the test here.
            ASSERT_EQ(sources.size(), row.Records.size()) << "version " << int(v);
            for (size_t i = 0; i < sources.size(); ++i)
                EXPECT_EQ(sources[i], row.Records[i]) << "version " << int(v) << " record " << i;
        }
}

TEST(InputSetupTest, VersionsTenAndElevenScaleSourceZero) {
    for (uint8_t v : {10, 11}) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TInputFixture f(v);
        const auto& sources = f.Setup.Analog->Sources;
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_EQ(sources[0], (TVexSourceRecord{1, 0, 1.0, 1, {0.262, 1.2, 2.4, 6.328}}));
        EXPECT_EQ(sources[1].Scale, 0.1696928559307653);
        // Expected ranges are the reference over the scale, 1.2 / 0.16969... = 7.0716. They are
        // written as short decimals, so they get a tolerance, while the scale itself is compared
        // exactly.
        const double about[] = {1.543966, 7.0716, 14.1432, 37.290904};
        ASSERT_EQ(sources[1].Ranges.size(), 4u);
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(sources[1].Ranges[j], about[j], 1e-9) << "range " << j;
    }
}

TEST(InputSetupTest, ConverterPerVersion) {
    const struct {
        TVersions Versions;
        double Low, Span, Level, Ratio, Middle;
    } table[] = {
        {{0, 1, 2, 3, 4, 5, 6}, 0.0, 65536.0, 18.333333333333332, 0.41, 32768.0},
        {{12, 13}, 59.07692307692308, 196.9230769230769, 0.0, 0.5, 0.0},
        {{14, 15, 16, 19, 20, 21, 22, 23, 24}, 51.2, 204.8, 0.0, 0.5, 0.0},
        // Without the converter feature, although 8, 9, 17 and 18 are listed with the 51.2 models.
        {{7, 8, 9, 10, 11, 17, 18}, 0.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& row : table)
        for (uint8_t v : row.Versions) {
            SCOPED_TRACE(testing::Message() << "version " << int(v));
            TInputFixture f(v);
            // The converter object exists even in versions without the feature. Its zeros, not a
            // null pointer, tell that there is nothing to convert with.
            const TVexConverter& c = *f.Setup.Converter;
            EXPECT_EQ(c.Low, row.Low);
            EXPECT_EQ(c.Span, row.Span);
            EXPECT_EQ(c.Level, row.Level);
            EXPECT_EQ(c.Ratio, row.Ratio);
            EXPECT_EQ(c.Middle, row.Middle);
        }
}

TEST(InputSetupTest, ValuesPerVersion) {
    const struct {
        TVersions Versions;
        double ValueB;
        int32_t MaskValue;
        double ValueC;
    } rows[] = {
        // 3 and 6 have the offset feature but no values for it.
        {{0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 19, 20}, 0.0, 255, 0.0},
        {{7}, 4.084967320261438, 255, 0.0},
        {{8, 9, 17, 18}, 6.038647342995169, 63, 0.0},
        {{14, 15, 16}, 8.169934640522875, 255, 0.78125},
        {{21, 22}, 8.169934640522875, 15, 0.0},
        {{23, 24}, 6.038647342995169, 15, 0.0},
    };
    for (const auto& row : rows)
        for (uint8_t v : row.Versions) {
            SCOPED_TRACE(testing::Message() << "version " << int(v));
            TInputFixture f(v);
            // The same in each version when the model's own features are used. The next test takes
            // feature 1 away.
            EXPECT_EQ(f.Setup.ValueA, 3.0);
            EXPECT_EQ(f.Setup.ValueB, row.ValueB);
            EXPECT_EQ(f.Setup.MaskValue, row.MaskValue);
            EXPECT_EQ(f.Setup.ValueC, row.ValueC);
        }
}

TEST(InputSetupTest, FeaturesGateValuesAndConverter) {
    // Each row flips one feature of the model's own set.
    const struct {
        uint8_t Version;
        int Feature;
    } rows[] = {{0, 21}, {14, 21}, {8, 21}, {14, 22}, {8, 22}, {14, 1}};
    // Flipping turns a feature on as well as off: version 8 has no converter of its own, so its
    // row with feature 21 adds one, while the rows for versions 0 and 14 remove theirs.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "version " << int(row.Version) << " feature " << row.Feature);
        TVexModel model(row.Version);
        TVexFeatures features = model.Features;
        features.flip(static_cast<size_t>(row.Feature));
        // The fixture builds its own model with its own features. The model above only supplies
        // the set to start from, and the setup must go by the changed set it is given.
        TInputFixture f(row.Version, features);
        const TVexConverter& c = *f.Setup.Converter;
        const bool converter = features.test(21);
        // Ratio and Span show whether the converter was filled in. Low can't, since it is 0.0 in
        // versions 0 to 6 even with the feature on.
        EXPECT_EQ(c.Ratio != 0.0, converter);
        EXPECT_EQ(c.Span != 0.0, converter);
        // Reached with the feature on for version 14, whose rows here flip other features, and for
        // version 8, which gains it and then gets the same 51.2.
        if (converter && row.Version != 0) {
            EXPECT_EQ(c.Low, 51.2);
        }
        EXPECT_EQ(f.Setup.ValueA, features.test(1) ? 3.0 : 0.0);
        // Without feature 22 all three values must fall back to neutral, whatever the version.
        // With it on, the per-version values are covered by the test above.
        if (!features.test(22)) {
            EXPECT_EQ(f.Setup.ValueB, 0.0);
            EXPECT_EQ(f.Setup.MaskValue, 255);
            EXPECT_EQ(f.Setup.ValueC, 0.0);
        }
    }
}

using TMembers = std::vector<std::pair<int32_t, int32_t>>;

// Record r with its ranges 0 to 3.
TMembers AllRanges(int32_t r) {
    return {{r, 0}, {r, 1}, {r, 2}, {r, 3}};
}

// Offset entries by record position: (SourceRecord, OffsetFlag, Members), numbered from 0.
TEST(InputSetupTest, OffsetsPerVersionGroup) {
    using TEntry = std::tuple<int32_t, int32_t, TMembers>;
    // The first entry of each list has no members. From version 7 on, the second gathers range 0
    // of each record, and the later ones take ranges 0 to 3 of a single record. The first two
    // point at source 2's record where there is one, otherwise at source 0's: position 4 in
    // version 14, 3 in version 8, 1 in version 7.
    const struct {
        TVersions Versions;
        std::vector<TEntry> Entries;
    } rows[] = {
        {{0, 1, 2, 3, 4, 5, 6}, {{0, 0, {}}, {0, 0, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}}}},
        {{7}, {{1, 1, {}}, {1, 0, {{0, 0}, {1, 0}, {2, 0}}}, {0, 1, AllRanges(0)}, {2, 1, AllRanges(2)}}},
        {{10, 11, 12, 13}, {{1, 1, {}}, {1, 0, {{1, 0}, {0, 0}}}, {0, 1, AllRanges(0)}}},
        {{14, 15, 16},
         {{4, 1, {}},
          {4, 0, {{4, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}}},
          {0, 1, AllRanges(0)},
          {2, 1, AllRanges(2)},
          {3, 1, AllRanges(3)}}},
        {{19, 20}, {{2, 1, {}}, {2, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, {0, 1, AllRanges(0)}}},
        // Source 4 or 5 sits at the same position, so both kinds of the family look alike here.
        {{8, 9, 17, 18, 21, 22, 23, 24},
         {{3, 1, {}}, {3, 0, {{3, 0}, {0, 0}, {1, 0}, {2, 0}}}, {0, 1, AllRanges(0)}, {2, 1, AllRanges(2)}}},
    };
    for (const auto& row : rows)
        for (uint8_t v : row.Versions) {
            SCOPED_TRACE(testing::Message() << "version " << int(v));
            TInputFixture f(v);
            const auto& offsets = f.Setup.Offsets;
            ASSERT_EQ(offsets.size(), row.Entries.size());
            for (size_t i = 0; i < offsets.size(); ++i) {
                const auto& [record, flag, members] = row.Entries[i];
                // An entry's number must equal its position in the list. Members are a vector, so
                // their order counts too: {1, 0} before {0, 0} in version 10 is not the same as
                // the reverse.
                EXPECT_EQ(offsets[i], (TVexOffsetRecord{static_cast<uint8_t>(i), record, flag, members}))
                    << "entry " << i;
            }
        }
}

TEST(InputSetupTest, OffsetMembersNameExistingRanges) {
    for (uint8_t v = 0; v <= 24; ++v) {
        SCOPED_TRACE(testing::Message() << "version " << int(v));
        TInputFixture f(v);
        const auto& sources = f.Setup.Analog->Sources;
        int missing = 0;
        for (const auto& entry : f.Setup.Offsets) {
            // Positions are always valid in these versions, so a failure stops the test before the
            // position is used as an index below.
            ASSERT_GE(entry.SourceRecord, 0);
            ASSERT_LT(size_t(entry.SourceRecord), sources.size());
            for (auto [record, range] : entry.Members) {
                ASSERT_GE(record, 0);
                ASSERT_LT(size_t(record), sources.size());
                // A range index can lie past the end of its record's ranges, so code that follows
                // Members must compare it with Ranges.size() before reading.
                if (size_t(range) >= sources[record].Ranges.size()) ++missing;
            }
        }
        // Versions 2 and 5 list a fifth range that their source-0 record lacks.
        EXPECT_EQ(missing, (v == 2 || v == 5) ? 1 : 0);
    }
}

TEST(InputSetupTest, UnknownVersionHasNoAnalogSources) {
    // The owner is a version 0 model because the setup takes its version as a separate argument.
    // Only that argument, 25, is unknown here.
    TVexModel model(0);
    TVexInputSetup setup(model, 25, model.Features);
    EXPECT_TRUE(setup.Analog->Sources.empty());
    // With no records each slot must be -1. A slot left at 0 would point into the empty list.
    EXPECT_EQ(setup.Analog->SourceIndex, (std::array<int32_t, 7>{-1, -1, -1, -1, -1, -1, -1}));
    EXPECT_TRUE(setup.Offsets.empty());
    // The logic part doesn't depend on the version, so it is complete even for an unknown one.
    EXPECT_EQ(setup.Logic->Sources.size(), 1u);
}

} // namespace
