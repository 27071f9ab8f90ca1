/*
 * Builds the layout of the trigger word for one model version: which bits belong to each of 18
 * masks, and from these the lane, bank, slot, category, entry and group of the single bits. The
 * constructor first fills the combinations and options that do not depend on the version, then
 * expands the masks of the matching block, and last walks the bits to classify them. The walk
 * reads both the masks and the combinations, so it has to come after them. A version that matches
 * no block is left with empty masks, word length 0 and Code 0.
 */
#include "model/VexTriggerSetup.h"

#include <initializer_list>
#include <utility>

#include "model/VexVersionSet.h"

namespace {

// Bits First to Last inclusive, every Step-th; a default range is empty.
struct TBitRange {
    // Starting above Last ends the loop in MaskOf at once, so the unused places of a cell add no
    // bits.
    int First = 1;
    int Last = 0;
    // Has to be positive, or the loop in MaskOf would not advance.
    int Step = 1;
};

// Every4(0, 16) gives bits 0, 4, 8, 12 and 16.
constexpr TBitRange Every4(int first, int last) {
    return {first, last, 4};
}

using TMaskCell = std::array<TBitRange, 8>;

// One version block: the versions it matches and its column of masks 0 to 17.
struct TTriggerBlock {
    TVexVersionSet Versions;
    int32_t WordLength;
    bool SetsOptions; // also sets options 0 to 2
    // Masks 1 to 3 give the group, 4 to 7 the lane, 8 and 9 the bank, 10 to 14 the slot and 15 to
    // 17 the category. Mask 0 holds the same bits as mask 14 in each block and is not read by the
    // bit walk.
    std::array<TMaskCell, TVexTriggerSetup::MaskCount> Masks;
};

// In the order they are tested.
constexpr TTriggerBlock Blocks[] = {
    // D: versions 10 and 11
    {VexVersionRanges({{10, 11}}),
     20,
     false,
     {{
         {{{16, 19}}},
         {{{0, 15}}},
         {},
         {},
         {{Every4(0, 16)}},
         {{Every4(1, 13), {16, 16}}},
         {{Every4(2, 18)}},
         {{Every4(3, 19)}},
         {{{9, 19}}},
         {{{0, 7}}},
         {{{0, 3}, {8, 11}}},
         {{{4, 7}, {12, 15}}},
         {},
         {},
         {{{16, 19}}},
         {{{0, 19}}},
         {},
         {},
     }}},
    // B: version 7
    {VexVersionRanges({{7, 7}}),
     56,
     true,
     {{
         {{{48, 55}}},
         {{{4, 7}, {12, 15}, {20, 23}, {28, 31}, {36, 39}, {44, 47}}},
         {{{0, 3}, {8, 11}, {16, 19}, {24, 27}, {32, 35}, {40, 43}}},
         {},
         {{Every4(0, 52)}},
         {{Every4(1, 53)}},
         {{Every4(2, 54)}},
         {{Every4(3, 55)}},
         {{{8, 23}, {32, 55}}},
         {{{0, 7}, {24, 31}}},
         {{{0, 14}, {24, 39}}},
         {{{16, 23}, {40, 47}}},
         {},
         {},
         {{{48, 55}}},
         {{{24, 47}, {52, 55}}},
         {{{48, 51}}},
         {{{0, 23}}},
     }}},
    // F: versions 19 to 24
    {VexVersionRanges({{19, 24}}),
     68,
     false,
     {{
         {{{64, 67}}},
         {{{32, 63}}},
         {{{0, 31}}},
         {},
         {{Every4(0, 64)}},
         {{Every4(1, 21), {24, 24}, Every4(29, 65)}},
         {{Every4(2, 22), {25, 25}, Every4(30, 66)}},
         {{Every4(3, 23), {26, 26}, Every4(31, 67)}},
         {{{16, 31}, {48, 67}}},
         {{{0, 15}, {32, 47}}},
         {{{0, 3}, {16, 19}, {32, 35}, {48, 51}}},
         {{{4, 7}, {20, 23}, {36, 39}, {52, 55}}},
         {{{8, 11}, {24, 29}, {40, 43}, {56, 59}}},
         {{{12, 15}, {30, 33}, {44, 47}, {60, 63}}},
         {{{64, 67}}},
         {{{0, 67}}},
         {},
         {},
     }}},
    // E: versions 12 to 16
    {VexVersionRanges({{12, 16}}),
     36,
     false,
     {{
         {{{32, 35}}},
         {{{8, 15}, {24, 31}}},
         {{{0, 7}, {16, 23}}},
         {},
         {{Every4(0, 32)}},
         {{Every4(1, 33)}},
         {{Every4(2, 34)}},
         {{Every4(3, 35)}},
         {{{16, 35}}},
         {{{0, 15}}},
         {{{0, 3}, {8, 11}, {16, 19}, {24, 27}}},
         {{{4, 7}, {12, 15}, {20, 23}, {28, 31}}},
         {},
         {},
         {{{32, 35}}},
         {{{0, 35}}},
         {},
         {},
     }}},
    // C: versions 8, 9, 17 and 18
    {VexVersionRanges({{8, 9}, {17, 18}}),
     68,
     true,
     {{
         {{{32, 35}}},
         {{{8, 15}, {24, 31}, {44, 51}, {60, 67}}},
         {{{0, 7}, {16, 23}, {36, 43}, {52, 59}}},
         {},
         {{Every4(0, 64)}},
         {{Every4(1, 65)}},
         {{Every4(2, 66)}},
         {{Every4(3, 67)}},
         {{{16, 35}, {52, 67}}},
         {{{0, 15}, {36, 51}}},
         {{{0, 3}, {8, 11}, {16, 19}, {24, 27}, {36, 39}, {44, 47}, {52, 55}, {60, 63}}},
         {{{4, 7}, {12, 15}, {20, 23}, {28, 31}, {40, 43}, {48, 51}, {56, 59}, {64, 67}}},
         {},
         {},
         {{{32, 35}}},
         {{{0, 35}}},
         {},
         {{{36, 67}}},
     }}},
    // A: versions below 7
    {VexVersionRanges({{0, 6}}),
     40,
     true,
     {{
         {{{16, 23}}},
         {},
         {{{0, 7}, {24, 31}}},
         {{{8, 15}, {32, 39}}},
         {{Every4(0, 36)}},
         {{Every4(1, 37)}},
         {{Every4(2, 38)}},
         {{Every4(3, 39)}},
         {{{0, 39}}},
         {},
         {{{0, 3}, {8, 11}, {24, 27}, {32, 35}}},
         {{{4, 7}, {12, 15}, {28, 31}, {36, 39}}},
         {},
         {},
         {{{16, 23}}},
         {{{16, 19}, {24, 39}}},
         {{{20, 23}}},
         {{{0, 15}}},
     }}},
};

// Version 4 lacks the third group of the other early versions.
constexpr uint8_t VersionWithoutMask3 = 4;

// Overlapping ranges merge, since setting a bit twice changes nothing. A bit number of 256 or more
// would make set throw std::out_of_range.
TVexTriggerMask MaskOf(const TMaskCell& cell) {
    TVexTriggerMask mask;
    for (const TBitRange& range : cell)
        for (int n = range.First; n <= range.Last; n += range.Step)
            mask.set(static_cast<size_t>(n));
    return mask;
}

// Entry number from the group masks (1 to 3) and bank masks (8 and 9), first match wins; mask 14 marks
// the group-0 bits.
struct TEntryRule {
    int BankMask;
    int GroupMask;
    // First of the four consecutive entries for this bank and group, so it has to agree with the
    // run order in which the constructor fills Combinations.
    int Base;
};

// A base is 1 + run * 4: bank 0 with group 2 is run 4, which gives 17.
constexpr TEntryRule EntryRules[] = {
    {9, 2, 5}, {8, 2, 17}, {9, 1, 1}, {8, 1, 13}, {9, 3, 9}, {8, 3, 21},
};

} // namespace

TVexTriggerSetup::TVexTriggerSetup(const TVexModel& owner, uint8_t version, const TVexFeatures&)
    : FOwner(owner) {
    Tally = 1;
    Code = 0;

    // Entry 0 is group 0, slot 4; then six runs of four slots: banks 1 and 0, groups 1 to 3 each.
    Combinations[0] = {0, 0, 4};
    // Run 4, for example, has group 4 % 3 + 1 = 2 and bank 0, and fills entries 17 to 20.
    for (int run = 0; run < 6; ++run)
        for (int slot = 0; slot < 4; ++slot)
            Combinations[1 + run * 4 + slot] = {static_cast<uint8_t>(run % 3 + 1), run < 3 ? 1 : 0, slot};

    Options.fill(0);
    Options[4] = 1;
    Options[6] = 2;

    // Every block is tested; the ones that do not match are counted.
    for (const TTriggerBlock& block : Blocks) {
        // Versions 0 to 24 match exactly one of the six blocks, so Tally ends at 1 + 5 = 6; a
        // higher version matches none and ends at 7.
        if (!VexHasVersion(block.Versions, version)) {
            ++Tally;
            continue;
        }
        WordLength = block.WordLength;
        Code = 2;
        for (int m = 0; m < MaskCount; ++m)
            Masks[m] = MaskOf(block.Masks[m]);
        // Has to follow the copy above and precede the bit walk. With mask 3 empty, bit 8 matches
        // no entry rule and gets entry 0 and group 0, where version 3 gives it entry 21 and group
        // 3.
        if (version == VersionWithoutMask3) Masks[3].reset();
        if (block.SetsOptions) Options[0] = Options[1] = Options[2] = 2;
    }

    for (int n = 0; n <= WordLength && n < BitCount; ++n) {
        const auto in = [&](int m) { return Masks[m].test(static_cast<size_t>(n)); };
        TVexTriggerBit& bit = Bits[n];

        // For lane, bank, slot and category the last mask that holds the bit decides.
        constexpr std::pair<int, uint8_t> lanes[] = {{5, 1}, {4, 0}, {6, 2}, {7, 3}};
        // Lane 1 is tried before lane 0, so bit 16 of version 10, which is in both masks 4 and 5,
        // ends with lane 0.
        for (auto [m, lane] : lanes)
            if (in(m)) bit.Lane = lane;
        if (in(8)) bit.Bank = 0;
        if (in(9)) bit.Bank = 1;
        for (int m = 10; m <= 14; ++m)
            if (in(m)) bit.Slot = m - 10;
        for (int m = 15; m <= 17; ++m)
            if (in(m)) bit.Category = static_cast<uint8_t>(m - 15);

        bit.Entry = 0;
        // Bits in mask 14 have slot 4, which lies outside a run of four, so they keep entry 0. The
        // others have slots 0 to 3, so the highest entry is 21 + 3 = 24, the last one in
        // Combinations.
        if (!in(14))
            for (const TEntryRule& rule : EntryRules)
                if (in(rule.BankMask) && in(rule.GroupMask)) {
                    // Needs the slot found above. In version 7, bit 9 is in masks 8 and 2 and has
                    // slot 0 from mask 10, so its entry is 0 + 17 = 17.
                    bit.Entry = static_cast<uint8_t>(bit.Slot + rule.Base);
                    break;
                }
        // Taken through the entry and not from the group masks directly, so a bit that matched no
        // rule gets group 0.
        bit.Group = Combinations[bit.Entry].Group;
    }
}
