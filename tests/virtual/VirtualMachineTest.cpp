#include <gtest/gtest.h>

#include "tests/virtual/VexFeed.h"

#include <cstring>
#include <string>

#include "virtual/VexVirtual.h"

namespace {

using namespace std::string_literals;


struct TRegCase {
    const char* Input;
    int Reg;
    int Value;
};

TEST(VirtualMachine, ValueEntryAndRegisterPointer) {
    const TRegCase cases[] = {
        {"12", 0, 0x12},
        {"123", 0, 0x23},
        {"12F", 0, 0x12},
        {"1A2B3C4D5E", 0, 0x45},
        {"5@", 1, 5},
        {"5@07s", 5, 7},
        // "@" leaves the accumulator alone, so a lone digit after it joins the one before.
        {"5@7s", 5, 0x57},
        {"ff@n", 1, 0},
        {"fe@n", 1, 0xff},
        {"fe@n3s", 255, 0xe3},
        {"[1c]@[10]s", 0x1c, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        TVexVM vm("QM309203");
        const std::string out = Feed(vm, c.Input);
        EXPECT_EQ(out, c.Input); // only echoes
        EXPECT_EQ(vm.Registers[c.Reg], c.Value);
    }
}

struct TReplyCase {
    const char* Id;
    std::string Input;
    std::string Output;
};

TEST(VirtualMachine, Replies) {
    const TReplyCase cases[] = {
        {"", "?", "?\rVM000000\r"},
        {"QM563200", "?", "?\rQM563200\r"},
        {"", "5@07sp", "5@07sp\r07\r"},
        {"", "5@7sp", "5@7sp\r57\r"},
        {"", "p", "p\r00\r"},
        {"", "r", "r\rff\r"},
        {"", "[11]@[20]s[10]@[3c]sw", "[11]@[20]s[10]@[3c]sw\r3c\r"},
        {"", "[11]@[20]s[10]@[00]swr", "[11]@[20]s[10]@[00]sw\r00\rr\r00\r"},
        {"", "x|!", "x|!"},
        {"", "AD]", "AD]"},
        // Every byte value survives as an echo, 0 and 255 included.
        {"", "\0\xff\r"s, "\0\xff\r"s},
        {"", "?p", "?\rVM000000\rp\r00\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        TVexVM vm(c.Id);
        EXPECT_EQ(Feed(vm, c.Input), c.Output);
    }
}

TEST(VirtualMachine, MemorySurvivesResetRegistersDoNot) {
    TVexVM vm("");
    Feed(vm, "[11]@[20]s[10]@[3c]sw");
    vm.Emit("pending");
    vm.Reset();
    EXPECT_EQ(vm.OutputLength(), 0);
    EXPECT_EQ(vm.Registers[16], 0);
    EXPECT_EQ(vm.Registers[17], 0);
    // Register 17 was cleared, so the address has to be given again.
    EXPECT_EQ(Feed(vm, "r"), "r\rff\r");
    EXPECT_EQ(Feed(vm, "[11]@[20]sr"), "[11]@[20]sr\r3c\r");
    vm.Erase();
    EXPECT_EQ(Feed(vm, "r"), "r\rff\r");
}

TEST(VirtualMachine, InterpretStopsAtUnhandledOpcode) {
    struct TCase {
        const char* Input;
        const char* Rest;
        const char* Output;
        int Reg0;
    };
    const TCase cases[] = {
        {"1D2", "D2", "1D", 1},   // stops at D, leaving its echo; the rest starts there
        {"12D", "", "12D", 0x12}, // stopping at the last byte leaves no rest
        {"D", "", "D", 0},        {"", "", "", 0}, {"DD", "DD", "D", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        TVexVM vm("");
        vm.OpMap['D'] = 24; // the plain machine does not handle this opcode
        std::string rest = "stale";
        vm.Interpret(c.Input, rest);
        EXPECT_EQ(rest, c.Rest);
        std::string out;
        vm.TakeOutput(out, 0);
        EXPECT_EQ(out, c.Output);
        EXPECT_EQ(vm.Registers[0], c.Reg0);
    }
}

// The caller may hand in one string as input and rest.
TEST(VirtualMachine, InterpretIntoItsOwnInput) {
    TVexVM vm("");
    vm.OpMap['D'] = 24;
    std::string s = "1D2";
    vm.Interpret(s, s);
    EXPECT_EQ(s, "D2");
    s = "12";
    vm.Interpret(s, s);
    EXPECT_EQ(s, "");
    std::string out;
    vm.TakeOutput(out, 0);
    EXPECT_EQ(out, "1D12");
}

TEST(VirtualMachine, TakeOutputCounts) {
    struct TCase {
        int32_t Count;
        const char* Taken;
        const char* Left;
    };
    const TCase cases[] = {
        {0, "abcde", ""}, {3, "abc", "de"}, {5, "abcde", ""},
        {6, "abcde", ""}, {1, "a", "bcde"}, {-1, "", "abcde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Count);
        TVexVM vm("");
        vm.Emit("abcde");
        std::string taken = "stale";
        vm.TakeOutput(taken, c.Count);
        EXPECT_EQ(taken, c.Taken);
        EXPECT_EQ(vm.OutputLength(), static_cast<int32_t>(strlen(c.Left)));
        std::string left;
        vm.TakeOutput(left, 0);
        EXPECT_EQ(left, c.Left);
    }
}

// Small reads from a large output, with appends in between, must hand out every byte once, in order.
TEST(VirtualMachine, SmallReadsFromLargeOutputKeepOrder) {
    TVexVM vm("");
    std::string expected;
    auto put = [&](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((expected.size() + i) * 7 % 251);
        expected += s;
        vm.Emit(s);
    };
    put(300000);
    std::string got, chunk;
    for (int i = 0; i < 40000 && vm.OutputLength() > 0; ++i) {
        vm.TakeOutput(chunk, 64);
        got += chunk;
        if (i % 1000 == 0 && i < 5000) put(70000);
    }
    EXPECT_EQ(vm.OutputLength(), 0);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(VirtualMachine, PendingOutputIsCappedWholeTextsOnly) {
    TVexVM vm("QM309203");
    const size_t cap = TVexVM::MaxPendingOutput;
    vm.Emit(std::string(cap - 5, 'x'));
    vm.Emit("123456"); // one byte too many: dropped whole
    EXPECT_EQ(static_cast<size_t>(vm.OutputLength()), cap - 5);
    vm.Emit("12345");
    EXPECT_EQ(static_cast<size_t>(vm.OutputLength()), cap);
    EXPECT_EQ(vm.DroppedLength(), 6u);

    // A full machine drops echoes and replies but still executes.
    std::string rest;
    vm.Interpret("7?", rest);
    EXPECT_EQ(static_cast<size_t>(vm.OutputLength()), cap);
    EXPECT_EQ(vm.Registers[0], 7);
    EXPECT_EQ(vm.DroppedLength(), 6u + 2 + 10);

    // Room made by reading is usable again.
    std::string s;
    vm.TakeOutput(s, 11);
    vm.Interpret("?", rest);
    EXPECT_EQ(static_cast<size_t>(vm.OutputLength()), cap);
    vm.TakeOutput(s, 0);
    ASSERT_EQ(s.size(), cap);
    EXPECT_EQ(s.substr(s.size() - 16), "12345?\rQM309203\r");
    EXPECT_EQ(vm.OutputLength(), 0);
}

} // namespace
