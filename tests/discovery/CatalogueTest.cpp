/*
 * Checks the catalogue in both directions, from identifier to version and from version to
 * identifier, first on chosen pairs and then over the versions 1 to 24.
 */
#include <gtest/gtest.h>

#include "discovery/VexCatalogue.h"

namespace {
struct TLookup {
    const char* Id;
    int Version;
    // Need not be the identifier looked up: QN840900 gives version 7, and version 7 gives back
    // QM136900.
    const char* FirstIdOfVersion;
};

TEST(Catalogue, LookupsBothWays) {
    const TLookup cases[] = {
        {"QM671801", 24, "QM671801"}, {"QM673000", 21, "QM673001"}, {"QN840900", 7, "QM136900"},
        {"QM309202", 3, "QM309203"},  {"qm309203", 3, "QM309203"},  {"", 3, "QM309203"},
        {"QM30920", 3, "QM309203"},   {"QN851200", 10, "QN851200"}, {"QM207103", 6, "QM207100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        EXPECT_EQ(VexVersionOfID(c.Id), c.Version);
        EXPECT_EQ(VexIDOfVersion(static_cast<uint8_t>(c.Version)), c.FirstIdOfVersion);
    }
}

TEST(Catalogue, EveryVersionButZeroOccurs) {
    EXPECT_EQ(VexIDOfVersion(0), "");
    // One past the last version: outside 1 to 24 the answer is an empty identifier.
    EXPECT_EQ(VexIDOfVersion(25), "");
    for (int v = 1; v <= 24; ++v) {
        const std::string id = VexIDOfVersion(static_cast<uint8_t>(v));
        ASSERT_EQ(id.size(), 8u) << v;
        EXPECT_EQ(VexVersionOfID(id), v);
    }
}
} // namespace
