#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One sample rate, or (in a modal clock) one mode. Table rows reuse the fields: DivisorMax holds the
// clock-source number and Multiplier the prescaler, so that Rate = source frequency / Multiplier.
struct TVexClockRate {
    double Rate = 0.0;
    int32_t Divisor = 0;
    int32_t DivisorMax = 0;
    int32_t DivisorFixed = 0;
    int32_t Multiplier = 0;
    int32_t Factor = 0;
};

using TVexClockTable = std::vector<TVexClockRate>;

// The sample rates a model can run at; index 0 is always the lowest rate.
class TVexClocks {
public:
    // Modal clocks for versions below 7, table clocks for the others.
    static std::unique_ptr<TVexClocks> CreateClocks(uint8_t version);

    TVexClocks();
    virtual ~TVexClocks();
    TVexClocks(const TVexClocks&) = delete;
    TVexClocks& operator=(const TVexClocks&) = delete;

    virtual int32_t LowPresetIndex() const { return 0; }
    virtual int32_t GetMode() const { return 0; }
    virtual int32_t RateCount() const = 0;
    virtual int32_t EffectiveMultiplier() const { return 1; }
    // Indexes out of range are limited to 0..RateCount() - 1; with no rates at all the record is zero.
    virtual TVexClockRate GetRate(int32_t index) const = 0;
    virtual int32_t HighPresetIndex() const { return 0; }
    virtual void SetMode(int32_t) {}
    virtual void SetMultiplier(int32_t) {}
    virtual void SetBaseClock(double hz) { BaseClock = hz; }
    virtual double LowestRate() const { return GetRate(0).Rate; }
    virtual double HighestRate() const { return GetRate(RateCount() - 1).Rate; }
    virtual double HighPresetRate() const { return HighestRate(); }
    virtual double FixedRate() const { return HighPresetRate(); }

    double BaseClock = 500000.0;
    double PrescaledClock = 1000.0; // base clock / 256 in the modal family
    TVexClockTable Rates;
    double DefaultRate = 250000.0;
    double ReferenceRate = 250000.0;
};

// An explicit list of rates, each a clock source divided by a prescaler.
class TVexClocksTable : public TVexClocks {
public:
    explicit TVexClocksTable(uint8_t version);

    int32_t LowPresetIndex() const override { return LowPreset; }
    int32_t RateCount() const override { return static_cast<int32_t>(Sorted.size()); }
    TVexClockRate GetRate(int32_t index) const override;
    int32_t HighPresetIndex() const override { return HighPreset; }
    double HighPresetRate() const override { return GetRate(HighPresetIndex()).Rate; }

    // Indexes into Rates, ordered by rate (equal rates in no defined order; merged for version 9).
    std::vector<size_t> Sorted;
    int32_t LowPreset = 0;
    int32_t HighPreset = 0;
};

// Rates computed from the base clock, the current mode's divisor range and a multiplier.
class TVexClocksModal : public TVexClocks {
public:
    static constexpr int32_t ModeCount = 14;

    explicit TVexClocksModal(uint8_t version);

    int32_t GetMode() const override { return Mode; }
    int32_t RateCount() const override;
    int32_t EffectiveMultiplier() const override;
    TVexClockRate GetRate(int32_t index) const override;
    void SetMode(int32_t m) override;
    void SetMultiplier(int32_t v) override { MultiplierSetting = v; }
    void SetBaseClock(double hz) override;
    double FixedRate() const override;

    int32_t Mode = 0;
    int32_t MultiplierSetting = 1;
    uint8_t Version = 0;

private:
    // The current mode's record, or null when the clock has no modes.
    const TVexClockRate* CurrentMode() const;
};
