#include "virtual/VexVirtual.h"

#include <algorithm>

#include "base/VexText.h"
#include "virtual/VexSim.h"

namespace {

constexpr uint8_t OpNone = 126;
constexpr char CR = '\r';

// Characters of the common dialect and their opcodes; every other byte is a no-operation.
struct TOpAssign {
    char Ch;
    uint8_t Opcode;
};
constexpr TOpAssign CommonOps[] = {
    {'0', 0},  {'1', 1},  {'2', 2},  {'3', 3},  {'4', 4},  {'5', 5},  {'6', 6},  {'7', 7},
    {'8', 8},  {'9', 9},  {'a', 10}, {'b', 11}, {'c', 12}, {'d', 13}, {'e', 14}, {'f', 15},
    {'@', 17}, {'n', 18}, {'s', 19}, {'p', 20}, {'r', 21}, {'w', 22}, {'?', 23},
};

// Taken bytes are kept at the front until they are at least this many and outweigh what is waiting.
constexpr size_t CompactAbove = size_t{64} << 10;
// A drained buffer larger than this is given back rather than kept for the next burst.
constexpr size_t KeepCapacity = size_t{1} << 20;

} // namespace

TVexVM::TVexVM(const std::string& id) : Identity(id.empty() ? "VM000000" : id) {
    OpMap.fill(OpNone);
    for (const auto& op : CommonOps)
        OpMap[static_cast<uint8_t>(op.Ch)] = op.Opcode;
    Reset();
    Erase();
}

TVexVM::~TVexVM() = default;

// rest may be the input itself, so the input is only read until the rest is assigned.
void TVexVM::Interpret(const TVexBytes& input, TVexBytes& rest) {
    size_t stop = input.size();
    for (size_t i = 0; i < input.size(); ++i) {
        const auto b = static_cast<uint8_t>(input[i]);
        Emit(std::string_view(&input[i], 1));
        if (!Execute(OpMap[b])) {
            if (i + 1 < input.size()) stop = i;
            break;
        }
    }
    if (stop < input.size())
        rest = input.substr(stop);
    else
        rest.clear();
}

size_t TVexVM::Feed(const char* data, size_t size, size_t outputBelow) {
    size_t i = 0;
    for (; i < size && Pending() < outputBelow; ++i) {
        Emit(std::string_view(data + i, 1));
        // A byte the machine does not handle has left its echo: the next one follows.
        Execute(OpMap[static_cast<uint8_t>(data[i])]);
    }
    return i;
}

void TVexVM::Reset() {
    Registers.fill(0);
    std::string().swap(Output);
    OutputStart = 0;
    Zeros = 0;
}

void TVexVM::Erase() {
    Memory.fill(255);
}

bool TVexVM::Fits(size_t n) {
    if (Pending() <= MaxPendingOutput && n <= MaxPendingOutput - Pending()) return true;
    Dropped += n;
    return false;
}

void TVexVM::Settle() {
    Output.append(Zeros, '\0');
    Zeros = 0;
}

void TVexVM::Emit(std::string_view text) {
    if (!Fits(text.size())) return;
    if (Zeros > 0) Settle();
    Output.append(text);
}

void TVexVM::EmitZeros(size_t n) {
    if (Fits(n)) Zeros += n;
}

int32_t TVexVM::OutputLength() const {
    return static_cast<int32_t>(Pending());
}

void TVexVM::TakeOutput(TVexBytes& s, int32_t count) {
    s.clear();
    if (count < 0) return;
    const size_t waiting = Pending();
    const size_t n =
        (count == 0 || static_cast<size_t>(count) >= waiting) ? waiting : static_cast<size_t>(count);
    const size_t made = std::min(n, Output.size() - OutputStart);
    s.assign(Output, OutputStart, made);
    OutputStart += made;
    // The rest from the zeros owed after the bytes made.
    s.append(n - made, '\0');
    Zeros -= n - made;
    if (OutputStart == Output.size()) {
        if (Output.capacity() > KeepCapacity)
            std::string().swap(Output);
        else
            Output.clear();
        OutputStart = 0;
    } else if (OutputStart >= CompactAbove && OutputStart >= Output.size() - OutputStart) {
        // Moves fewer bytes than were taken since the last cut, so the cost stays in proportion.
        Output.erase(0, OutputStart);
        OutputStart = 0;
    }
}

bool TVexVM::Execute(uint8_t opcode) {
    auto reply = [this](std::string_view text) {
        std::string r;
        r.reserve(text.size() + 2);
        r += CR;
        r += text;
        r += CR;
        Emit(r);
    };
    uint8_t& acc = Registers[0];
    uint8_t& pointer = Registers[1];
    switch (opcode) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        acc = static_cast<uint8_t>(((acc & 15) << 4) | opcode);
        return true;
    case 17:
        pointer = acc;
        return true;
    case 18:
        pointer = static_cast<uint8_t>(pointer + 1);
        return true;
    case 19:
        Registers[pointer] = acc;
        return true;
    case 20:
        reply(VexHexByte(Registers[pointer]));
        return true;
    case 22:
        Memory[Registers[17]] = Registers[16];
        [[fallthrough]];
    case 21:
        reply(VexHexByte(Memory[Registers[17]]));
        return true;
    case 23:
        reply(Identity);
        return true;
    case OpNone:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<TVexVM> TVexVM::CreateByID(const std::string& id) {
    return TVexSim::CreateByID(id);
}
