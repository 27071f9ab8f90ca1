#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "model/VexMachine.h"
#include "virtual/VexVirtual.h"

class TVexModel;

// A simulated instrument: the common machine plus the model's register table.
class TVexSim : public TVexVM {
public:
    // Builds the simulator of the model that the identifier names; an identifier the catalogue does not
    // know gives the default model (version 3).
    static std::unique_ptr<TVexVM> CreateByID(const std::string& id);

    // Value of register-table entry n (0 when the table has no such entry).
    uint32_t ReadEntry(size_t n) const;
    // width register-file bytes from address on, least significant first.
    uint32_t ReadRegister(uint8_t address, uint8_t width) const;

    TVexVMRTableRef Table;

protected:
    using TVexVM::TVexVM;
};

// A simulator built from a model description, which it owns.
class TVexSimScope : public TVexSim {
public:
    // Largest "A" block; larger requests append nothing and count as dropped. Without it a modal-family model
    // could be asked for 65535 * 65535 * 2 bytes.
    static constexpr size_t MaxBlock = size_t{16} << 20;

    ~TVexSimScope() override;

    const TVexModel& GetModel() const { return *Model; }

protected:
    explicit TVexSimScope(std::unique_ptr<TVexModel> model);

    bool Execute(uint8_t opcode) override;
    // The zero block whose size comes from entries 13, 14 and 9.
    virtual void CommandA();
    virtual void CommandD() = 0;

    const std::unique_ptr<TVexModel> Model;
};

// The modal-clock family (feature 33): common dialect, fixed five-line "D" reply.
class TVexSimDS : public TVexSimScope {
public:
    static std::unique_ptr<TVexVM> CreateFromModel(std::unique_ptr<TVexModel> model);

    explicit TVexSimDS(std::unique_ptr<TVexModel> model);

protected:
    void CommandD() override;
};

// The table-clock family: digits enter the high nibble, "[" enters a 0 digit and "]" swaps the nibbles.
class TVexSimLegacy : public TVexSimScope {
public:
    static std::unique_ptr<TVexVM> CreateFromModel(std::unique_ptr<TVexModel> model);

    explicit TVexSimLegacy(std::unique_ptr<TVexModel> model);

    // Models whose register 0 has 16 bits answer "D" with four digits instead of six.
    bool ShortReply = false;

protected:
    bool Execute(uint8_t opcode) override;
    void CommandD() override;
};
