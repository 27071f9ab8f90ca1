/*
 * Turns a model description into a simulated instrument that answers command bytes. The model's
 * features pick one of two dialects, and the simulator takes ownership of the model. Its
 * constructors then add characters to the OpMap that the base machine has already filled.
 * Interpret looks up each input byte there and passes the opcode to Execute, where the most
 * derived class goes first and hands on what it does not handle.
 */
#include "virtual/VexSim.h"

#include <stdexcept>

#include "base/VexText.h"
#include "discovery/VexCatalogue.h"
#include "model/VexModel.h"

namespace {

constexpr uint8_t OpD = 24;
constexpr uint8_t OpA = 25;
constexpr uint8_t OpSwap = 16;

// Entries that size the "A" block: two dimensions and the mode that doubles it.
constexpr size_t EntryBlockA = 13;
constexpr size_t EntryBlockB = 14;
constexpr size_t EntryBlockMode = 9;

bool DoublesBlock(uint32_t mode) {
    switch (mode) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
        return true;
    default:
        return false;
    }
}

// Runs while the base is being initialised, before Model takes the pointer, so the ID is read
// ahead of the move and a null model throws.
const TVexModel& Checked(const std::unique_ptr<TVexModel>& model) {
    if (!model) throw std::invalid_argument("simulator needs a model");
    return *model;
}

} // namespace

std::unique_ptr<TVexVM> TVexSim::CreateByID(const std::string& id) {
    auto model = std::make_unique<TVexModel>(VexVersionOfID(id));
    if (model->HasFeature(TVexModel::ModalFamilyFeature)) return TVexSimDS::CreateFromModel(std::move(model));
    return TVexSimLegacy::CreateFromModel(std::move(model));
}

uint32_t TVexSim::ReadEntry(size_t n) const {
    if (!Table || n >= Table->size()) return 0;
    const TVexVMREntry& e = (*Table)[n];
    return ReadRegister(static_cast<uint8_t>(e.Address), static_cast<uint8_t>(e.Width));
}

// Starts at the highest byte and works down: bytes 0x34, 0x12 give 0x12 * 256 + 0x34 = 0x1234.
// Addresses wrap from 255 to 0, and width 0 gives 0.
uint32_t TVexSim::ReadRegister(uint8_t address, uint8_t width) const {
    uint32_t value = 0;
    for (unsigned k = width; k >= 1; --k)
        value = value * 256 + Registers[static_cast<uint8_t>(address + k - 1)];
    return value;
}

// Model is initialised before the body runs, so everything below may read it.
TVexSimScope::TVexSimScope(std::unique_ptr<TVexModel> model)
    : TVexSim(Checked(model).ID), Model(std::move(model)) {
    Table = Model->RegisterTable;
    OpMap[static_cast<uint8_t>('D')] = OpD;
    OpMap[static_cast<uint8_t>('A')] = OpA;
}

// Defined here because the header only forward-declares TVexModel, and deleting it through
// unique_ptr needs the complete type.
TVexSimScope::~TVexSimScope() = default;

bool TVexSimScope::Execute(uint8_t opcode) {
    switch (opcode) {
    case OpD:
        CommandD();
        return true;
    case OpA:
        CommandA();
        return true;
    default:
        return TVexSim::Execute(opcode);
    }
}

void TVexSimScope::CommandA() {
    uint64_t a = ReadEntry(EntryBlockA);
    uint64_t b = ReadEntry(EntryBlockB);
    // A missing entry also reads as 0 and so counts as 256; entries 0 and 3 in mode 2 give 256 * 3
    // * 2 = 1536 bytes. This also keeps b from being a zero divisor below.
    if (a == 0) a = 256;
    if (b == 0) b = 256;
    const uint64_t factor = DoublesBlock(ReadEntry(EntryBlockMode)) ? 2 : 1;
    // Dividing keeps the test free of overflow for any 32-bit entries.
    if (a > MaxBlock / b || a * b > MaxBlock / factor) {
        const uint64_t ab = a > UINT64_MAX / b ? UINT64_MAX : a * b;
        // Saturates, since doubling the product of two 32-bit entries can exceed 64 bits.
        CountDropped(ab > UINT64_MAX / factor ? UINT64_MAX : ab * factor);
        return;
    }
    EmitZeros(static_cast<size_t>(a * b * factor));
}

std::unique_ptr<TVexVM> TVexSimDS::CreateFromModel(std::unique_ptr<TVexModel> model) {
    return std::make_unique<TVexSimDS>(std::move(model));
}

TVexSimDS::TVexSimDS(std::unique_ptr<TVexModel> model) : TVexSimScope(std::move(model)) {}

void TVexSimDS::CommandD() {
    // One Emit for the whole reply, so the output cap keeps or drops all five lines together.
    Emit(VexHexByte(2) + "\rdeadbeef\r" + VexHexByte(0) + "\rdeadfeed\r00000000\r");
}

std::unique_ptr<TVexVM> TVexSimLegacy::CreateFromModel(std::unique_ptr<TVexModel> model) {
    return std::make_unique<TVexSimLegacy>(std::move(model));
}

TVexSimLegacy::TVexSimLegacy(std::unique_ptr<TVexModel> model) : TVexSimScope(std::move(model)) {
    OpMap[static_cast<uint8_t>('[')] = 0;
    OpMap[static_cast<uint8_t>(']')] = OpSwap;
    const uint8_t v = Model->Version;
    ShortReply = v == 7 || (v >= 10 && v <= 13);
}

bool TVexSimLegacy::Execute(uint8_t opcode) {
    uint8_t& acc = Registers[0];
    // Must come before the base, which shifts digits in from the low end. Here the low digit is
    // typed first: from 0, "21" gives 0x20, then 0x12.
    if (opcode < 16) {
        acc = static_cast<uint8_t>((opcode << 4) | (acc >> 4));
        return true;
    }
    if (opcode == OpSwap) {
        acc = static_cast<uint8_t>(((acc & 15) << 4) | (acc >> 4));
        return true;
    }
    return TVexSimScope::Execute(opcode);
}

void TVexSimLegacy::CommandD() {
    Emit(ShortReply ? "\r0000\r" : "\r000000\r");
}
