#include <gtest/gtest.h>

#include "tests/virtual/VexFeed.h"

#include <algorithm>
#include <string>

#include "discovery/VexCatalogue.h"
#include "model/VexModel.h"
#include "virtual/VexSim.h"

namespace {

// The cast is to a reference, so a machine that is not a TVexSimScope throws std::bad_cast and
// fails the test instead of giving a null pointer.
const TVexSimScope& Scope(const TVexVM& vm) {
    return dynamic_cast<const TVexSimScope&>(vm);
}

// An identifier may come back as another one: QM309202, QX000000 and the lower-case qm563200 all
// become QM309203, so case matters, while QN840900 answers as QM136900. The two casts check that
// each machine belongs to exactly one family.
TEST(Simulator, FactoryChoosesFamilyAndIdentity) {
    struct TCase {
        const char* Id;
        bool Legacy;
        int Version;
        const char* Identity;
    };
    const TCase cases[] = {
        {"QM563200", true, 17, "QM563200"}, {"QM309202", false, 3, "QM309203"},
        {"QM309203", false, 3, "QM309203"}, {"qm563200", false, 3, "QM309203"},
        {"QX000000", false, 3, "QM309203"}, {"", false, 3, "QM309203"},
        {"QN840900", true, 7, "QM136900"},  {"QM207103", false, 6, "QM207100"},
        {"QM673000", true, 21, "QM673001"}, {"QM118400", false, 2, "QM118400"},
        {"QM136900", true, 7, "QM136900"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        auto vm = TVexVM::CreateByID(c.Id);
        ASSERT_NE(vm, nullptr);
        EXPECT_EQ(dynamic_cast<TVexSimLegacy*>(vm.get()) != nullptr, c.Legacy);
        EXPECT_EQ(dynamic_cast<TVexSimDS*>(vm.get()) != nullptr, !c.Legacy);
        EXPECT_EQ(Scope(*vm).GetModel().Version, c.Version);
        EXPECT_EQ(Feed(*vm, "?"), std::string("?\r") + c.Identity + "\r");
    }
}

TEST(Simulator, NullModelIsRefused) {
    EXPECT_THROW(TVexSimDS::CreateFromModel(nullptr), std::invalid_argument);
    EXPECT_THROW(TVexSimLegacy::CreateFromModel(nullptr), std::invalid_argument);
}

// In the legacy family a new digit enters at the high end and pushes the older one down: "123"
// gives 10, 21, then 32. There "]" swaps the two digits, so "[12]" ends as 12 and a second "]"
// turns 3c back into c3. The QM309203 takes digits in reading order, and "]" leaves the value
// alone.
TEST(Simulator, ValueEntryByFamily) {
    struct TCase {
        const char* Id;
        const char* Input;
        int Reg0;
    };
    const TCase cases[] = {
        {"QM563200", "12", 0x21}, {"QM563200", "[12]", 0x12}, {"QM563200", "[3c]]", 0xc3},
        {"QM563200", "]", 0},     {"QM563200", "1]", 0x01},   {"QM563200", "123", 0x32},
        {"QM309203", "12", 0x12}, {"QM309203", "[12]", 0x12}, {"QM309203", "[3c]]", 0x3c},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Id) + " " + c.Input);
        auto vm = TVexSim::CreateByID(c.Id);
        EXPECT_EQ(Feed(*vm, c.Input), c.Input);
        EXPECT_EQ(vm->Registers[0], c.Reg0);
    }
}

// The bracketed form sets registers alike in both dialects, and the base commands still answer.
TEST(Simulator, BracketedRegisterWriteReadsBack) {
    for (const char* id : {"QM563200", "QN802400", "QM309203"}) {
        SCOPED_TRACE(id);
        auto vm = TVexSim::CreateByID(id);
        // The first part points at register 5, s stores a7 there and p prints it, so the reply
        // follows the echo of the whole input.
        EXPECT_EQ(Feed(*vm, "[05]@[a7]sp"), "[05]@[a7]sp\ra7\r");
        EXPECT_EQ(vm->Registers[5], 0xa7);
        EXPECT_EQ(Feed(*vm, "r"), "r\rff\r");
    }
}

// Size is the block alone, without the echoed A.
struct TBlockCase {
    const char* Id;
    const char* Setup;
    size_t Size;
};

TEST(Simulator, BlockSizes) {
    constexpr size_t MiB = size_t{1} << 20;
    // The size is a product of two sides, each 256 when its registers are zero, doubled by some
    // mode values. For QM309203, 1c and 1d are the low and high byte of one side, 16 and 17 of the
    // other: 1c = 10 gives 16 * 256 = 4096, and 1e = 05 doubles that to 8192. QM563200 has
    // one-byte sides in 17 and 1b and doubles through 18. The last case, 65535 * 65535 * 2, does
    // not fit in 32 bits, so the product needs a wider type to be refused.
    const TBlockCase cases[] = {
        {"QM309203", "", 65536},
        {"QM563200", "", 65536},
        {"QN802400", "", 65536},
        {"QM563200", "[18]@[02]s", 131072},
        {"QM563200", "[18]@[04]s", 65536},
        {"QM563200", "[17]@[10]s", 4096},
        {"QM563200", "[1b]@[ff]s[17]@[ff]s[18]@[07]s", 255 * 255 * 2},
        {"QM309203", "[1c]@[10]s", 4096},
        {"QM309203", "[1c]@[10]s[1e]@[05]s", 8192},
        {"QM309203", "[1c]@[10]s[1e]@[01]s", 4096},
        {"QM309203", "[16]@[01]s[17]@[01]s", 257 * 256},
        // Up to the bound the block is exact; beyond it nothing is appended.
        {"QM309203", "[1d]@[10]s[17]@[10]s", 16 * MiB},
        {"QM309203", "[1d]@[10]s[16]@[01]s[17]@[10]s", 0},
        {"QM309203", "[1d]@[10]s[17]@[08]s[1e]@[02]s", 16 * MiB},
        {"QM309203", "[1d]@[10]s[16]@[01]s[17]@[08]s[1e]@[02]s", 0},
        {"QM309203", "[1c]@[ff]s[1d]@[ff]s[16]@[ff]s[17]@[ff]s[1e]@[02]s", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Id) + " " + c.Setup);
        auto vm = TVexSim::CreateByID(c.Id);
        // Feed has emptied the output here, so the next call returns only the echo and the block.
        EXPECT_EQ(Feed(*vm, c.Setup), c.Setup);
        const std::string out = Feed(*vm, "A");
        ASSERT_EQ(out.size(), 1 + c.Size);
        EXPECT_EQ(out[0], 'A');
        EXPECT_EQ(std::count(out.begin() + 1, out.end(), '\0'), static_cast<std::ptrdiff_t>(c.Size));
    }
}

TEST(Simulator, ReplyToD) {
    struct TCase {
        const char* Id;
        const char* Reply;
    };
    const TCase cases[] = {
        {"QM309203", "02\rdeadbeef\r00\rdeadfeed\r00000000\r"},
        {"QN802400", "\r0000\r"},
        {"QM136900", "\r0000\r"},
        {"QM563200", "\r000000\r"},
        {"QM724500", "\r000000\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Id);
        auto vm = TVexSim::CreateByID(c.Id);
        EXPECT_EQ(Feed(*vm, "D"), std::string("D") + c.Reply);
    }
}

// The legacy reply carries two digits per byte of the model's register 0, for every catalogued model.
TEST(Simulator, LegacyReplyWidthFollowsRegisterZero) {
    for (const auto& row : VexModelCatalogue) {
        auto vm = TVexSim::CreateByID(row.ID);
        auto* legacy = dynamic_cast<TVexSimLegacy*>(vm.get());
        if (!legacy) continue;
        SCOPED_TRACE(row.ID);
        // Two hex digits per byte: a register 0 of three bytes gives the six zeros expected of
        // QM563200 above.
        const size_t digits = 2 * static_cast<size_t>((*legacy->Table)[0].Width);
        EXPECT_EQ(Feed(*vm, "D"), "D\r" + std::string(digits, '0') + "\r");
    }
}

TEST(Simulator, PendingOutputBoundHoldsForBlocks) {
    auto vm = TVexSim::CreateByID("QM309203");
    // a = 1, b = 65535: each "A" with its echo adds 65536 bytes, so 512 of them fill the bound exactly.
    Feed(*vm, "[1c]@[01]s[16]@[ff]s[17]@[ff]s");
    std::string rest;
    const std::string fill(512, 'A');
    vm->Interpret(fill, rest);
    EXPECT_EQ(static_cast<size_t>(vm->OutputLength()), TVexVM::MaxPendingOutput);
    const uint64_t dropped = vm->DroppedLength();
    // With no room left, echoes and replies are both lost: the length stays put and only the
    // dropped count grows.
    vm->Interpret("AD", rest);
    EXPECT_EQ(static_cast<size_t>(vm->OutputLength()), TVexVM::MaxPendingOutput);
    EXPECT_GT(vm->DroppedLength(), dropped);

    // After a partial read a whole block fits again, but not a block and a half.
    std::string s;
    // Frees 65636 bytes; the next A takes 65537 less its own echo's share, as b = 65535, so 100
    // stay free.
    vm->TakeOutput(s, 65536 + 100);
    vm->Interpret("A", rest);
    EXPECT_EQ(static_cast<size_t>(vm->OutputLength()), TVexVM::MaxPendingOutput - 100);
    vm->Reset();
    EXPECT_EQ(vm->OutputLength(), 0);
}

// Each A needs its echo and 16 MiB, while the bound is 512 * 65536 bytes, or 32 MiB, so two blocks
// leave no room for the echoes.
TEST(Simulator, TwoLargestBlocksDoNotBothFit) {
    auto vm = TVexSim::CreateByID("QM309203");
    Feed(*vm, "[1d]@[10]s[17]@[10]s"); // a = b = 4096: 16 MiB per block
    std::string rest;
    vm->Interpret("AA", rest);
    // The second echo fits, its block would pass the bound by one byte and is dropped whole.
    EXPECT_EQ(static_cast<size_t>(vm->OutputLength()), 2 + TVexSimScope::MaxBlock);
    EXPECT_EQ(vm->DroppedLength(), TVexSimScope::MaxBlock);
}

TEST(Simulator, BlockAboveTheLargestIsCountedAsDropped) {
    auto vm = TVexSim::CreateByID("QM309203");
    Feed(*vm, "[1d]@[10]s[16]@[01]s[17]@[10]s"); // a = 4096, b = 4097: one block row too many
    EXPECT_EQ(Feed(*vm, "A"), "A");
    // The refused block counts in full, although only the echo came out.
    EXPECT_EQ(vm->DroppedLength(), 4096u * 4097u);
}

// Feed with a bound stops once that much output waits, so a reader that takes output as it goes
// runs the input a little at a time; reads in odd sizes across blocks and the replies after them give
// every byte in order.
TEST(Simulator, FeedStopsAtTheBoundAndBlocksReadBackInOrder) {
    auto vm = TVexSim::CreateByID("QM309203");
    const std::string input = "AA?A";
    const std::string block = "A" + std::string(65536, '\0');
    const std::string expected = block + block + "?\rQM309203\r" + block;
    struct TCase {
        size_t Bound;
        int32_t Read;
    };
    const TCase cases[] = {{1, 1}, {1000, 4093}, {65536, 65536}, {70000, 100000}, {SIZE_MAX, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bound) + " " + std::to_string(c.Read));
        vm->Reset();
        std::string got;
        size_t at = 0;
        for (int round = 0; round < 1000000 && (at < input.size() || vm->OutputLength() > 0); ++round) {
            if (at < input.size() && static_cast<size_t>(vm->OutputLength()) < c.Bound) {
                const size_t ran = vm->Feed(input.data() + at, input.size() - at, c.Bound);
                ASSERT_GT(ran, 0u);
                at += ran;
                // A bound below a block's size stops right after the byte that made the block.
                if (c.Bound <= 65536 && at < input.size()) {
                    ASSERT_GE(static_cast<size_t>(vm->OutputLength()), c.Bound);
                }
            }
            std::string s;
            vm->TakeOutput(s, c.Read);
            got += s;
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(vm->DroppedLength(), 0u);
    }
    // A full bound runs nothing.
    vm->Reset();
    vm->Feed("A", 1);
    EXPECT_EQ(vm->Feed("?", 1, 100), 0u);
}

} // namespace
