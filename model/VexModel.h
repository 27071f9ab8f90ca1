#pragma once
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "virtual/VexMachine.h"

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
    // numeric constants and the remaining components follow (see VexModel.cpp)
    std::unique_ptr<TVexInputSetup> InputSetup;
    std::unique_ptr<TVexTriggerSetup> TriggerSetup;
};
