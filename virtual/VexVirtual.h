#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "spec/VexTypes.h"

// A small register machine that answers the instrument's common command language: every input byte is
// echoed, then run through the opcode map and Execute.
class TVexVM {
public:
    // The simulator of the model that the identifier names (the factory of the simulators).
    static std::unique_ptr<TVexVM> CreateByID(const std::string& id);

    explicit TVexVM(const std::string& id);
    virtual ~TVexVM();

    // Runs input through the machine; rest is the input from the byte whose opcode was not handled
    // (that byte included), or empty.
    void Interpret(const TVexBytes& input, TVexBytes& rest);
    void Reset(); // registers 0, output emptied; memory kept
    void Erase(); // memory all 255
    void Emit(std::string_view text);
    int32_t OutputLength() const;
    // Moves the first count bytes of the output into s; everything when count is 0 or not less than
    // the output's length.
    void TakeOutput(TVexBytes& s, int32_t count);
    static std::string HexByte(uint8_t b);

    std::array<uint8_t, 256> Memory{};
    std::string Identity;
    std::array<uint8_t, 256> OpMap{};
    std::array<uint8_t, 256> Registers{};

protected:
    virtual bool Execute(uint8_t opcode);
    // The output buffer (echoes and replies not yet taken) is private to the implementation: taking
    // bytes from its front must cost in proportion to the bytes taken, not to what is waiting.
};
