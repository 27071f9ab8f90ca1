#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "discovery/VexRegex.h"

// The values index the keyword table and DefaultRate, so their order must match both.
enum TVexLinkMethod { lpTTY, lpUSB, lpUDP, lpNIL };
enum TVexLinkKind : uint8_t { lkTTY, lkUSB, lkUDP, lkMCAST, lkNIL };

enum TVexDemoID { bdTalaver, bdServer };
struct TVexDemoSpec {
    const char* Name;
    const char* Address;
    const char* HostName;
};
extern const std::array<TVexDemoSpec, 2> VexDemoServers;
extern const char* const VexMulticastGroup; // "230.10.10.10"

// A parsed link specification such as "USB:/dev/ttyUSB0", "UDP:[2001:db8::2]:4001" or "NIL:QM309203". Used
// by one thread at a time.
class TVexLinkSpec {
public:
    explicit TVexLinkSpec(const std::string& text = "");
    ~TVexLinkSpec();
    TVexLinkSpec(const TVexLinkSpec&) = delete;
    TVexLinkSpec& operator=(const TVexLinkSpec&) = delete;

    void Parse(const std::string& text); // never throws; Valid tells the outcome
    std::string FullText() const;
    std::string ShortText() const;
    TVexLinkMethod Method() const;
    bool IsUSB() const { return Method() == lpUSB; }
    const TVexRegex& Matcher(int index) const;
    void SetAddress(const std::string& address) { Address = address; }

    TVexLinkKind LinkKind = lkTTY;
    int32_t Number = 0;
    std::string Address; // UDP: an IPv4 or IPv6 address text (IPv6 without its brackets)
    std::string HostName;
    uint32_t ReplyId = 0;
    uint32_t Rate = 0;
    std::string Identifier;
    std::string Separator = ":";
    std::string DeviceName = "COM";
    bool Valid = false;
    std::string Ident;
    std::string Vendor;
    std::array<uint32_t, 4> DefaultRate{115200, 1250000, 0, 0};

private:
    std::string Text(bool full) const;

    std::array<std::unique_ptr<TVexRegex>, 5> FMatchers;
};
