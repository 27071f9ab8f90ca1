#pragma once
#include <cstdint>
#include <memory>
#include <vector>

// One named device register: Width consecutive register-file bytes, least significant at Address.
struct TVexVMREntry {
    uint8_t Kind = 0;  // 0, 1 or 2
    int32_t Width = 1; // 1 to 4
    int32_t Address = 0;
    uint8_t Flag = 0; // 0 or 1
};

// Indexed by register identifier 0..91; shared between a model and the simulator that reads it.
using TVexVMRTable = std::vector<TVexVMREntry>;
using TVexVMRTableRef = std::shared_ptr<const TVexVMRTable>;
