#pragma once
#include <cstdint>
#include <random>
#include <string>

#include "discovery/VexTypes.h"

// What the memory records need of a link: its commands, its reads and the device's model identifier.
class IVexLinkPort {
public:
    virtual void Write(const TVexBytes& command, int32_t depth = 0) = 0;
    virtual void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) = 0;    // raises EVexLink
    virtual void Receive(TVexBytes& s, int32_t count, int32_t timeoutMs) = 0; // never raises
    virtual void Identify(std::string& id, int32_t depth) = 0;

protected:
    ~IVexLinkPort() = default;
};

// Byte access to the instrument's non-volatile memory through the command language of a link. The top
// 16 bytes of the memory hold the identity; the rest is the user area.
class TVexLinkFlash {
public:
    explicit TVexLinkFlash(IVexLinkPort& link);
    TVexLinkFlash(const TVexLinkFlash&) = delete;
    TVexLinkFlash& operator=(const TVexLinkFlash&) = delete;

    // Memory size from the model identifier; 0 (and asked again next time) while no pattern matches.
    int32_t GetSize();
    int32_t UserSize() { return GetSize() - 16; }
    // Another device is on the link: its size is found afresh.
    void ForgetSize() { Size = 0; }
    // Both raise EVexLink: leInvalid outside the memory, the link's codes when the reply fails.
    uint8_t ReadByte(int32_t address);
    void WriteByte(int32_t address, uint8_t value);

    const int32_t DataRegister = 16;
    const int32_t AddressRegister = 17;

private:
    void CheckAddress(int32_t address);
    static TVexBytes SetRegisterCommand(int32_t reg, int32_t value);

    IVexLinkPort& Link;
    int32_t Size = 0;
};

// One field of the memory, read once and cached.
class TVexLinkData {
public:
    TVexLinkData(TVexLinkFlash& flash, int32_t offset, int32_t size);
    virtual ~TVexLinkData();
    TVexLinkData(const TVexLinkData&) = delete;
    TVexLinkData& operator=(const TVexLinkData&) = delete;

    // Offset from the start when 0 or more, else back from the end of the user area; below 0 while the
    // memory size is not known, and then the device is never touched.
    virtual int32_t GetAddress();
    virtual void SetValue(const TVexBytes& s);
    virtual void GetValue(TVexBytes& s);
    void Reset() { Cache.clear(); }

    const int32_t Size;
    const int32_t Offset;
    TVexBytes Cache;
    bool Failed = false;

protected:
    TVexLinkFlash& Flash;
};

// A text field that takes its default once when it is found erased.
class TVexLinkString : public TVexLinkData {
public:
    TVexLinkString(TVexLinkFlash& flash, int32_t offset, int32_t size, const TVexBytes& defaultValue = {});

    void GetValue(TVexBytes& s) override;
    // Exactly Size bytes with at least one erased byte (255); an empty s is read first.
    virtual bool IsBlank(const TVexBytes& s);

    TVexBytes Default;
};

// A field in the reserved top 16 bytes: its offset counts from the end of the user area.
class TVexLinkStringWorm : public TVexLinkString {
public:
    using TVexLinkString::TVexLinkString;
    int32_t GetAddress() override;
};

// The identity: when neither the memory nor the default gives a value, one is made from Mask
// ("A" a capital letter, "N" a digit).
class TVexLinkStringIdent : public TVexLinkStringWorm {
public:
    TVexLinkStringIdent(TVexLinkFlash& flash, const TVexBytes& defaultValue);

    void GetValue(TVexBytes& s) override;
    virtual void MakeDefault(TVexBytes& s);

    std::string Mask;

protected:
    TVexLinkStringIdent(TVexLinkFlash& flash, int32_t offset, const TVexBytes& defaultValue,
                        const std::string& mask);

private:
    void GetValueOnce(TVexBytes& s, bool mayRepeat);

    std::mt19937 Random;
};

class TVexLinkStringVendor : public TVexLinkStringIdent {
public:
    TVexLinkStringVendor(TVexLinkFlash& flash, const TVexBytes& defaultValue);
    void MakeDefault(TVexBytes& s) override;
};
