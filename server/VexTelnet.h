#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace VexServer {

// The serial line as the link specification sets it: what an RFC 2217 client is told when it asks, and
// what the line keeps whatever a client sets.
struct TVexLineSettings {
    uint32_t BaudRate = 115200;
    uint8_t DataSize = 8;
    uint8_t Parity = 1;   // NONE, in the protocol's numbering
    uint8_t StopSize = 1; // one stop bit
    uint8_t Flow = 1;     // no flow control; 3 for RTS/CTS
};

// The Telnet side of one RFC 2217 connection, as the server speaks it: BINARY and SUPPRESS-GO-AHEAD
// both ways, COM-PORT-OPTION from the client. No system calls: bytes in, bytes out, so the whole
// protocol is tested from tables.
//
// What the server does with each COM-PORT-OPTION request:
// - SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE: a query (0) is answered with the line's own
//   value; any other value is answered as asked (clients refuse a port that does not echo their
//   setting) and counted in Kept, while the line stays as the link has it.
// - SET-CONTROL: the queries (flow, BREAK, DTR, RTS, inbound flow) are answered with the line's state
//   (flow as the link has it, BREAK off, DTR and RTS on); a setting is answered as asked and counted.
// - PURGE-DATA: answered with the same value; Purge says what to drop.
// - NOTIFY-LINESTATE and NOTIFY-MODEMSTATE (a client's poll) are answered with the state, masked by
//   SET-LINESTATE-MASK / SET-MODEMSTATE-MASK, which are answered as asked. The modem state is CTS, DSR
//   and carrier detect while a device serves, nothing while none does; the line state is "transmit
//   registers empty". A change of the modem state is told unasked (ModemState).
// - FLOWCONTROL-SUSPEND / -RESUME: Suspended says whether the client asked the server to hold its
//   output back.
// - SIGNATURE: a request (no text) is answered with the server's name; a client's own text is ignored.
// - Anything else (an unknown command, an option other than the three) is refused or ignored, as
//   Telnet wants: WONT/DONT once, never a loop of negotiations.
class TVexTelnet {
public:
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
    static constexpr uint8_t OptBinary = 0, OptSuppressGoAhead = 3, OptComPort = 44;
    enum EComPort : uint8_t {
        cpSignature = 0,
        cpSetBaudRate = 1,
        cpSetDataSize = 2,
        cpSetParity = 3,
        cpSetStopSize = 4,
        cpSetControl = 5,
        cpNotifyLineState = 6,
        cpNotifyModemState = 7,
        cpFlowSuspend = 8,
        cpFlowResume = 9,
        cpSetLineStateMask = 10,
        cpSetModemStateMask = 11,
        cpPurgeData = 12,
        cpServerOffset = 100, // the server's answer to command N is N + 100
    };
    static constexpr uint8_t PurgeReceive = 1, PurgeTransmit = 2;
    // CTS, DSR, carrier detect.
    static constexpr uint8_t ModemServing = 0x10 | 0x20 | 0x80;
    // Transmit holding and shift registers empty: nothing waits to leave.
    static constexpr uint8_t LineIdle = 0x20 | 0x40;
    // A subnegotiation longer than this is cut (every command fits many times over).
    static constexpr size_t MaxSubnegotiation = 64;

    TVexTelnet(const TVexLineSettings& line, std::string signature, bool serving = true);

    // What the server says first: its offers of BINARY and SUPPRESS-GO-AHEAD both ways, and its wish
    // for COM-PORT-OPTION.
    std::string Greeting();

    // What Decode found in the bytes a client sent.
    struct TDecoded {
        std::string Data;   // for the device, Telnet taken out
        std::string Answer; // for the client: negotiation replies and COM-PORT-OPTION answers
        uint32_t Kept = 0;  // settings asked for and answered, while the line kept its own
        uint8_t Purge = 0;  // PurgeReceive, PurgeTransmit or both
        // The first setting asked for in this call, for the console: "baud rate 9600".
        std::string FirstKept;
    };
    // Any bytes, cut anywhere: a command split over two reads is taken whole when its end comes.
    void Decode(const char* data, size_t size, TDecoded& out);

    // Device bytes for the client, with IAC doubled.
    static void Encode(const char* data, size_t size, std::string& out);

    // The device now serves (or not): the unasked NOTIFY-MODEMSTATE for the client, or "" when the
    // masked state did not change or the client has not agreed to COM-PORT-OPTION.
    std::string ModemState(bool serving);

    bool ComPortAgreed() const { return FRemote[OptComPort] == qYes; }
    bool Suspended() const { return FSuspended; }

private:
    // Each side of each option, in the way that never answers an answer (RFC 1143): No, Yes, and
    // WantYes/WantNo for what this side asked and awaits.
    enum EQ : uint8_t { qNo, qYes, qWantNo, qWantYes };
    enum EState : uint8_t { sData, sIac, sOption, sSub, sSubIac, sCr };

    void Command(uint8_t verb, uint8_t option, TDecoded& out);
    void SubNegotiation(TDecoded& out);
    void ComPort(uint8_t command, const std::string& value, TDecoded& out);
    void Kept(TDecoded& out, std::string what);
    bool Accepts(bool local, uint8_t option) const;
    static void Say(std::string& out, uint8_t verb, uint8_t option);
    // IAC SB COM-PORT-OPTION code value IAC SE, with IAC doubled in the value.
    static void Reply(std::string& out, uint8_t code, const std::string& value);
    uint8_t ModemValue() const;
    // Notifies the modem lines as they are now, and remembers what was told.
    void TellModem(std::string& out);

    const TVexLineSettings FLine;
    const std::string FSignature;
    bool FServing;
    std::array<EQ, 256> FLocal{};  // what this server does (WILL/WONT)
    std::array<EQ, 256> FRemote{}; // what the client does (DO/DONT asks it)
    EState FState = sData;
    uint8_t FVerb = 0;
    std::string FSub;
    bool FSubOverflow = false;
    uint8_t FLineMask = 0;
    uint8_t FModemMask = 0xFF;
    uint8_t FToldModem = 0;
    bool FSuspended = false;
};

} // namespace VexServer
