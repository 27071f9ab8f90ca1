/*
 * Exercises the records an instrument keeps in its memory, through a link whose far end is a fake
 * device. Results are checked as the value a record gives, the bytes in the device's memory and
 * the commands seen on the wire. The fixture joins link, wire and device, UseID picks the model,
 * and the records are then built on the Flash it leaves. With an identifier of no known size the
 * records work without any traffic.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeSock.h"
#include "driver/VexLink.h"
#include "driver/VexLinkData.h"

namespace {

using namespace fake;

// Accepts two capitals and two digits, twice over, as in AB12CD34. A generated identity can only
// be checked by this shape, since its value is not known beforehand.
bool IsMaskMade(const std::string& s) {
    if (s.size() != 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        const bool letter = (i % 4) < 2;
        if (letter ? !(s[i] >= 'A' && s[i] <= 'Z') : !(s[i] >= '0' && s[i] <= '9')) return false;
    }
    return true;
}

// Records on the memory of a fake instrument behind a serial link in echo mode.
class LinkDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the link is built, so the first piece written already finds the device
        // answering.
        Wire->Reply = [this](const TVexBytes& piece) { return Device.Answer(piece); };
        Link = std::make_unique<TVexLink>(TVexLinkSpec("TTY:COM1"), FakeFactory(Wire));
        UseID("QM309203");
    }
    // Frees the former Flash, so records must be built after this call, not before it.
    void UseID(const std::string& id) {
        Link->DeviceID = id;
        Flash = std::make_unique<TVexLinkFlash>(*Link);
    }
    std::string At(size_t address, size_t size) {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        return std::string(reinterpret_cast<const char*>(Device.Memory.data()) + address, size);
    }
    int MemoryWrites() { return Wire->Get(Device.MemoryWrites); }

    // Destruction runs upwards: Flash goes before the Link it was built on, and Device goes last
    // but for the console, as the reply handler reaches into it.
    TConsoleCapture Console;
    TFakeDevice Device;
    std::shared_ptr<TFakeWire> Wire = std::make_shared<TFakeWire>();
    std::unique_ptr<TVexLink> Link;
    std::unique_ptr<TVexLinkFlash> Flash;
};

// The plain strings' offsets count from the identity, 16 bytes before the end: with 64 bytes, -12
// gives 64 - 16 - 12 = 36. Size 0 leaves the addresses negative, and working them out sends
// nothing.
TEST_F(LinkDataTest, SizeAndAddressesFollowTheIdentifier) {
    struct TCase {
        const char* ID;
        int32_t Size, Memo, Alias, Ident, Vendor;
    };
    const TCase cases[] = {
        {"QM309203", 64, 36, 40, 48, 56},      {"QN851200", 64, 36, 40, 48, 56},
        {"QX563200", 256, 228, 232, 240, 248}, {"xxQM123456", 64, 36, 40, 48, 56},
        {"QM30920", 0, -28, -24, -16, -8},     {"ZZ000000", 0, -28, -24, -16, -8},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ID);
        UseID(c.ID);
        TVexLinkString memo(*Flash, -12, 4), alias(*Flash, -8, 8);
        TVexLinkStringIdent ident(*Flash, "");
        TVexLinkStringVendor vendor(*Flash, "");
        EXPECT_EQ(Flash->GetSize(), c.Size);
        EXPECT_EQ(memo.GetAddress(), c.Memo);
        EXPECT_EQ(alias.GetAddress(), c.Alias);
        EXPECT_EQ(ident.GetAddress(), c.Ident);
        EXPECT_EQ(vendor.GetAddress(), c.Vendor);
    }
    EXPECT_TRUE(Wire->Writes().empty());
}

TEST_F(LinkDataTest, ByteAccessCommandsAndReplies) {
    Device.Memory[5] = 0x1f;
    EXPECT_EQ(Flash->ReadByte(5), 31);
    Flash->WriteByte(63, 0x3c);
    EXPECT_EQ(Device.Memory[63], 0x3c);
    EXPECT_EQ(Wire->Writes(), (std::vector<TVexBytes>{"[11]@[05]sr", "[11]@[3f]s[10]@[3c]sw"}));

    // Digits that are not hexadecimal read as 0 and raise no exception.
    Device.Digits = "z1";
    EXPECT_EQ(Flash->ReadByte(5), 0);

    for (int32_t address : {64, -1, 1000}) {
        SCOPED_TRACE(address);
        for (int write = 0; write < 2; ++write) {
            try {
                if (write)
                    Flash->WriteByte(address, 1);
                else
                    Flash->ReadByte(address);
                ADD_FAILURE() << "no exception";
            } catch (const EVexLink& e) {
                EXPECT_EQ(e.Errno, leInvalid);
            }
        }
    }
    // Two good reads or writes and the one with bad digits make three; the six refused addresses,
    // 64 being the first past the end, sent nothing.
    EXPECT_EQ(Wire->Writes().size(), 3u);
}

TEST_F(LinkDataTest, BlankIdentityGetsItsDefaultWritten) {
    for (const char* def : {"", "SIMULATE"}) {
        SCOPED_TRACE(def);
        Device.Memory.fill(0xff);
        Device.Memory[52] = 'X'; // one erased byte is enough to make the field blank
        TVexLinkStringIdent ident(*Flash, def);
        TVexBytes value;
        ident.GetValue(value);
        if (*def)
            EXPECT_EQ(value, def);
        else
            EXPECT_TRUE(IsMaskMade(value)) << value;
        EXPECT_EQ(At(48, 8), value);
        EXPECT_FALSE(ident.Failed);
        // Its different default would show up here if the first record had not really filled the
        // memory.
        TVexLinkStringIdent again(*Flash, "OTHERONE");
        again.GetValue(value);
        EXPECT_EQ(value, At(48, 8));
    }
}

TEST_F(LinkDataTest, FieldWithoutErasedByteIsTakenAsItIs) {
    // The explicit length matters: the text starts with a zero byte and would otherwise be empty.
    const std::string stored("\x00\x01\x7f\x80\xfe\x20\x41\x0d", 8);
    for (size_t i = 0; i < 8; ++i)
        Device.Memory[48 + i] = static_cast<uint8_t>(stored[i]);
    TVexLinkStringIdent ident(*Flash, "SIMULATE");
    TVexBytes value;
    ident.GetValue(value);
    EXPECT_EQ(value, stored);
    EXPECT_EQ(ident.Default, "SIMULATE");
    EXPECT_EQ(MemoryWrites(), 0);
}

TEST_F(LinkDataTest, UnknownSizeKeepsEverythingInTheRecords) {
    UseID("ZZ000000");
    std::string ident, vendor, alias, memo;
    Link->GetIdent(ident);
    Link->GetVendor(vendor);
    Link->GetAlias(alias);
    Link->GetMemo(memo);
    EXPECT_TRUE(IsMaskMade(ident)) << ident;
    EXPECT_EQ(vendor, "ZEPHALON");
    EXPECT_EQ(alias, ident);
    EXPECT_EQ(memo, "");
    EXPECT_TRUE(Wire->Writes().empty());
}

// Both would repeat the default steps for ever; the identity stops after one repetition and keeps the
// default it made.
TEST_F(LinkDataTest, IdentityDefaultDoesNotRepeatForEver) {
    Device.KeepWrites = false;
    TVexLinkStringIdent forgetful(*Flash, "");
    TVexBytes value;
    forgetful.GetValue(value);
    EXPECT_TRUE(IsMaskMade(value)) << value;
    // Eight bytes written, found blank again, and written once more: 2 x 8 = 16.
    EXPECT_EQ(MemoryWrites(), 16);

    UseID("ZZ000000");
    // Five characters can never fill the field of eight, so the default is not stored, yet it is
    // still the value given.
    TVexLinkStringIdent odd(*Flash, "SHORT");
    odd.GetValue(value);
    EXPECT_EQ(value, "SHORT");
    EXPECT_EQ(MemoryWrites(), 16);
}

TEST_F(LinkDataTest, ReadThatFailsPartWayKeepsWhatArrived) {
    Device.Memory[48] = 'A';
    Device.Memory[49] = 'B';
    Device.Memory[50] = 'C';
    // Three byte reads succeed and the fourth fails; the other five places stay zero.
    Device.ReadsLeft = 3;
    TVexLinkStringIdent ident(*Flash, "SIMULATE");
    TVexBytes value;
    ident.GetValue(value);
    EXPECT_TRUE(ident.Failed);
    EXPECT_EQ(value, TVexBytes("ABC\0\0\0\0\0", 8));
    // A failed read must not count as a blank field, or the default would overwrite a stored
    // identity.
    EXPECT_EQ(Wire->CountEnding('w'), 0);
}

TEST_F(LinkDataTest, SetValueNeedsTheFieldSize) {
    UseID("ZZ000000");
    TVexLinkString alias(*Flash, -8, 8);
    alias.SetValue("ABCDEFGH");
    EXPECT_EQ(alias.Cache, "ABCDEFGH");
    for (const char* wrong : {"", "XY", "ABCDEFGHI"}) {
        alias.SetValue(wrong);
        EXPECT_EQ(alias.Cache, "ABCDEFGH");
    }
    TVexBytes value;
    alias.GetValue(value);
    EXPECT_EQ(value, "ABCDEFGH");
}

TEST_F(LinkDataTest, DefaultIsWrittenOnlyOnce) {
    TVexLinkStringVendor vendor(*Flash, "");
    TVexBytes value;
    vendor.GetValue(value);
    EXPECT_EQ(value, "ZEPHALON");
    EXPECT_EQ(At(56, 8), "ZEPHALON");
    // The default is spent once written, which is what prevents a second one below.
    EXPECT_EQ(vendor.Default, "");
    EXPECT_EQ(MemoryWrites(), 8);

    // Erased again behind the record's back: no second default.
    {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        Device.Memory.fill(0xff);
    }
    // Makes the next GetValue read the memory again, but does not bring the default back.
    vendor.Reset();
    vendor.GetValue(value);
    EXPECT_EQ(value, "");
    EXPECT_EQ(MemoryWrites(), 8);
}

} // namespace
