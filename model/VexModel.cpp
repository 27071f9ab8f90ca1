/*
 * Derives the constants, features, owned parts and register table of a model from its version
 * number. The version selects a row of feature numbers, and later choices test either those
 * features or the version itself. The constructor therefore settles the features before it creates
 * the input and trigger setups and fills the register table, which take them as an argument. The
 * register table is filled by a sequence of conditional steps, with the modal family leaving
 * early.
 */
#include "model/VexModel.h"

#include <initializer_list>

#include "model/VexClocks.h"
#include "model/VexInputSetup.h"
#include "model/VexTraceModes.h"
#include "model/VexTriggerSetup.h"
#include "discovery/VexCatalogue.h"

namespace {

// The shift is done in 64 bits because feature numbers go up to 37; numbers must stay below 64.
constexpr uint64_t Bits(std::initializer_list<int> numbers) {
    uint64_t mask = 0;
    for (int n : numbers)
        mask |= uint64_t{1} << n;
    return mask;
}

// The range check comes first because shifting a 64-bit value by 64 or more is undefined. For the
// set {14, 15} and version 15, the shift brings bit 15 down to bit 0 and the result is true.
bool InSet(uint64_t versions, uint8_t version) {
    return version < 64 && (versions >> version & 1u) != 0;
}

// Versions 0..6 vary one base set; the later families each have their own.
constexpr uint64_t ModalBase = Bits({1, 4, 6, 7, 10, 13, 15, 16, 17, 18, 21, 30, 32, 33, 34, 35, 36, 37});

struct TFeatureRow {
    uint64_t Versions;
    uint64_t Features;
};

// Each version from 0 to 24 is in exactly one row. The modal rows are edits of the base set:
// version 4 loses 7, 32 and 37 of its 18 features and keeps 15.
constexpr TFeatureRow FeatureRows[] = {
    {Bits({0, 2, 5}), ModalBase & ~Bits({35})},
    {Bits({1}), ModalBase & ~Bits({7})},
    {Bits({3, 6}), ModalBase | Bits({22})},
    {Bits({4}), ModalBase & ~Bits({7, 32, 37})},
    {Bits({7}), Bits({1, 2, 4, 5, 8, 9, 15, 17, 18, 22, 23, 25, 26, 27, 29})},
    {Bits({8, 9}), Bits({1, 3, 8, 10, 12, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 28, 29, 30, 31, 32})},
    {Bits({10, 11}), Bits({0, 1, 4})},
    {Bits({12}), Bits({1, 2, 4, 8, 11, 15, 17, 21})},
    {Bits({13}), Bits({1, 2, 4, 8, 11, 15, 17, 18, 21})},
    {Bits({14, 15}), Bits({1, 2, 4, 5, 8, 9, 11, 15, 17, 18, 21, 22, 23, 24, 29})},
    {Bits({16}), Bits({1, 2, 4, 5, 6, 8, 9, 10, 11, 15, 16, 17, 18, 21, 22, 23, 24, 29, 30, 32})},
    {Bits({17, 18}), Bits({1, 3, 7, 8, 10, 11, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 29, 30, 31, 32})},
    {Bits({19, 20}), Bits({1, 3, 8, 15, 17, 21, 23, 24, 29})},
    {Bits({21}), Bits({1, 3, 8, 15, 17, 18, 19, 21, 22, 23, 24, 29})},
    {Bits({22, 23, 24}), Bits({1, 3, 8, 10, 15, 17, 18, 19, 21, 22, 23, 24, 29, 30, 32})},
};

// An unlisted version gets an empty set rather than an error, and so takes the non-modal path.
TVexFeatures FeaturesOf(uint8_t version) {
    for (const TFeatureRow& row : FeatureRows)
        if (InSet(row.Versions, version)) return TVexFeatures(row.Features);
    return {};
}

// Analog levels of the models with an analog front end (feature 11); the fourth level is always 10.
struct TAnalogRow {
    uint64_t Versions;
    std::array<double, 5> Levels;
};

// The rows match the versions that have feature 11; giving another version that feature means
// adding a row here too.
constexpr TAnalogRow AnalogRows[] = {
    {Bits({12, 13}), {5.0, -5.0, -5.6, 10.0, -0.6}},
    {Bits({14}), {5.0, -4.2, -4.2, 10.0, 0.8}},
    {Bits({15, 16}), {5.0, -5.0, -7.4, 10.0, 2.6}},
    {Bits({17, 18}), {5.0, -5.0, -7.5, 10.0, 2.5}},
};

// Only the first 13 of the 23 counts are listed and the rest are zero. The constructor replaces
// entries 11 and 12 for versions 23 and 24.
constexpr std::array<uint32_t, 23> BaseTriggerCounts = {0, 0, 1, 2, 2, 3, 0, 2, 2, 4, 4, 25, 7};

constexpr std::array<std::pair<uint32_t, uint32_t>, 5> Grids = {
    {{127, 83}, {40, 27}, {25, 15}, {18, 11}, {17, 10}}};

// One register-table assignment: the entry and every field it gets.
struct TRegRow {
    uint8_t Entry;
    uint8_t Kind;
    int32_t Width;
    int32_t Address;
    uint8_t Flag;
};

// Replaces whole entries, flag included. The index is not checked, so the table must already have
// its full length.
void Put(TVexVMRTable& table, std::initializer_list<TRegRow> rows) {
    for (const TRegRow& r : rows)
        table[r.Entry] = {r.Kind, r.Width, r.Address, r.Flag};
}

// Builds the table rule by rule; rows are {entry, kind, width, address, flag}, later rows overwrite
// earlier ones, untouched entries keep kind 0, width 1, address 0, flag 0.
void FillRegisterTable(TVexVMRTable& t, uint8_t version, const TVexFeatures& features) {
    const auto has = [&](int n) { return features.test(static_cast<size_t>(n)); };
    Put(t, {{5, 1, 1, 7, 0},
            {27, 0, 1, 44, 0},
            {28, 0, 1, 45, 0},
            {41, 0, 1, 55, 0},
            {42, 0, 1, 56, 0},
            {47, 0, 1, 61, 0},
            {48, 0, 1, 62, 0}});
    // Entries may overlap: in this layout entry 26 spans addresses 44 and 45, the same bytes that
    // entries 27 and 28 name singly.
    if (has(TVexModel::ModalFamilyFeature)) {
        Put(t, {{0, 1, 3, 8, 1},    {3, 1, 1, 5, 0},    {4, 1, 1, 6, 0},    {9, 0, 1, 30, 0},
                {10, 0, 1, 48, 0},  {11, 0, 2, 24, 0},  {12, 0, 2, 26, 0},  {13, 0, 2, 28, 0},
                {14, 0, 2, 22, 0},  {15, 0, 1, 54, 0},  {20, 0, 1, 33, 0},  {21, 0, 4, 34, 0},
                {23, 0, 2, 38, 0},  {24, 0, 2, 42, 0},  {26, 0, 2, 44, 0},  {29, 0, 1, 49, 0},
                {33, 0, 2, 46, 0},  {34, 0, 2, 20, 0},  {43, 0, 1, 57, 0},  {44, 0, 2, 58, 0},
                {45, 0, 2, 50, 0},  {46, 0, 2, 52, 0},  {59, 2, 2, 102, 0}, {60, 2, 2, 100, 0},
                {61, 2, 2, 104, 0}, {66, 0, 2, 68, 0},  {86, 2, 1, 123, 0}, {87, 2, 1, 124, 0},
                {89, 2, 1, 250, 0}, {90, 2, 1, 251, 0}, {91, 2, 1, 252, 0}});
        if (has(22)) Put(t, {{76, 2, 2, 108, 0}, {77, 2, 2, 110, 0}});
        // The rules below must not run for the modal family, as they would move entries both
        // layouts use, for instance entry 11 from two bytes at 24 to one byte at 25.
        return;
    }

    if (has(15)) Put(t, {{10, 0, 1, 48, 0}});
    if (has(32)) Put(t, {{15, 0, 1, 28, 0}});
    // Entries 14, 9, 11, 12 and 13 take one byte each, at 23 to 27 in that order, where the modal
    // layout gives all but entry 9 two bytes.
    Put(t, {{3, 1, 1, 5, 0},
            {4, 1, 1, 6, 0},
            {20, 0, 1, 33, 0},
            {21, 0, 4, 34, 0},
            {25, 0, 2, 42, 0},
            {14, 0, 1, 23, 0},
            {9, 0, 1, 24, 0},
            {11, 0, 1, 25, 0},
            {12, 0, 1, 26, 0},
            {13, 0, 1, 27, 0},
            {8, 0, 1, 15, 0}});
    if (has(31)) Put(t, {{7, 0, 1, 14, 0}});
    Put(t, {{22, 0, 4, 38, 0}});
    if (InSet(Bits({7, 10, 11, 12, 13}), version))
        Put(t, {{0, 1, 2, 3, 1}});
    else
        Put(t, {{0, 1, 3, 8, 1}});
    // Shares address 14 with entry 7 above; no non-modal version has both features 4 and 31.
    if (has(4)) Put(t, {{6, 0, 1, 14, 0}});
    if (has(10)) Put(t, {{30, 1, 1, 21, 0}, {31, 1, 1, 22, 0}});
    if (has(8)) Put(t, {{32, 1, 1, 49, 0}});
    if (has(20)) Put(t, {{36, 1, 1, 50, 0}});
    if (has(17)) {
        Put(t, {{38, 0, 1, 52, 0}});
        // Without feature 19, address 104 belongs to entry 61. With it, entries 62 and 63 take 104
        // and 105, and versions 21 to 24 extend the block to 107.
        if (has(19)) {
            Put(t, {{62, 2, 1, 104, 0}, {63, 2, 1, 105, 0}});
            if (InSet(Bits({21, 22, 23, 24}), version)) Put(t, {{64, 2, 1, 106, 0}, {65, 2, 1, 107, 0}});
        } else {
            Put(t, {{61, 2, 1, 104, 0}});
        }
    }
    if (has(12)) Put(t, {{71, 2, 1, 120, 0}, {72, 2, 1, 121, 0}, {75, 2, 1, 122, 0}});
    // Addresses 105 to 107 suit only versions without feature 19. Versions 17 and 18 have both
    // features, so entry 63 already sits at 105 and the three entries go to 120 to 122 instead.
    if (has(11)) {
        Put(t, {{39, 0, 1, 53, 0}, {40, 0, 1, 54, 0}});
        // Versions 17 and 18 keep their digital trigger registers where feature 12 put them.
        if (version == 17 || version == 18)
            Put(t, {{71, 2, 1, 120, 0}, {72, 2, 1, 121, 0}, {75, 2, 1, 122, 0}});
        else
            Put(t, {{71, 2, 1, 105, 0}, {72, 2, 1, 106, 0}, {75, 2, 1, 107, 0}});
    }
    if (has(18)) Put(t, {{44, 0, 2, 59, 0}});
    if (has(21)) {
        // Address 100 is used either by entry 54 alone or as the start of a run of four entries,
        // so the two cases must exclude each other.
        if (has(4))
            Put(t, {{54, 2, 1, 100, 0}});
        else
            Put(t, {{55, 2, 1, 100, 0}, {56, 2, 1, 101, 0}, {57, 2, 1, 102, 0}, {58, 2, 1, 103, 0}});
    }
    if (has(22)) Put(t, {{76, 2, 2, 108, 0}, {77, 2, 2, 110, 0}, {78, 2, 2, 112, 0}, {79, 2, 2, 114, 0}});
    // The list names exclusions, so a version added later gets entry 82 unless it is put here.
    // Versions 19 and 20 have equal features, so only the version number can separate them.
    if (!InSet(Bits({7, 10, 11, 12, 13, 14, 15, 16, 19}), version)) Put(t, {{82, 2, 1, 116, 0}});
    if (has(23)) {
        Put(t, {{50, 2, 1, 96, 0}, {51, 2, 1, 97, 0}});
        if (!has(4)) Put(t, {{52, 2, 1, 98, 0}, {53, 2, 1, 99, 0}});
    }
    if (has(16)) Put(t, {{49, 0, 1, 63, 0}, {86, 2, 1, 123, 0}, {87, 2, 1, 124, 0}, {88, 2, 1, 125, 0}});
}

} // namespace

TVexModel::TVexModel(uint8_t version) : NotVersion2Or5(version != 2 && version != 5), Version(version) {
    ID = VexIDOfVersion(version);
    // Has to come before the first HasFeature call and before the parts that receive Features.
    Features = FeaturesOf(version);
    const bool modal = HasFeature(ModalFamilyFeature);

    DisplayGrids = Grids;
    Reserved = 0;
    TraceModes = std::make_unique<TVexTraceModes>(*this, version);

    SampleDepth = modal ? 65536 : 256;
    PageSize = 256;
    ByteMask = 255;
    for (uint32_t i = 0; i < ChannelOrder.size(); ++i)
        ChannelOrder[i] = i;
    CrystalSelect = 0;
    // CrystalSelect picks the divisor, so it must be set first.
    CrystalRatio = 2000000 / CrystalFrequencies[CrystalSelect];
    SettleDelay = 800;
    ResetDelay = 3400;
    ReadyDelay = 2000;
    BlockSize = InSet(Bits({10, 11}), version) ? 8 : 256;
    // The three sets do not overlap, so the order of the tests does not affect the result.
    BoardRevision = InSet(Bits({14, 15, 16}), version)       ? 2
                    : InSet(Bits({17, 18}), version)         ? 3
                    : InSet(Bits({21, 22, 23, 24}), version) ? 1
                                                             : 0;
    // Without feature 11 neither the range count nor the levels are assigned here.
    if (HasFeature(11)) {
        AnalogRangeCount = InSet(Bits({17, 18}), version) ? 7 : 2;
        for (const TAnalogRow& row : AnalogRows)
            if (InSet(row.Versions, version)) AnalogLevels = row.Levels;
    }
    AnalogScale = version == 12 ? 11600 : InSet(Bits({7, 13, 14, 15, 16}), version) ? 12800 : 1600;
    ConfigSize = InSet(Bits({7, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}), version) ? 51
                 : InSet(Bits({12, 13}), version)                                            ? 59
                                                                                             : 0;
    TriggerStages = 9;
    TriggerClock = modal ? 50000000.0 : 100000000.0;
    TriggerInputs = 2;
    TriggerCounts = BaseTriggerCounts;
    if (version == 23 || version == 24) {
        TriggerCounts[11] = 50;
        TriggerCounts[12] = 8;
    }

    // The model is still being built when it is passed on; the input setup only stores the
    // reference, so members assigned later, such as Clocks, do not matter to it.
    InputSetup = std::make_unique<TVexInputSetup>(*this, version, Features);
    TriggerSetup = std::make_unique<TVexTriggerSetup>(*this, version, Features);
    HasInputStage = version != 10;
    ChannelGroups = HasFeature(25) && version == 7 ? 2 : 1;

    Clocks = TVexClocks::CreateClocks(version);

    // Creates all entries with their defaults, since filling writes by index and does not extend
    // the table.
    RegisterTable = std::make_shared<TVexVMRTable>(RegisterCount);
    FillRegisterTable(*RegisterTable, version, Features);
}

TVexModel::~TVexModel() = default;
