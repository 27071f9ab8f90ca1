/*
 * Reads and writes fixed-length fields of an instrument's memory one byte at a time, with register
 * commands sent over a link. A field turns its offset into an address, which may need the memory
 * size and so the device's identifier, then moves its bytes through TVexLinkFlash and keeps what
 * it read in Cache. On top of this, an erased text field takes its default, and the identity makes
 * a random one when it has none.
 */
#include "driver/VexLinkData.h"

#include <array>
#include <chrono>
#include <exception>

#include "base/VexText.h"
#include "discovery/VexRegex.h"
#include "driver/VexError.h"

namespace {

struct TSizeRow {
    const char* Pattern;
    int32_t Size;
};

// Tried in order; the first pattern found in the identifier gives the memory size.
constexpr std::array<TSizeRow, 2> SizeRows = {{{"QX......", 256}, {"Q[MN][0-9]{6}", 64}}};

} // namespace

TVexLinkFlash::TVexLinkFlash(IVexLinkPort& link) : Link(link) {}

// Kept once a pattern matches: QN851200 fits the second row and gives 64, so the user area is 48
// bytes. While it is 0, CheckAddress refuses every address.
int32_t TVexLinkFlash::GetSize() {
    if (Size != 0) return Size;
    std::string id;
    Link.Identify(id, 0);
    if (id.empty()) return Size;
    // Compiled once: an expression holds no match state, so every link may share these.
    static const std::array<TVexRegex, SizeRows.size()> matchers = {TVexRegex(SizeRows[0].Pattern, false),
                                                                    TVexRegex(SizeRows[1].Pattern, false)};
    for (size_t i = 0; i < SizeRows.size(); ++i)
        if (matchers[i].Search(id)) {
            Size = SizeRows[i].Size;
            break;
        }
    return Size;
}

// "[rr]@[vv]s" sets register rr to vv in every dialect of the command language.
TVexBytes TVexLinkFlash::SetRegisterCommand(int32_t reg, int32_t value) {
    TVexBytes command;
    command += '[';
    command += VexHexByte(static_cast<uint8_t>(reg));
    command += "]@[";
    command += VexHexByte(static_cast<uint8_t>(value));
    command += "]s";
    return command;
}

void TVexLinkFlash::CheckAddress(int32_t address) {
    if (address < 0 || address >= GetSize()) throw EVexLink(leInvalid);
}

// Address 5 goes out as [11]@[05]sr, register 17 being 11 in hex; a reply of CR, 4, A, CR gives 4
// * 16 + 10 = 74.
uint8_t TVexLinkFlash::ReadByte(int32_t address) {
    CheckAddress(address);
    TVexBytes command = SetRegisterCommand(AddressRegister, address);
    command += 'r';
    Link.Write(command, 0);
    TVexBytes reply;
    Link.Read(reply, 4, 0);
    // CR, two digits, CR: anything else in the digit places reads as 0.
    if (reply.size() < 3) return 0;
    const int high = VexHexDigit(reply[1]);
    const int low = VexHexDigit(reply[2]);
    return high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high * 16 + low);
}

void TVexLinkFlash::WriteByte(int32_t address, uint8_t value) {
    CheckAddress(address);
    TVexBytes command = SetRegisterCommand(AddressRegister, address);
    command += SetRegisterCommand(DataRegister, value);
    command += 'w';
    Link.Write(command, 0);
    // The reply is not examined, but taking it here keeps it from being read as the answer to the
    // next command.
    TVexBytes reply;
    Link.Read(reply, 4, 0);
}

TVexLinkData::TVexLinkData(TVexLinkFlash& flash, int32_t offset, int32_t size)
    : Size(size), Offset(offset), Flash(flash) {}

TVexLinkData::~TVexLinkData() = default;

// With 64 bytes of memory, offset -8 gives 48 - 8 = 40. While the size is unknown UserSize is -16,
// so a negative offset stays negative.
int32_t TVexLinkData::GetAddress() {
    return Offset >= 0 ? Offset : Flash.UserSize() + Offset;
}

void TVexLinkData::GetValue(TVexBytes& s) {
    s.clear();
    if (!Cache.empty()) {
        s = Cache;
        return;
    }
    const int32_t a = GetAddress();
    if (a >= 0) {
        // Bytes a failed read did not reach stay 0.
        s.assign(static_cast<size_t>(Size), '\0');
        Failed = false;
        try {
            for (int32_t i = 0; i < Size; ++i)
                s[static_cast<size_t>(i)] = static_cast<char>(Flash.ReadByte(a + i));
        } catch (const std::exception&) {
            Failed = true;
        }
    }
    // A failed read is cached too, zeros included, and is not retried until Reset or an accepted
    // SetValue. Without an address Cache stays empty, so the next call tries again.
    Cache = s;
}

void TVexLinkData::SetValue(const TVexBytes& s) {
    // A value of the wrong length is dropped silently; Cache and Failed stay as they were.
    if (s.size() != static_cast<size_t>(Size)) return;
    Reset();
    Failed = false;
    const int32_t a = GetAddress();
    if (a < 0) {
        // No device address yet: the value lives only in the record.
        Cache = s;
        return;
    }
    try {
        for (int32_t i = 0; i < Size; ++i)
            Flash.WriteByte(a + i, static_cast<uint8_t>(s[static_cast<size_t>(i)]));
    } catch (const std::exception&) {
        Failed = true;
    }
}

TVexLinkString::TVexLinkString(TVexLinkFlash& flash, int32_t offset, int32_t size,
                               const TVexBytes& defaultValue)
    : TVexLinkData(flash, offset, size) {
    if (!defaultValue.empty()) Default = defaultValue;
}

bool TVexLinkString::IsBlank(const TVexBytes& s) {
    TVexBytes value = s;
    // The base read is named explicitly because the virtual GetValue calls IsBlank and could
    // recurse.
    if (value.empty()) TVexLinkData::GetValue(value);
    return value.size() == static_cast<size_t>(Size) && value.find('\xff') != TVexBytes::npos;
}

void TVexLinkString::GetValue(TVexBytes& s) {
    TVexLinkData::GetValue(s);
    // Failed is tested first because a read cut short may already hold a 255, and the default must
    // not overwrite a field whose other bytes are unknown.
    if (!Failed && IsBlank(s)) {
        if (!Default.empty()) {
            SetValue(Default);
            if (!Failed) Default.clear(); // written once only
            TVexLinkData::GetValue(s);
        } else {
            s.clear();
        }
    }
    // An s cleared as blank does not pass this test, so Cache keeps the erased bytes and a later
    // call finds the field blank without asking the device.
    if (s.size() == static_cast<size_t>(Size)) Cache = s;
}

// With 64 bytes of memory, offset 8 gives 48 + 8 = 56, the last eight bytes.
int32_t TVexLinkStringWorm::GetAddress() {
    return TVexLinkString::GetAddress() + Flash.UserSize();
}

TVexLinkStringIdent::TVexLinkStringIdent(TVexLinkFlash& flash, const TVexBytes& defaultValue)
    : TVexLinkStringIdent(flash, 0, defaultValue, "AANNAANN") {}

TVexLinkStringIdent::TVexLinkStringIdent(TVexLinkFlash& flash, int32_t offset, const TVexBytes& defaultValue,
                                         const std::string& mask)
    : TVexLinkStringWorm(flash, offset, 8, defaultValue), Mask(mask),
      Random(static_cast<std::mt19937::result_type>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count())) {}

void TVexLinkStringIdent::MakeDefault(TVexBytes& s) {
    if (!Default.empty()) {
        s = Default;
        return;
    }
    s.assign(static_cast<size_t>(Size), '\0');
    for (size_t i = 0; i < s.size() && i < Mask.size(); ++i) {
        if (Mask[i] == 'A')
            s[i] = static_cast<char>('A' + std::uniform_int_distribution<int>(0, 25)(Random));
        else if (Mask[i] == 'N')
            s[i] = static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(Random));
    }
}

void TVexLinkStringIdent::GetValue(TVexBytes& s) {
    GetValueOnce(s, true);
}

// A memory that does not keep what is written, or a default of the wrong length while the size is not
// known, would make the default steps repeat for ever: they run again once, then the default just made
// stands.
void TVexLinkStringIdent::GetValueOnce(TVexBytes& s, bool mayRepeat) {
    TVexLinkString::GetValue(s);
    if (!s.empty()) return;
    TVexBytes t;
    MakeDefault(t);
    SetValue(t);
    // The second run's result replaces t, being either what the field now holds or a newer default
    // made after t.
    if (mayRepeat) {
        TVexBytes again;
        GetValueOnce(again, false);
        if (!again.empty()) t = again;
    }
    Cache = t;
    s = t;
}

TVexLinkStringVendor::TVexLinkStringVendor(TVexLinkFlash& flash, const TVexBytes& defaultValue)
    : TVexLinkStringIdent(flash, 8, defaultValue.empty() ? TVexBytes("ZEPHALON") : defaultValue, "") {}

void TVexLinkStringVendor::MakeDefault(TVexBytes& s) {
    // Without a default s is left alone; GetValueOnce passes an empty one, which SetValue then
    // ignores for its length.
    if (!Default.empty()) s = Default;
}
