// The virtual machine and the simulators of both families fed command bytes as the null transport feeds
// them: every byte is echoed while there is room, the waiting output never passes its cap, and every
// input ends.
//
// Input: byte 0 picks the machine (0 the plain machine, else a catalogue row), byte 1 how the output is
// taken after each piece (all of it, 64 bytes, or none, to reach the cap), the rest are command bytes,
// cut into pieces of 64 as a link cuts them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "discovery/VexCatalogue.h"
#include "fuzz/FuzzCheck.h"
#include "virtual/VexVirtual.h"

namespace {

constexpr size_t PieceSize = 64;

std::unique_ptr<TVexVM> Machine(uint8_t choice) {
    if (choice == 0) return std::make_unique<TVexVM>("VM000000");
    return TVexVM::CreateByID(VexModelCatalogue[(choice - 1u) % VexModelCatalogue.size()].ID);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::unique_ptr<TVexVM> machine = Machine(data[0]);
    const int take = data[1] % 3;
    const std::string commands(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string what =
        "machine " + std::to_string(data[0]) + ", commands '" + vexfuzz::Escaped(commands) + "'";
    uint64_t taken = 0;
    for (size_t at = 0; at < commands.size(); at += PieceSize) {
        TVexBytes input = commands.substr(at, PieceSize);
        // Each call consumes at least the byte it stopped at, so a piece ends within its length in calls.
        for (size_t calls = 0; !input.empty(); ++calls) {
            VEX_FUZZ_CHECK(calls <= PieceSize, what + ": a piece does not end");
            TVexBytes rest;
            machine->Interpret(input, rest);
            VEX_FUZZ_CHECK(rest.size() < input.size() || rest.empty(), what + ": no progress");
            if (!rest.empty()) rest.erase(0, 1);
            input.swap(rest);
        }
        const int32_t waiting = machine->OutputLength();
        VEX_FUZZ_CHECK(waiting >= 0 && static_cast<size_t>(waiting) <= TVexVM::MaxPendingOutput,
                       what + ": " + std::to_string(waiting) + " bytes waiting");
        if (take == 2) continue;
        TVexBytes out;
        machine->TakeOutput(out, take == 0 ? 0 : static_cast<int32_t>(PieceSize));
        VEX_FUZZ_CHECK(out.size() == (take == 0 ? static_cast<size_t>(waiting)
                                                : std::min(static_cast<size_t>(waiting), PieceSize)),
                       what + ": took " + std::to_string(out.size()) + " of " + std::to_string(waiting));
        VEX_FUZZ_CHECK(machine->OutputLength() == waiting - static_cast<int32_t>(out.size()), what);
        taken += out.size();
    }
    // Nothing refused: every command byte left its echo.
    const uint64_t output = taken + static_cast<uint64_t>(machine->OutputLength());
    if (machine->DroppedLength() == 0)
        VEX_FUZZ_CHECK(output >= commands.size(), what + ": " + std::to_string(output) + " bytes of output");
    return 0;
}
