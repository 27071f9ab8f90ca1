#pragma once
#include <array>
#include <bitset>
#include <cstdint>

class TVexModel;

// One trace mode of a model: how it is coded for the instrument and how deep it records.
struct TVexTraceMode {
    uint8_t Family = 0;
    int32_t ModeCode = 0;
    int32_t SubCode = 0;
    int32_t Variant = 0;
    uint8_t ByteA = 0;
    uint8_t ByteB = 0;
    int32_t Depth = 0;
    int32_t FactorA = 0;
    int32_t FactorB = 0;
    int32_t FactorC = 0;
    int32_t FactorD = 0;
    std::bitset<16> Choices; // numbers 0 to 10
    bool Marker = false;

    bool operator==(const TVexTraceMode&) const = default;
};

// The trace-mode table of one model version and the modes it offers; complete once constructed.
class TVexTraceModes {
public:
    TVexTraceModes(const TVexModel& owner, uint8_t version);
    TVexTraceModes(const TVexTraceModes&) = delete;
    TVexTraceModes& operator=(const TVexTraceModes&) = delete;

    const TVexModel& Owner() const { return FOwner; }

    std::bitset<32> ModeSet;               // bit n: mode n is offered
    std::array<TVexTraceMode, 24> Modes{}; // entries 0 to ModeCount - 1 filled, the rest all zero
    int32_t ModeCount = 0;

private:
    const TVexModel& FOwner;
};
