#pragma once
#include <cstdint>
#include <initializer_list>
#include <utility>

// A set of model versions 0 to 31, so that the per-version tables can name their versions as data.
using TVexVersionSet = uint32_t;

// The union of inclusive ranges {first, last}.
constexpr TVexVersionSet VexVersionRanges(std::initializer_list<std::pair<int, int>> ranges) {
    TVexVersionSet set = 0;
    for (auto [first, last] : ranges)
        for (int v = first; v <= last; ++v)
            set |= TVexVersionSet(1) << v;
    return set;
}

// Versions beyond the set's width are in no set.
constexpr bool VexHasVersion(TVexVersionSet set, uint8_t version) {
    return version < 32 && (set >> version & 1);
}
