/*
 * Fills the trace-mode table of one model version and the set of modes that version offers, all in
 * the constructor. Versions below 7 copy a complete fixed table, while versions from 7 up start
 * from a common default and have the depth and the entries of modes 10 to 12 adjusted from small
 * tables keyed by version. Table and set are filled independently, so an entry holds values even
 * when its mode is not offered, and ModeSet has to be consulted to tell.
 */
#include "model/VexTraceModes.h"

#include <initializer_list>
#include <utility>

#include "model/VexVersionSet.h"

namespace {

// A set of mode numbers 0 to 31, written as inclusive ranges.
constexpr uint32_t ModeRanges(std::initializer_list<std::pair<int, int>> ranges) {
    // Works because modes and versions share the same 32-bit layout: {{1, 2}, {4, 4}} sets bits 1,
    // 2 and 4, which is 22.
    return VexVersionRanges(ranges);
}

// One less than the size of Modes, so entry 23 stays zero. EarlyModes is indexed by mode number,
// so its rows have to keep their order.
constexpr int ModeTotal = 23;
constexpr int32_t FullDepth = 1048576;

// Every mode starts as this; the version groups then change what differs.
constexpr TVexTraceMode DefaultMode{0, 0, 0, 2, 0, 2, FullDepth, 1, 1, 1, 1, 2047, true};

// The table of versions below 7 (FactorC and FactorD are always 1).
constexpr TVexTraceMode EarlyModes[ModeTotal] = {
    {0, 0, 0, 0, 2, 0, 12288, 1, 256, 1, 1, 543, true},
    {0, 2, 6, 1, 2, 0, 6144, 1, 256, 1, 1, 543, true},
    {0, 4, 1, 0, 2, 2, 12288, 1, 1, 1, 1, 543, true},
    {0, 6, 7, 1, 2, 2, 6144, 1, 1, 1, 1, 543, true},
    {0, 1, 0, 2, 0, 0, 6144, 1, 256, 1, 1, 2047, true},
    {0, 3, 0, 3, 0, 0, 6144, 1, 256, 1, 1, 2047, true},
    {0, 5, 1, 2, 0, 2, 6144, 1, 1, 1, 1, 2047, true},
    {0, 7, 12, 3, 0, 2, 6144, 1, 1, 1, 1, 2047, true},
    {0, 14, 3, 0, 1, 0, 12288, 1, 65536, 1, 1, 1504, true},
    {0, 15, 4, 0, 1, 0, 12288, 1, 1, 1, 1, 1504, false},
    {2, 0, 0, 2, 0, 2, FullDepth, 24, 16384, 1, 1, 0, true},
    {2, 1, 0, 2, 0, 2, FullDepth, 320, 16384, 1, 1, 511, true},
    {2, 2, 0, 2, 0, 2, FullDepth, 80, 16384, 1, 1, 511, true},
    {0, 13, 5, 0, 1, 0, 12288, 1, 1, 1, 1, 1504, false},
    {0, 11, 2, 0, 2, 2, 12288, 1, 1, 1, 1, 543, true},
    {0, 12, 2, 2, 0, 0, 6144, 1, 1, 1, 1, 2047, true},
    {0, 16, 8, 1, 2, 2, 6144, 1, 1, 1, 1, 543, true},
    {0, 17, 13, 3, 0, 0, 6144, 1, 1, 1, 1, 2047, true},
    {2, 4, 0, 2, 0, 2, FullDepth, 160, 16384, 1, 1, 31, true},
    {2, 3, 0, 2, 0, 2, FullDepth, 300, 16384, 1, 1, 31, true},
    {0, 18, 9, 4, 2, 0, 6144, 1, 1, 1, 1, 543, true},
    {0, 19, 10, 5, 2, 0, 3072, 1, 1, 1, 1, 543, true},
    {0, 20, 11, 0, 1, 0, 12288, 1, 1, 1, 1, 2047, true},
};

// Offered modes of versions 7 and above: steps applied in order to the set {0}.
struct TModeSetStep {
    TVexVersionSet Versions;
    uint32_t Modes;
    bool Add;
};

// The removal of mode 2 has to follow the first row, which adds it. Version 10 goes from {0} to
// {0, 1, 2, 4}, gains 8 and 9, then loses 2 and ends with {0, 1, 4, 8, 9}.
constexpr TModeSetStep LaterModeSteps[] = {
    {VexVersionRanges({{7, 7}, {10, 15}, {19, 21}}), ModeRanges({{1, 2}, {4, 4}}), true},
    {VexVersionRanges({{10, 13}}), ModeRanges({{8, 9}}), true},
    {VexVersionRanges({{7, 7}, {14, 15}}), ModeRanges({{3, 3}, {5, 5}}), true},
    {VexVersionRanges({{10, 13}}), ModeRanges({{2, 2}}), false},
    {VexVersionRanges({{8, 9}, {16, 18}, {22, 24}}), ModeRanges({{10, 12}}), true},
};

struct TDepthRow {
    TVexVersionSet Versions;
    int32_t Depth;
};

// Each version from 7 to 24 is in exactly one row, so the order of the rows does not matter.
constexpr TDepthRow LaterDepths[] = {
    {VexVersionRanges({{10, 11}}), 16384},         {VexVersionRanges({{7, 7}, {12, 13}}), 32768},
    {VexVersionRanges({{8, 9}, {19, 20}}), 65536}, {VexVersionRanges({{14, 16}, {21, 24}}), 131072},
    {VexVersionRanges({{17, 18}}), 524288},
};

// Modes 10 to 12 of versions 7 and above: the family-2 modes, and their FactorA and Choices.
struct TFamilyTwoRow {
    int Mode;
    int32_t ModeCode;
    int32_t FactorA;
    int32_t FactorALate; // versions 23 and 24
    // Bit n stands for choice n: 511 sets choices 0 to 8, and 0 leaves none.
    uint16_t Choices;
};

constexpr TFamilyTwoRow LaterFamilyTwo[] = {
    {10, 0, 4, 4, 0},
    {11, 1, 25, 50, 511},
    {12, 2, 7, 8, 511},
};

} // namespace

// Only the reference to the owner is stored and nothing is read through it, so the owner may still
// be under construction here.
TVexTraceModes::TVexTraceModes(const TVexModel& owner, uint8_t version) : FOwner(owner) {
    ModeCount = ModeTotal;
    for (int k = 0; k < ModeCount; ++k) {
        Modes[k] = DefaultMode;
        Modes[k].ModeCode = k;
    }

    if (version >= 7) {
        uint32_t offered = 1;
        for (const auto& step : LaterModeSteps)
            if (VexHasVersion(step.Versions, version))
                offered = step.Add ? offered | step.Modes : offered & ~step.Modes;
        ModeSet = offered;

        // Versions beyond the known ones keep the full depth.
        for (const auto& row : LaterDepths)
            if (VexHasVersion(row.Versions, version))
                for (int k = 0; k < ModeCount; ++k)
                    Modes[k].Depth = row.Depth;

        const bool late = version == 23 || version == 24;
        // Done for every version from 7 up, whether or not it offers these modes. The codes
        // restart at 0, so modes 0 and 10 both have ModeCode 0 and Family has to be read with it.
        // Depth keeps the value set above.
        for (const auto& row : LaterFamilyTwo) {
            TVexTraceMode& mode = Modes[row.Mode];
            mode.Family = 2;
            mode.FactorB = 16384;
            mode.ModeCode = row.ModeCode;
            mode.FactorA = late ? row.FactorALate : row.FactorA;
            mode.Choices = row.Choices;
        }
    } else {
        uint32_t offered = ModeRanges({{0, 4}, {6, 6}, {8, 9}});
        // Version 4 stops at modes 0 to 4, 6, 8 and 9; versions 0 and 1 offer 0 to 21, and
        // versions 2, 3, 5 and 6 offer all 23.
        if (version != 4) offered |= ModeRanges({{5, 5}, {7, 7}, {10, 21}});
        if (VexHasVersion(VexVersionRanges({{2, 3}, {5, 6}}), version)) offered |= ModeRanges({{22, 22}});
        ModeSet = offered;
        // Replaces the defaults set above completely, ModeCode included, so mode 10 ends with code
        // 0 and not 10.
        for (int k = 0; k < ModeCount; ++k)
            Modes[k] = EarlyModes[k];
    }
}
