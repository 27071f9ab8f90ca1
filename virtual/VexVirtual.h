#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "discovery/VexTypes.h"

// A small register machine that answers the instrument's common command language: every input byte is
// echoed, then run through the opcode map and Execute.
class TVexVM {
public:
    // Output that has not been taken is capped, so no sequence of commands can make memory grow without
    // bound. A text that does not fit whole is dropped whole (echoes included): a reader never sees half
    // a reply. A reader that takes output as it comes (Feed with a bound) never meets the cap.
    static constexpr size_t MaxPendingOutput = size_t{32} << 20;

    // The simulator of the model that the identifier names (the factory of the simulators).
    static std::unique_ptr<TVexVM> CreateByID(const std::string& id);

    explicit TVexVM(const std::string& id);
    virtual ~TVexVM();
    TVexVM(const TVexVM&) = delete;
    TVexVM& operator=(const TVexVM&) = delete;

    // Runs input through the machine; rest is the input from the byte whose opcode was not handled
    // (that byte included), or empty.
    void Interpret(const TVexBytes& input, TVexBytes& rest);
    // Runs bytes through the machine as a transport does with a write: each echoed and executed once, in
    // order, a byte without a meaning leaving only its echo. Stops before the first byte that finds
    // outputBelow bytes of output or more waiting; the number of bytes run.
    size_t Feed(const char* data, size_t size, size_t outputBelow = SIZE_MAX);
    void Reset(); // registers 0, output emptied; memory kept
    void Erase(); // memory all 255
    void Emit(std::string_view text);
    int32_t OutputLength() const;
    // Moves the first count bytes of the output into s; everything when count is 0 or not less than
    // the output's length. A negative count takes nothing.
    void TakeOutput(TVexBytes& s, int32_t count);
    // Bytes refused because the pending output was full, since construction.
    uint64_t DroppedLength() const { return Dropped; }

    std::array<uint8_t, 256> Memory{};
    std::string Identity;
    std::array<uint8_t, 256> OpMap{};
    std::array<uint8_t, 256> Registers{};

protected:
    virtual bool Execute(uint8_t opcode);
    // Appends n zero bytes (the data blocks of the simulators), under the same cap as Emit. They take no
    // memory until output after them is made or they are taken, so a reader that takes a block as it
    // goes never holds it whole.
    void EmitZeros(size_t n);
    // Counts output that a command refused to produce at all as dropped.
    void CountDropped(uint64_t n) { Dropped = n > UINT64_MAX - Dropped ? UINT64_MAX : Dropped + n; }

private:
    // Room for n more bytes; counts them as dropped when there is none.
    bool Fits(size_t n);
    size_t Pending() const { return Output.size() - OutputStart + Zeros; }
    // Before output is appended after zeros that are still owed: they become bytes first.
    void Settle();

    // Bytes before OutputStart have been taken already; they are cut away once they outweigh the rest,
    // so taking from the front costs in proportion to what is taken.
    std::string Output;
    size_t OutputStart = 0;
    size_t Zeros = 0; // owed after Output, made only when needed
    uint64_t Dropped = 0;
};
