/*
 * Builds the input description of one model version by matching the version against constant
 * tables whose rows carry the set of versions they apply to. Analog records are added in table
 * order; the first receives its ranges and the others are derived from it. The offset entries come
 * last, because their source numbers are turned into record positions through the index that the
 * analog setup filled. All of this happens in the constructors, and the parts only store the
 * reference to their owner, which is still under construction at that point.
 */
#include "model/VexInputSetup.h"

#include <initializer_list>

#include "model/VexVersionSet.h"

namespace {

// Source n becomes bit n, so {1, 4} gives 2 + 16 = 18; numbers above 7 do not fit the set.
constexpr std::bitset<8> SourceSet(std::initializer_list<int> sources) {
    unsigned long long bits = 0;
    for (int s : sources)
        bits |= 1ull << s;
    return bits;
}

// The analog families; versions outside every family get no analog sources.
constexpr TVexVersionSet GroupP = VexVersionRanges({{0, 6}});
constexpr TVexVersionSet GroupQ = VexVersionRanges({{7, 7}});
constexpr TVexVersionSet GroupR = VexVersionRanges({{10, 13}});
constexpr TVexVersionSet GroupS = VexVersionRanges({{14, 16}});
constexpr TVexVersionSet GroupT = VexVersionRanges({{19, 20}});
// GroupU4 and GroupU5 split this set without overlap, so a version of family U gets a record for
// either source 4 or source 5.
constexpr TVexVersionSet GroupU = VexVersionRanges({{8, 9}, {17, 18}, {21, 24}});
// The fourth analog source of family U is 4 or 5.
constexpr TVexVersionSet GroupU4 = VexVersionRanges({{8, 8}, {21, 23}});
constexpr TVexVersionSet GroupU5 = VexVersionRanges({{9, 9}, {17, 18}, {24, 24}});

constexpr int ValueAFeature = 1;
constexpr int ConverterFeature = 21;
constexpr int OffsetFeature = 22;

struct TAnalogShape {
    TVexVersionSet Versions;
    std::bitset<8> SetA;
    std::bitset<8> SetB;
    int32_t CountA;
};

constexpr TAnalogShape AnalogShapes[] = {
    {GroupP, SourceSet({0, 1}), SourceSet({0, 1}), 2},
    {GroupQ, SourceSet({1, 4}), SourceSet({1, 4}), 2},
    {GroupR, SourceSet({1}), SourceSet({}), 2},
    {GroupS, SourceSet({1, 2, 4, 6}), SourceSet({1, 4, 6}), 2},
    {GroupT, SourceSet({1, 3}), SourceSet({}), 4},
    {VexVersionRanges({{21, 24}}), SourceSet({1, 2, 4}), SourceSet({1, 4}), 4},
    {VexVersionRanges({{8, 9}, {17, 18}}), SourceSet({1, 2, 4}), SourceSet({1, 4}), 2},
};

// Analog records of families Q to U in the order they are added; the first, for source 1, holds the
// reference ranges that the others are scaled from.
struct TSourceRow {
    TVexVersionSet Versions;
    uint8_t Source;
    int32_t Selector;
    // Divisor for the reference ranges, so a larger value means smaller ranges; 0 marks a record
    // that takes them unchanged.
    double Scale;
    int32_t SourceFlag;
};

constexpr TSourceRow SourceRows[] = {
    {GroupQ, 1, 0, 1.0, 1},
    {GroupQ, 0, 0, 3300.0 / 1717.0, 0},
    {GroupQ, 4, 1, 10.0, 1},

    {GroupR, 1, 0, 1.0, 1},
    {VexVersionRanges({{10, 11}}), 0, 0, 1000.0 / 5893.0, 0},
    {VexVersionRanges({{12, 13}}), 0, 0, 1.0, 0},

    {GroupS, 1, 0, 1.0, 1},
    {GroupS, 0, 0, 100.0 / 51.0, 0},
    {GroupS, 4, 1, 10.0, 1},
    {GroupS, 6, 2, 50.0, 1},
    {GroupS, 2, 3, 0.0, 1},

    {GroupT, 1, 1, 1.0, 1},
    {GroupT, 0, 2, 65.0 / 316.0, 0},
    {GroupT, 2, 0, 0.0, 1},
    {GroupT, 3, 3, 23.0 / 130.0, 1},

    {GroupU, 1, 1, 1.0, 1},
    {VexVersionRanges({{21, 22}}), 0, 3, 100.0 / 51.0, 0},
    {VexVersionRanges({{8, 9}, {17, 18}, {23, 24}}), 0, 3, 50.0 / 23.0, 0},
    {GroupU4, 4, 2, 111.0 / 11.0, 1},
    {GroupU5, 5, 2, 1051.0 / 51.0, 1},
    {GroupU, 2, 0, 0.0, 1},
};

// Reference ranges given as measured values.
struct TFixedRanges {
    TVexVersionSet Versions;
    double Ranges[4];
};

// Together with DerivedRanges this gives each version of families Q to U one set of reference
// ranges. A version listed in both tables would end with the derived values, since that loop runs
// later.
constexpr TFixedRanges FixedRanges[] = {
    {VexVersionRanges({{10, 11}}), {0.262, 1.2, 2.4, 6.328}},
    {VexVersionRanges({{12, 13}}), {0.524, 2.4, 4.8, 11.04}},
    {GroupT, {0.26, 1.2, 2.4, 6.32}},
};

// Reference ranges derived from the second one: r0 = r1 * Low, r2 = r1 * 2, r3 = r1 * High.
struct TDerivedRanges {
    TVexVersionSet Versions;
    double R1;
    double Low;
    double High;
};

// For version 9 the second range is 120 / 23 = 5.217, which gives 2.012, 5.217, 10.435 and 23.632.
constexpr TDerivedRanges DerivedRanges[] = {
    {GroupQ | GroupS, 80.0 / 17.0, 12.0 / 55.0, 4.6},
    {VexVersionRanges({{21, 22}}), 80.0 / 17.0, 12.0 / 55.0, 77.0 / 17.0},
    {VexVersionRanges({{8, 8}, {23, 23}}), 120.0 / 23.0, 12.0 / 55.0, 77.0 / 17.0},
    {GroupU5, 120.0 / 23.0, 27.0 / 70.0, 77.0 / 17.0},
};

// Early models have one source-0 record, duplicated; versions 2 and 5 lack its lowest range.
constexpr TVexVersionSet ShortEarlyRanges = VexVersionRanges({{2, 2}, {5, 5}});

struct TConverterLow {
    TVexVersionSet Versions;
    double Low;
};

constexpr TConverterLow ConverterLows[] = {
    {VexVersionRanges({{12, 13}}), 768.0 / 13.0},
    {VexVersionRanges({{8, 9}, {14, 24}}), 51.2},
};

struct TOffsetValues {
    TVexVersionSet Versions;
    double ValueB;
    int32_t MaskValue;
    double ValueC;
};

constexpr TOffsetValues OffsetValues[] = {
    {VexVersionRanges({{7, 7}}), 625.0 / 153.0, 255, 0.0},
    {GroupS, 1250.0 / 153.0, 255, 0.78125},
    {VexVersionRanges({{21, 22}}), 1250.0 / 153.0, 15, 0.0},
    {VexVersionRanges({{8, 9}, {17, 18}}), 1250.0 / 207.0, 63, 0.0},
    {VexVersionRanges({{23, 24}}), 1250.0 / 207.0, 15, 0.0},
};

// Ranges First to Last of the record for Source; a default run is empty.
struct TMemberRun {
    // The default -1 must not reach IndexOfSource, where it would arrive as 255; an empty run has
    // no iterations, so it is not looked up.
    int Source = -1;
    int First = 0;
    int Last = -1;
};

// Offset entries of each family in order, by the source of the record they refer to.
struct TOffsetRow {
    TVexVersionSet Versions;
    int Source;
    int32_t OffsetFlag;
    std::array<TMemberRun, 5> Members;
};

// The order of a family's rows matters, because an entry's position becomes its Number. In family
// Q, sources 1, 0 and 4 sit at positions 0, 1 and 2, so the second entry refers to record 1 and
// covers the pairs (0, 0), (1, 0) and (2, 0).
constexpr TOffsetRow OffsetRows[] = {
    {GroupP, 0, 0, {}},
    {GroupP, 0, 0, {{{0, 0, 4}}}},

    {GroupQ, 0, 1, {}},
    {GroupQ, 0, 0, {{{1, 0, 0}, {0, 0, 0}, {4, 0, 0}}}},
    {GroupQ, 1, 1, {{{1, 0, 3}}}},
    {GroupQ, 4, 1, {{{4, 0, 3}}}},

    {GroupR, 0, 1, {}},
    {GroupR, 0, 0, {{{0, 0, 0}, {1, 0, 0}}}},
    {GroupR, 1, 1, {{{1, 0, 3}}}},

    {GroupS, 2, 1, {}},
    {GroupS, 2, 0, {{{2, 0, 0}, {1, 0, 0}, {0, 0, 0}, {4, 0, 0}, {6, 0, 0}}}},
    {GroupS, 1, 1, {{{1, 0, 3}}}},
    {GroupS, 4, 1, {{{4, 0, 3}}}},
    {GroupS, 6, 1, {{{6, 0, 3}}}},

    {GroupT, 2, 1, {}},
    {GroupT, 2, 0, {{{1, 0, 0}, {0, 0, 0}, {2, 0, 0}, {3, 0, 0}}}},
    {GroupT, 1, 1, {{{1, 0, 3}}}},

    {GroupU4, 2, 1, {}},
    {GroupU4, 2, 0, {{{2, 0, 0}, {1, 0, 0}, {0, 0, 0}, {4, 0, 0}}}},
    {GroupU4, 1, 1, {{{1, 0, 3}}}},
    {GroupU4, 4, 1, {{{4, 0, 3}}}},

    {GroupU5, 2, 1, {}},
    {GroupU5, 2, 0, {{{2, 0, 0}, {1, 0, 0}, {0, 0, 0}, {5, 0, 0}}}},
    {GroupU5, 1, 1, {{{1, 0, 3}}}},
    {GroupU5, 5, 1, {{{5, 0, 3}}}},
};

} // namespace

TVexChannelSetup::TVexChannelSetup(const TVexInputSetup& owner) : FOwner(owner) {
    // The array has no initializer of its own, so it must be filled before a record is added.
    SourceIndex.fill(-1);
}

TVexSourceRecord& TVexChannelSetup::AddSource(const TVexSourceRecord& record) {
    // The size before the append is the new record's position. A second record for the same source
    // would move the index to the later one.
    SourceIndex[record.Source] = static_cast<int32_t>(Sources.size());
    // The returned reference holds only until the next append, which may move the records.
    return Sources.emplace_back(record);
}

TVexLogicSetup::TVexLogicSetup(const TVexInputSetup& owner, uint8_t, const TVexFeatures&)
    : TVexChannelSetup(owner) {
    CountA = 1;
    CountB = 1;
    // The logic setup does not depend on the version: it has one record with the single range 5.0,
    // and a lookup of sources 1 to 6 gives -1.
    AddSource({0, 0, 1.0, 0, {5.0}});
}

// There are three outcomes: the early family gets two equal records and returns, families Q to U
// build scaled records from the tables, and other versions end with no records.
TVexAnalogSetup::TVexAnalogSetup(const TVexInputSetup& owner, uint8_t version, const TVexFeatures&)
    : TVexChannelSetup(owner) {
    CountA = 2;
    CountB = 2;
    for (const TAnalogShape& shape : AnalogShapes)
        if (VexHasVersion(shape.Versions, version)) {
            SourceSetA = shape.SetA;
            SourceSetB = shape.SetB;
            CountA = shape.CountA;
        }

    if (VexHasVersion(GroupP, version)) {
        TVexSourceRecord record{0, 0, 1.0, 0, {}};
        if (VexHasVersion(ShortEarlyRanges, version))
            record.Ranges = {1.1, 3.5, 5.2, 9.2};
        else
            record.Ranges = {0.52, 1.1, 3.5, 5.2, 11.0};
        // The second record is a full copy, its source number included.
        Sources = {record, record};
        // Set by hand because AddSource goes by the record's own source number, which is 0 in both
        // copies; this way source 1 finds the second copy.
        SourceIndex[0] = 0;
        SourceIndex[1] = 1;
        return;
    }

    for (const TSourceRow& row : SourceRows)
        if (VexHasVersion(row.Versions, version))
            AddSource({row.Source, row.Selector, row.Scale, row.SourceFlag, {}});
    // Sources[0] is read below, so a version without rows has to leave here.
    if (Sources.empty()) return;

    // This reference stays valid because no record is added after this point.
    std::vector<double>& reference = Sources[0].Ranges;
    for (const TFixedRanges& row : FixedRanges)
        if (VexHasVersion(row.Versions, version))
            reference.assign(std::begin(row.Ranges), std::end(row.Ranges));
    for (const TDerivedRanges& row : DerivedRanges)
        if (VexHasVersion(row.Versions, version))
            reference = {row.R1 * row.Low, row.R1, row.R1 * 2.0, row.R1 * row.High};

    // For version 7 the second reference range is 80 / 17 = 4.706; source 0 divides it by 3300 /
    // 1717 = 1.922 and gets 2.448, while source 4 divides it by 10 and gets 0.471.
    for (size_t i = 1; i < Sources.size(); ++i) {
        TVexSourceRecord& record = Sources[i];
        record.Ranges = Sources[0].Ranges;
        if (record.Scale != 0.0)
            for (double& range : record.Ranges)
                range /= record.Scale;
    }
}

TVexConverter::TVexConverter(const TVexInputSetup& owner, uint8_t version, const TVexFeatures& features)
    : FOwner(owner) {
    // Without the feature all values stay at zero.
    if (!features.test(ConverterFeature)) return;
    Ratio = 0.5;
    for (const TConverterLow& row : ConverterLows)
        if (VexHasVersion(row.Versions, version)) {
            Low = row.Low;
            // A Low of 51.2 leaves a span of 204.8.
            Span = 256.0 - Low;
        }
    if (VexHasVersion(GroupP, version)) {
        // Level and ratio of the early models' input divider.
        const double a = 3.3, b = 180.0, c = 820.0;
        // This gives 1000 * 3.3 / 180 = 18.333, and the ratio becomes (18.333 - 3.3) / 36.667 =
        // 0.41, replacing the 0.5 set above.
        Level = (b + c) * a / b;
        Ratio = (Level - a) / (2.0 * Level);
        Low = 0.0;
        Span = 65536;
        // Only the early family sets Middle, here to 32768; it stays 0 for the others.
        Middle = Span * 0.5;
    }
}

TVexInputSetup::TVexInputSetup(const TVexModel& owner, uint8_t version, const TVexFeatures& features)
    : FOwner(owner) {
    // The parts must not read this object's values in their constructors, as those are assigned
    // further down.
    Logic = std::make_unique<TVexLogicSetup>(*this, version, features);
    Analog = std::make_unique<TVexAnalogSetup>(*this, version, features);
    Converter = std::make_unique<TVexConverter>(*this, version, features);

    ValueA = features.test(ValueAFeature) ? 3.0 : 0.0;
    ValueB = 0.0;
    MaskValue = 255;
    ValueC = 0.0;
    // A version that has the feature but no row, such as version 3, keeps the defaults above.
    if (features.test(OffsetFeature))
        for (const TOffsetValues& row : OffsetValues)
            if (VexHasVersion(row.Versions, version)) {
                ValueB = row.ValueB;
                MaskValue = row.MaskValue;
                ValueC = row.ValueC;
            }

    // Turns a source number into the position of its analog record, so Analog must exist by now.
    const auto record = [this](int source) { return Analog->IndexOfSource(static_cast<uint8_t>(source)); };
    for (const TOffsetRow& row : OffsetRows) {
        if (!VexHasVersion(row.Versions, version)) continue;
        TVexOffsetRecord& entry = Offsets.emplace_back();
        // The entry is already in the list, hence the minus one.
        entry.Number = static_cast<uint8_t>(Offsets.size() - 1);
        entry.SourceRecord = record(row.Source);
        entry.OffsetFlag = row.OffsetFlag;
        for (const TMemberRun& run : row.Members)
            for (int range = run.First; range <= run.Last; ++range)
                entry.Members.emplace_back(record(run.Source), range);
    }
}

TVexInputSetup::~TVexInputSetup() = default;
