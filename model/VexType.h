#pragma once
#include <cstdint>
#include <vector>

// One input source of a model and its ranges.
struct TVexSourceRecord {
    uint8_t Source = 0;   // 0 to 6
    int32_t Selector = 0; // code of the source within its model
    double Scale = 0.0;   // divides the reference ranges; 0.0 where they are taken unchanged
    int32_t SourceFlag = 0;
    std::vector<double> Ranges; // ascending

    bool operator==(const TVexSourceRecord&) const = default;
};
