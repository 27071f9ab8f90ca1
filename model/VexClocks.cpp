/*
 * Turns a processor version and an index into a clock rate record, through one of two
 * implementations chosen by CreateClocks. Versions below 7 compute rates on demand by dividing a
 * base clock under the current mode. Versions from 7 up look them up in a table that the
 * constructor builds for the version's group, along with a rate-ordered list of row numbers. In
 * both, a higher index never gives a slower rate, and an index out of range is moved to the
 * nearest end. An object without rows or modes answers a zero record.
 */
#include "model/VexClocks.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// Bit v stands for version v, so the versions listed must lie in 0..31.
constexpr uint32_t VersionSet(std::initializer_list<int> versions) {
    uint32_t mask = 0;
    for (int v : versions)
        mask |= 1u << v;
    return mask;
}

// The range test comes first because shifting a 32-bit mask by 32 or more is undefined.
bool InSet(uint32_t mask, uint8_t version) {
    return version < 32 && (mask >> version & 1u) != 0;
}

// The count must be at least 1, since std::clamp is undefined when its upper bound is below its
// lower one. GetRate therefore returns early when it has no rows or no mode.
int32_t Limit(int32_t index, int32_t count) {
    return std::clamp(index, 0, count - 1);
}

// Modes of the modal family: Divisor, DivisorMax, DivisorFixed, Multiplier, Factor.
constexpr TVexClockRate ModalModes[TVexClocksModal::ModeCount] = {
    {0, 13, 40, 0, 65536, 1}, {0, 6, 12, 0, 1, 1},     {0, 2, 5, 8, 1, 1},       {0, 5, 16384, 0, 1, 1},
    {0, 4, 4, 0, 1, 1},       {0, 1, 3, 4, 1, 1},      {0, 13, 40, 0, 65536, 2}, {0, 8, 12, 0, 1, 2},
    {0, 4, 5, 8, 1, 2},       {0, 45, 16384, 0, 1, 1}, {0, 40, 16384, 0, 1, 2},  {0, 1, 4, 5, 1, 1},
    {0, 8, 12, 0, 1, 1},      {0, 4, 5, 8, 1, 1},
};
constexpr int32_t Version4Mode1Divisor = 8;
constexpr double ModalBaseClock = 40000000.0;

// Clock sources 0..7 of the two table-family board designs, in Hz.
constexpr double SourcesLow[8] = {4e6, 5e6, 10e6, 13.5e6, 20e6, 25e6, 33e6, 40e6};
constexpr double SourcesHigh[8] = {4e6, 12.8e6, 20e6, 25e6, 27e6, 32e6, 37e6, 40e6};
constexpr int32_t LargestPrescaler = 256;

// Table rows reuse the modal record: the source number goes into DivisorMax, where DropFirst's
// caller reads it, and the prescaler into Multiplier.
TVexClockRate TableRow(double rate, int32_t divisor, int32_t source, int32_t prescaler, int32_t factor) {
    return {rate, divisor, source, 1, prescaler, factor};
}

// Stable, so equal rates stay in the order they were built: on the low-source board 20 MHz from
// source 4 comes before source 7 divided by 2.
void SortByRate(TVexClockTable& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TVexClockRate& a, const TVexClockRate& b) { return a.Rate < b.Rate; });
}

TVexClockTable SingleRow() {
    return {TableRow(25e6, 1, 1, 1, 0)};
}

TVexClockTable SourcesOnly() {
    TVexClockTable rows;
    for (int32_t n = 0; n < 8; ++n)
        rows.push_back(TableRow(SourcesLow[n], 1, n, 1, 0));
    return rows;
}

// The low-source board offers only some sources, each down to its own largest power-of-two prescaler.
TVexClockTable LowSourcesPrescaled() {
    // A 0 means the source is not offered, as the inner loop then never runs. The others give 9 +
    // 6 + 1 + 9 + 5 + 9 = 39 rows, numbered 0 to 38.
    constexpr int32_t largest[8] = {256, 0, 0, 32, 1, 256, 16, 256};
    TVexClockTable rows;
    for (int32_t n = 0; n < 8; ++n)
        for (int32_t p = 1; p <= largest[n]; p *= 2)
            rows.push_back(TableRow(SourcesLow[n] / p, p >= 8 ? 2 : 1, n, p, 0));
    SortByRate(rows);
    return rows;
}

// Every source at every power-of-two prescaler, each rate once (the lower source number kept).
TVexClockTable HighSourcesPrescaled() {
    // Factor of each undivided source; rows with a prescaler above 1 get factor 1 instead.
    constexpr int32_t directFactor[8] = {0, 0, 2, 2, 2, 2, 3, 3};
    TVexClockTable rows;
    for (int32_t n = 0; n < 8; ++n)
        for (int32_t p = 1; p <= LargestPrescaler; p *= 2) {
            // Dividing by a power of two is exact here, so comparing rates with == finds true
            // repeats: 32 MHz / 8 equals source 0's 4 MHz and is skipped. Of 72 combinations 58
            // remain.
            const double rate = SourcesHigh[n] / p;
            if (std::none_of(rows.begin(), rows.end(),
                             [&](const TVexClockRate& r) { return r.Rate == rate; }))
                rows.push_back(TableRow(rate, 1, n, p, p > 1 ? 1 : directFactor[n]));
        }
    SortByRate(rows);
    return rows;
}

// Every source at every whole prescaler 1..256: the sources in the last eight rows, and going down from
// there, sources 7..0 at prescaler 2, then at 3, and so on.
TVexClockTable HighSourcesAllPrescalers() {
    constexpr size_t count = 8 * LargestPrescaler;
    TVexClockTable rows(count);
    for (int32_t n = 0; n < 8; ++n)
        rows[count - 8 + n] = {SourcesHigh[n], 1, n, 1, 1, 1};
    int32_t j = 0, d = 2;
    for (size_t i = count - 8; i-- > 0;) {
        // Copies from the undivided rows at the end, not from the row filled before, so each rate
        // is divided once. Row 2039 is source 7 at 2 (20 MHz), row 2032 source 0 at 2, row 2031
        // source 7 at 3.
        TVexClockRate row = rows[count - 1 - j];
        row.Multiplier = d;
        row.Rate /= d;
        rows[i] = row;
        if (++j == 8) {
            j = 0;
            ++d;
        }
    }
    return rows;
}

enum class TRowGroup { Single, SourcesOnly, LowPrescaled, HighPrescaled, HighAllPrescalers };

struct TTableGroup {
    uint32_t Versions;
    TRowGroup Rows;
    int32_t LowPreset, HighPreset;
    int32_t DefaultRow, ReferenceRow; // rows whose rates become the float settings; -1 leaves them
};

// Row numbers are positions in what the group's builder returns, so changing a builder's order or
// row count shifts them. In the LowPrescaled rows, 21 is 2.5 MHz, 30 is 10 MHz and 36 is 25 MHz.
// Each version from 7 to 24 is in exactly one group.
const TTableGroup TableGroups[] = {
    {VersionSet({10, 11}), TRowGroup::Single, 0, 0, -1, -1},
    {VersionSet({7, 12, 13, 14, 15, 19, 20, 21}), TRowGroup::SourcesOnly, 5, 5, -1, 2},
    {VersionSet({16}), TRowGroup::LowPrescaled, 36, 36, 21, 30},
    {VersionSet({22}), TRowGroup::LowPrescaled, 36, 38, 21, 30},
    {VersionSet({8, 17, 18, 23, 24}), TRowGroup::HighPrescaled, 53, 57, -1, 57},
    {VersionSet({9}), TRowGroup::HighAllPrescalers, 2043, 2047, -1, 2047},
};

TVexClockTable BuildRows(TRowGroup group) {
    switch (group) {
    case TRowGroup::Single:
        return SingleRow();
    case TRowGroup::SourcesOnly:
        return SourcesOnly();
    case TRowGroup::LowPrescaled:
        return LowSourcesPrescaled();
    case TRowGroup::HighPrescaled:
        return HighSourcesPrescaled();
    case TRowGroup::HighAllPrescalers:
        return HighSourcesAllPrescalers();
    }
    return {};
}

// Of two rows with equal rates, whether the first is the one to drop: sources 7, 6 and 0 go first, in
// that order, else the smaller source number.
bool DropFirst(int32_t first, int32_t second) {
    for (int32_t source : {7, 6, 0}) {
        if (first == source) return true;
        if (second == source) return false;
    }
    return first < second;
}

} // namespace

std::unique_ptr<TVexClocks> TVexClocks::CreateClocks(uint8_t version) {
    if (version < 7) return std::make_unique<TVexClocksModal>(version);
    return std::make_unique<TVexClocksTable>(version);
}

TVexClocks::TVexClocks() = default;
TVexClocks::~TVexClocks() = default;

TVexClocksTable::TVexClocksTable(uint8_t version) {
    const auto group = std::find_if(std::begin(TableGroups), std::end(TableGroups),
                                    [&](const TTableGroup& g) { return InSet(g.Versions, version); });
    // Versions outside 0..24 have no rows; GetRate then answers a zero record.
    if (group == std::end(TableGroups)) return;
    Rates = BuildRows(group->Rows);
    LowPreset = group->LowPreset;
    HighPreset = group->HighPreset;
    if (group->DefaultRow >= 0) DefaultRate = std::round(Rates[static_cast<size_t>(group->DefaultRow)].Rate);
    if (group->ReferenceRow >= 0)
        ReferenceRate = std::round(Rates[static_cast<size_t>(group->ReferenceRow)].Rate);

    // Sorts row numbers rather than rows, because version 9's rows are not in rate order and the
    // group's row numbers refer to Rates as built.
    Sorted.resize(Rates.size());
    for (size_t i = 0; i < Sorted.size(); ++i)
        Sorted[i] = i;
    std::stable_sort(Sorted.begin(), Sorted.end(),
                     [&](size_t a, size_t b) { return Rates[a].Rate < Rates[b].Rate; });
    if (version != 9) return;
    // Version 9's prescalers produce many rates twice; keep one of each. The last pair is never
    // compared, as the two highest rates always differ.
    size_t i = 0;
    // After an erase i stays put, so the survivor is compared with its next neighbour and a run of
    // equal rates shrinks to one. For 20 MHz, source 2 undivided stays and source 7 at prescaler 2
    // goes.
    while (i + 2 < Sorted.size()) {
        const TVexClockRate& a = Rates[Sorted[i]];
        const TVexClockRate& b = Rates[Sorted[i + 1]];
        if (a.Rate != b.Rate)
            ++i;
        else
            Sorted.erase(Sorted.begin() +
                         static_cast<std::ptrdiff_t>(DropFirst(a.DivisorMax, b.DivisorMax) ? i : i + 1));
    }
}

TVexClockRate TVexClocksTable::GetRate(int32_t index) const {
    if (Sorted.empty()) return {};
    return Rates[Sorted[static_cast<size_t>(Limit(index, RateCount()))]];
}

TVexClocksModal::TVexClocksModal(uint8_t version) : Version(version) {
    ReferenceRate = 500000.0;
    if (version >= 7) return;
    Rates.assign(std::begin(ModalModes), std::end(ModalModes));
    // Must come before SetBaseClock, which derives each mode's Rate from Divisor: mode 1 then gets
    // 40 MHz / 8 = 5 MHz, and five rates instead of seven.
    if (version == 4) Rates[1].Divisor = Version4Mode1Divisor;
    SetBaseClock(ModalBaseClock);
}

// Null when no modes are loaded or Mode is outside them; callers test for it.
const TVexClockRate* TVexClocksModal::CurrentMode() const {
    if (Mode < 0 || static_cast<size_t>(Mode) >= Rates.size()) return nullptr;
    return &Rates[static_cast<size_t>(Mode)];
}

int32_t TVexClocksModal::RateCount() const {
    const TVexClockRate* mode = CurrentMode();
    return mode ? mode->DivisorMax - mode->Divisor + 1 : 0;
}

// Limits the setting to what the mode allows without changing it: 100 applies in mode 0, counts as
// 1 in mode 1, and applies again on return to mode 0.
int32_t TVexClocksModal::EffectiveMultiplier() const {
    const TVexClockRate* mode = CurrentMode();
    if (!mode) return 1;
    return std::clamp(MultiplierSetting, 1, std::max(mode->Multiplier, 1));
}

TVexClockRate TVexClocksModal::GetRate(int32_t index) const {
    const TVexClockRate* mode = CurrentMode();
    if (!mode) return {};
    TVexClockRate rate = *mode;
    // Counts down from the largest divisor so that rates rise with the index. In mode 2, index 0
    // divides by 5 for 8 MHz and index 3 by 2 for 20 MHz.
    rate.Divisor = rate.DivisorMax - Limit(index, RateCount());
    rate.Multiplier = EffectiveMultiplier();
    const int64_t product = int64_t{rate.Divisor} * rate.Multiplier * rate.Factor;
    rate.Rate = BaseClock / static_cast<double>(product);
    return rate;
}

// A mode out of range is ignored and the current one kept.
void TVexClocksModal::SetMode(int32_t m) {
    if (m >= 0 && static_cast<size_t>(m) < Rates.size()) Mode = m;
}

// The Rate stored per mode is for its smallest divisor, cut to whole hertz; GetRate overwrites it
// in the copy it returns.
void TVexClocksModal::SetBaseClock(double hz) {
    BaseClock = hz;
    for (TVexClockRate& mode : Rates)
        mode.Rate = std::trunc(hz / mode.Divisor);
    PrescaledClock = hz / 256;
}

// Ignores the multiplier: mode 8 gives 40 MHz / (8 * 2) = 2.5 MHz. Modes whose DivisorFixed is 0
// fall back to the high preset.
double TVexClocksModal::FixedRate() const {
    const TVexClockRate* mode = CurrentMode();
    if (mode && mode->DivisorFixed != 0) return BaseClock / (mode->DivisorFixed * mode->Factor);
    return HighPresetRate();
}
