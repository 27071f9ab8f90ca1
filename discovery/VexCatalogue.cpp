/*
 * Translates between model identifiers and version numbers by scanning one fixed table from the
 * top.
 */
#include "discovery/VexCatalogue.h"

// Row order matters where versions repeat: 3 gives back QM309203, not QM309202, so a round trip
// can change the identifier.
const std::array<TVexModelVersion, 30> VexModelCatalogue = {{
    {"QM207100", 6},  {"QM207101", 6},  {"QM207102", 6},  {"QM207103", 6},  {"QM118401", 5},
    {"QM309203", 3},  {"QM450600", 9},  {"QM563300", 18}, {"QM671801", 24}, {"QM724500", 8},
    {"QM563200", 17}, {"QM585100", 15}, {"QM585000", 14}, {"QM136900", 7},  {"QN802401", 13},
    {"QM309204", 4},  {"QM309202", 3},  {"QM309201", 1},  {"QM118400", 2},  {"QM562700", 16},
    {"QN802400", 12}, {"QM671800", 23}, {"QM673002", 22}, {"QM673001", 21}, {"QM673000", 21},
    {"QN815541", 20}, {"QN815540", 19}, {"QN840900", 7},  {"QN862200", 11}, {"QN851200", 10},
}};

uint8_t VexVersionOfID(std::string_view id) {
    for (const auto& row : VexModelCatalogue)
        if (id == row.ID) return row.Version;
    // Version 3 also has rows of its own, so callers can't tell an unknown identifier by it.
    return 3;
}

std::string VexIDOfVersion(uint8_t version) {
    for (const auto& row : VexModelCatalogue)
        if (row.Version == version) return row.ID;
    return {};
}
