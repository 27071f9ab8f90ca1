#pragma once
#include <array>
#include <bitset>
#include <cstdint>

#include "model/VexModel.h"

// Attributes of one trigger bit, derived from the masks of its model.
struct TVexTriggerBit {
    uint8_t Group = 0;
    uint8_t Lane = 0;
    int32_t Bank = 0;
    int32_t Slot = 0;
    uint8_t Category = 0;
    uint8_t Entry = 0; // index into TVexTriggerSetup::Combinations

    bool operator==(const TVexTriggerBit&) const = default;
};

struct TVexTriggerCombination {
    uint8_t Group = 0;
    int32_t Bank = 0;
    int32_t Slot = 0;

    bool operator==(const TVexTriggerCombination&) const = default;
};

using TVexTriggerMask = std::bitset<256>;

// The trigger word of one model version; complete once constructed.
class TVexTriggerSetup {
public:
    static constexpr int MaskCount = 18;
    static constexpr int BitCount = 256;
    static constexpr int CombinationCount = 25;

    // The features are accepted like the other setups' but not used.
    TVexTriggerSetup(const TVexModel& owner, uint8_t version, const TVexFeatures& features);
    TVexTriggerSetup(const TVexTriggerSetup&) = delete;
    TVexTriggerSetup& operator=(const TVexTriggerSetup&) = delete;

    const TVexModel& Owner() const { return FOwner; }

    int32_t Tally = 0;
    std::array<TVexTriggerMask, MaskCount> Masks{};
    std::array<TVexTriggerBit, BitCount> Bits{};
    std::array<TVexTriggerCombination, CombinationCount> Combinations{};
    std::array<uint8_t, 8> Options{};
    int32_t WordLength = 0; // number of trigger bits
    int32_t Code = 0;

private:
    const TVexModel& FOwner;
};
