#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One row of the model identifier catalogue: an eight-character identifier and its model version.
struct TVexModelVersion {
    const char* ID;
    uint8_t Version;
};

extern const std::array<TVexModelVersion, 30> VexModelCatalogue;

// Version of the first row whose identifier equals id byte for byte; 3 when none does.
uint8_t VexVersionOfID(std::string_view id);
// Identifier of the first row with this version; empty when none has it.
std::string VexIDOfVersion(uint8_t version);
