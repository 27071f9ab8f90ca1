#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/VexModel.h"
#include "model/VexType.h"

class TVexInputSetup;

// Common base of the input setups; each is built whole by its constructor.
class TVexInputSetupCustom {
public:
    virtual ~TVexInputSetupCustom() = default;
    TVexInputSetupCustom(const TVexInputSetupCustom&) = delete;
    TVexInputSetupCustom& operator=(const TVexInputSetupCustom&) = delete;

protected:
    TVexInputSetupCustom() = default;
};

// Source records of one kind of input and, per source number, the position of its record.
class TVexChannelSetup : public TVexInputSetupCustom {
public:
    static constexpr int SourceNumbers = 7;

    // Callers pass 0 to 6 only.
    int32_t IndexOfSource(uint8_t source) const { return SourceIndex[source]; }

    const TVexInputSetup& Owner() const { return FOwner; }

    int32_t CountA = 0;
    int32_t CountB = 0;
    std::vector<TVexSourceRecord> Sources;
    std::array<int32_t, SourceNumbers> SourceIndex; // -1 where the setup has no record

protected:
    explicit TVexChannelSetup(const TVexInputSetup& owner);
    // Appends a record and points its source's index at it.
    TVexSourceRecord& AddSource(const TVexSourceRecord& record);

private:
    const TVexInputSetup& FOwner;
};

class TVexLogicSetup : public TVexChannelSetup {
public:
    TVexLogicSetup(const TVexInputSetup& owner, uint8_t version, const TVexFeatures& features);
};

class TVexAnalogSetup : public TVexChannelSetup {
public:
    TVexAnalogSetup(const TVexInputSetup& owner, uint8_t version, const TVexFeatures& features);

    std::bitset<8> SourceSetA; // bit n: source n
    std::bitset<8> SourceSetB; // a subset of SourceSetA
};

class TVexConverter : public TVexInputSetupCustom {
public:
    TVexConverter(const TVexInputSetup& owner, uint8_t version, const TVexFeatures& features);

    const TVexInputSetup& Owner() const { return FOwner; }

    double Low = 0.0;
    double Span = 0.0;
    double Level = 0.0;
    double Ratio = 0.0;
    double Middle = 0.0;

private:
    const TVexInputSetup& FOwner;
};

// One offset entry: a source record and the (record, range) pairs it covers, as indices into the analog
// setup's Sources and that record's Ranges.
struct TVexOffsetRecord {
    uint8_t Number = 0; // position in the list
    int32_t SourceRecord = 0;
    int32_t OffsetFlag = 0;
    std::vector<std::pair<int32_t, int32_t>> Members;

    bool operator==(const TVexOffsetRecord&) const = default;
};

// The signal inputs of one model version: logic, analog, converter and the offset entries.
class TVexInputSetup : public TVexInputSetupCustom {
public:
    TVexInputSetup(const TVexModel& owner, uint8_t version, const TVexFeatures& features);
    ~TVexInputSetup() override;

    const TVexModel& Owner() const { return FOwner; }

    std::unique_ptr<TVexLogicSetup> Logic;
    std::unique_ptr<TVexAnalogSetup> Analog;
    std::unique_ptr<TVexConverter> Converter;
    std::vector<TVexOffsetRecord> Offsets;
    double ValueA = 0.0;
    double ValueB = 0.0;
    int32_t MaskValue = 0; // 255, 63 or 15
    double ValueC = 0.0;

private:
    const TVexModel& FOwner;
};
