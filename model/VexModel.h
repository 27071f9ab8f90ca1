#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "model/VexMachine.h"

class TVexClocks;
class TVexTraceModes;
class TVexInputSetup;
class TVexTriggerSetup;

// Feature n of a model is bit n.
using TVexFeatures = std::bitset<40>;

// The description of one model version (0 to 24), built whole by its constructor and not changed after.
// It owns its four components; the register table is shared with the simulator that reads it.
class TVexModel {
public:
    static constexpr size_t RegisterCount = 92;
    // The feature that marks the older, modal-clock family (versions 0..6).
    static constexpr int ModalFamilyFeature = 33;

    explicit TVexModel(uint8_t version);
    ~TVexModel();
    TVexModel(const TVexModel&) = delete;
    TVexModel& operator=(const TVexModel&) = delete;

    bool HasFeature(int n) const { return n >= 0 && n < 40 && Features.test(static_cast<size_t>(n)); }

    std::string ID;
    bool NotVersion2Or5 = true;
    uint8_t Version = 0;
    TVexFeatures Features;
    std::unique_ptr<TVexClocks> Clocks;
    std::shared_ptr<TVexVMRTable> RegisterTable;
    std::unique_ptr<TVexTraceModes> TraceModes;

    // Memory and timing constants.
    uint32_t SampleDepth = 0;               // 65536 in the modal family, else 256
    uint32_t PageSize = 0;                  // 256
    uint8_t ByteMask = 0;                   // 255
    std::array<uint32_t, 8> ChannelOrder{}; // 0..7
    uint8_t CrystalSelect = 0;              // index into CrystalFrequencies
    static constexpr std::array<uint32_t, 2> CrystalFrequencies = {1000000, 2000000};
    uint32_t CrystalRatio = 0; // 2000000 / the selected crystal frequency
    uint32_t SettleDelay = 0;  // 800
    uint32_t ResetDelay = 0;   // 3400
    uint32_t ReadyDelay = 0;   // 2000
    uint32_t BlockSize = 0;    // 8 for versions 10 and 11, else 256
    uint8_t BoardRevision = 0; // 2 for 14..16, 3 for 17..18, 1 for 21..24, else 0

    std::unique_ptr<TVexInputSetup> InputSetup;

    // Analog front-end constants (the levels are non-zero only with feature 11).
    bool HasInputStage = true; // false for version 10
    uint32_t AnalogRangeCount = 0;
    std::array<double, 5> AnalogLevels{};
    uint32_t ChannelGroups = 1; // 2 for version 7
    uint32_t AnalogScale = 0;
    uint32_t ConfigSize = 0;

    std::unique_ptr<TVexTriggerSetup> TriggerSetup;

    // Trigger and display constants.
    uint32_t TriggerStages = 0; // 9
    double TriggerClock = 0.0;  // 50 MHz in the modal family, else 100 MHz
    uint32_t TriggerInputs = 0; // 2
    std::array<uint32_t, 23> TriggerCounts{};
    std::array<std::pair<uint32_t, uint32_t>, 5> DisplayGrids{};
    uint64_t Reserved = 0;
};
