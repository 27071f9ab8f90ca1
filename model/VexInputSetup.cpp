#include "model/VexInputSetup.h"

#include <initializer_list>

namespace {

using TVersionSet = uint32_t;

constexpr TVersionSet VersionRanges(std::initializer_list<std::pair<int, int>> ranges) {
    TVersionSet set = 0;
    for (auto [first, last] : ranges)
        for (int v = first; v <= last; ++v)
            set |= TVersionSet(1) << v;
    return set;
}

constexpr bool Contains(TVersionSet set, uint8_t version) {
    return version < 32 && (set >> version & 1);
}

constexpr std::bitset<8> SourceSet(std::initializer_list<int> sources) {
    unsigned long long bits = 0;
    for (int s : sources)
        bits |= 1ull << s;
    return bits;
}

// The analog families; versions outside every family get no analog sources.
constexpr TVersionSet GroupP = VersionRanges({{0, 6}});
constexpr TVersionSet GroupQ = VersionRanges({{7, 7}});
constexpr TVersionSet GroupR = VersionRanges({{10, 13}});
constexpr TVersionSet GroupS = VersionRanges({{14, 16}});
constexpr TVersionSet GroupT = VersionRanges({{19, 20}});
constexpr TVersionSet GroupU = VersionRanges({{8, 9}, {17, 18}, {21, 24}});
// The fourth analog source of family U is 4 or 5.
constexpr TVersionSet GroupU4 = VersionRanges({{8, 8}, {21, 23}});
constexpr TVersionSet GroupU5 = VersionRanges({{9, 9}, {17, 18}, {24, 24}});

constexpr int TemplateFeature = 1;
constexpr int ConverterFeature = 21;
constexpr int OffsetFeature = 22;

struct TAnalogShape {
    TVersionSet Versions;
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
    {VersionRanges({{21, 24}}), SourceSet({1, 2, 4}), SourceSet({1, 4}), 4},
    {VersionRanges({{8, 9}, {17, 18}}), SourceSet({1, 2, 4}), SourceSet({1, 4}), 2},
};

// Analog records of families Q to U in the order they are added; the first, for source 1, holds the
// reference ranges that the others are scaled from.
struct TSourceRow {
    TVersionSet Versions;
    uint8_t Source;
    int32_t Selector;
    double Scale;
    int32_t SourceFlag;
};

constexpr TSourceRow SourceRows[] = {
    {GroupQ, 1, 0, 1.0, 1},
    {GroupQ, 0, 0, 3300.0 / 1717.0, 0},
    {GroupQ, 4, 1, 10.0, 1},

    {GroupR, 1, 0, 1.0, 1},
    {VersionRanges({{10, 11}}), 0, 0, 1000.0 / 5893.0, 0},
    {VersionRanges({{12, 13}}), 0, 0, 1.0, 0},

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
    {VersionRanges({{21, 22}}), 0, 3, 100.0 / 51.0, 0},
    {VersionRanges({{8, 9}, {17, 18}, {23, 24}}), 0, 3, 50.0 / 23.0, 0},
    {GroupU4, 4, 2, 111.0 / 11.0, 1},
    {GroupU5, 5, 2, 1051.0 / 51.0, 1},
    {GroupU, 2, 0, 0.0, 1},
};

// Reference ranges given as measured values.
struct TFixedRanges {
    TVersionSet Versions;
    double Ranges[4];
};

constexpr TFixedRanges FixedRanges[] = {
    {VersionRanges({{10, 11}}), {0.262, 1.2, 2.4, 6.328}},
    {VersionRanges({{12, 13}}), {0.524, 2.4, 4.8, 11.04}},
    {GroupT, {0.26, 1.2, 2.4, 6.32}},
};

// Reference ranges derived from the second one: r0 = r1 * Low, r2 = r1 * 2, r3 = r1 * High.
struct TDerivedRanges {
    TVersionSet Versions;
    double R1;
    double Low;
    double High;
};

constexpr TDerivedRanges DerivedRanges[] = {
    {GroupQ | GroupS, 80.0 / 17.0, 12.0 / 55.0, 4.6},
    {VersionRanges({{21, 22}}), 80.0 / 17.0, 12.0 / 55.0, 77.0 / 17.0},
    {VersionRanges({{8, 8}, {23, 23}}), 120.0 / 23.0, 12.0 / 55.0, 77.0 / 17.0},
    {GroupU5, 120.0 / 23.0, 27.0 / 70.0, 77.0 / 17.0},
};

// Early models have one source-0 record, duplicated; versions 2 and 5 lack its lowest range.
constexpr TVersionSet ShortEarlyRanges = VersionRanges({{2, 2}, {5, 5}});

struct TConverterLow {
    TVersionSet Versions;
    double Low;
};

constexpr TConverterLow ConverterLows[] = {
    {VersionRanges({{12, 13}}), 768.0 / 13.0},
    {VersionRanges({{8, 9}, {14, 24}}), 51.2},
};

struct TOffsetValues {
    TVersionSet Versions;
    double ValueB;
    int32_t MaskValue;
    double ValueC;
};

constexpr TOffsetValues OffsetValues[] = {
    {VersionRanges({{7, 7}}), 625.0 / 153.0, 255, 0.0},
    {GroupS, 1250.0 / 153.0, 255, 0.78125},
    {VersionRanges({{21, 22}}), 1250.0 / 153.0, 15, 0.0},
    {VersionRanges({{8, 9}, {17, 18}}), 1250.0 / 207.0, 63, 0.0},
    {VersionRanges({{23, 24}}), 1250.0 / 207.0, 15, 0.0},
};

// Ranges First to Last of the record for Source; a default run is empty.
struct TMemberRun {
    int Source = -1;
    int First = 0;
    int Last = -1;
};

// Offset entries of each family in order, by the source of the record they refer to.
struct TOffsetRow {
    TVersionSet Versions;
    int Source;
    int32_t OffsetFlag;
    std::array<TMemberRun, 5> Members;
};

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
    SourceIndex.fill(-1);
}

TVexSourceRecord& TVexChannelSetup::AddSource(const TVexSourceRecord& record) {
    SourceIndex[record.Source] = static_cast<int32_t>(Sources.size());
    return Sources.emplace_back(record);
}

TVexLogicSetup::TVexLogicSetup(const TVexInputSetup& owner, uint8_t, const TVexFeatures&)
    : TVexChannelSetup(owner) {
    CountA = 1;
    CountB = 1;
    AddSource({0, 0, 1.0, 0, {5.0}});
}

TVexAnalogSetup::TVexAnalogSetup(const TVexInputSetup& owner, uint8_t version, const TVexFeatures&)
    : TVexChannelSetup(owner) {
    CountA = 2;
    CountB = 2;
    for (const TAnalogShape& shape : AnalogShapes)
        if (Contains(shape.Versions, version)) {
            SourceSetA = shape.SetA;
            SourceSetB = shape.SetB;
            CountA = shape.CountA;
        }

    if (Contains(GroupP, version)) {
        TVexSourceRecord record{0, 0, 1.0, 0, {}};
        if (Contains(ShortEarlyRanges, version))
            record.Ranges = {1.1, 3.5, 5.2, 9.2};
        else
            record.Ranges = {0.52, 1.1, 3.5, 5.2, 11.0};
        // The second record is a full copy, its source number included.
        Sources = {record, record};
        SourceIndex[0] = 0;
        SourceIndex[1] = 1;
        return;
    }

    for (const TSourceRow& row : SourceRows)
        if (Contains(row.Versions, version))
            AddSource({row.Source, row.Selector, row.Scale, row.SourceFlag, {}});
    if (Sources.empty()) return;

    std::vector<double>& reference = Sources[0].Ranges;
    for (const TFixedRanges& row : FixedRanges)
        if (Contains(row.Versions, version)) reference.assign(std::begin(row.Ranges), std::end(row.Ranges));
    for (const TDerivedRanges& row : DerivedRanges)
        if (Contains(row.Versions, version))
            reference = {row.R1 * row.Low, row.R1, row.R1 * 2.0, row.R1 * row.High};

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
    if (!features.test(ConverterFeature)) return;
    Ratio = 0.5;
    for (const TConverterLow& row : ConverterLows)
        if (Contains(row.Versions, version)) {
            Low = row.Low;
            Span = 256.0 - Low;
        }
    if (Contains(GroupP, version)) {
        // Level and ratio of the early models' input divider.
        const double a = 3.3, b = 180.0, c = 820.0;
        Level = (b + c) * a / b;
        Ratio = (Level - a) / (2.0 * Level);
        Low = 0.0;
        Span = 65536;
        Middle = Span * 0.5;
    }
}

TVexInputSetup::TVexInputSetup(const TVexModel& owner, uint8_t version, const TVexFeatures& features)
    : FOwner(owner) {
    Logic = std::make_unique<TVexLogicSetup>(*this, version, features);
    Analog = std::make_unique<TVexAnalogSetup>(*this, version, features);
    Converter = std::make_unique<TVexConverter>(*this, version, features);

    ValueA = features.test(TemplateFeature) ? 3.0 : 0.0;
    ValueB = 0.0;
    MaskValue = 255;
    ValueC = 0.0;
    if (features.test(OffsetFeature))
        for (const TOffsetValues& row : OffsetValues)
            if (Contains(row.Versions, version)) {
                ValueB = row.ValueB;
                MaskValue = row.MaskValue;
                ValueC = row.ValueC;
            }

    const auto record = [this](int source) { return Analog->IndexOfSource(static_cast<uint8_t>(source)); };
    for (const TOffsetRow& row : OffsetRows) {
        if (!Contains(row.Versions, version)) continue;
        TVexOffsetRecord& entry = Offsets.emplace_back();
        entry.Number = static_cast<uint8_t>(Offsets.size() - 1);
        entry.SourceRecord = record(row.Source);
        entry.OffsetFlag = row.OffsetFlag;
        for (const TMemberRun& run : row.Members)
            for (int range = run.First; range <= run.Last; ++range)
                entry.Members.emplace_back(record(run.Source), range);
    }
}

TVexInputSetup::~TVexInputSetup() = default;
