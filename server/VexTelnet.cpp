#include "server/VexTelnet.h"

#include <utility>

namespace VexServer {

namespace {
constexpr uint8_t CR = 13;

uint32_t BigEndian(const std::string& value) {
    uint32_t v = 0;
    for (unsigned char c : value)
        v = (v << 8) | c;
    return v;
}

std::string BigEndian4(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Byte(uint8_t v) {
    return std::string(1, static_cast<char>(v));
}

const char* ParityName(uint8_t v) {
    static const char* const Names[] = {"?", "NONE", "ODD", "EVEN", "MARK", "SPACE"};
    return v < 6 ? Names[v] : "?";
}
} // namespace

TVexTelnet::TVexTelnet(const TVexLineSettings& line, std::string signature, bool serving)
    : FLine(line), FSignature(std::move(signature)), FServing(serving) {}

std::string TVexTelnet::Greeting() {
    std::string out;
    for (uint8_t option : {OptBinary, OptSuppressGoAhead}) {
        FLocal[option] = qWantYes;
        Say(out, WILL, option);
    }
    for (uint8_t option : {OptBinary, OptSuppressGoAhead, OptComPort}) {
        FRemote[option] = qWantYes;
        Say(out, DO, option);
    }
    return out;
}

void TVexTelnet::Say(std::string& out, uint8_t verb, uint8_t option) {
    out += static_cast<char>(IAC);
    out += static_cast<char>(verb);
    out += static_cast<char>(option);
}

void TVexTelnet::Reply(std::string& out, uint8_t code, const std::string& value) {
    out += static_cast<char>(IAC);
    out += static_cast<char>(SB);
    out += static_cast<char>(OptComPort);
    out += static_cast<char>(code);
    Encode(value.data(), value.size(), out);
    out += static_cast<char>(IAC);
    out += static_cast<char>(SE);
}

void TVexTelnet::Encode(const char* data, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
        out += data[i];
        if (static_cast<uint8_t>(data[i]) == IAC) out += data[i];
    }
}

bool TVexTelnet::Accepts(bool local, uint8_t option) const {
    if (option == OptBinary || option == OptSuppressGoAhead) return true;
    // The client offers the serial port; the server has none to ask of it.
    return !local && option == OptComPort;
}

void TVexTelnet::Decode(const char* data, size_t size, TDecoded& out) {
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<uint8_t>(data[i]);
        switch (FState) {
        case sCr:
            FState = sData;
            // A client outside BINARY ends a bare CR with NUL, which is not the device's.
            if (c == 0) break;
            [[fallthrough]];
        case sData:
            if (c == IAC) {
                FState = sIac;
            } else {
                out.Data += static_cast<char>(c);
                if (c == CR && FRemote[OptBinary] != qYes) FState = sCr;
            }
            break;
        case sIac:
            FState = sData;
            if (c == IAC) {
                out.Data += static_cast<char>(c);
            } else if (c >= WILL) {
                FVerb = c;
                FState = sOption;
            } else if (c == SB) {
                FSub.clear();
                FSubOverflow = false;
                FState = sSub;
            }
            // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA: nothing the device or the line would do with.
            break;
        case sOption:
            FState = sData;
            Command(FVerb, c, out);
            break;
        case sSub:
            if (c == IAC) {
                FState = sSubIac;
            } else if (FSub.size() < MaxSubnegotiation) {
                FSub += static_cast<char>(c);
            } else {
                FSubOverflow = true;
            }
            break;
        case sSubIac:
            if (c == IAC) {
                FState = sSub;
                if (FSub.size() < MaxSubnegotiation)
                    FSub += static_cast<char>(c);
                else
                    FSubOverflow = true;
            } else if (c == SE) {
                FState = sData;
                if (!FSubOverflow) SubNegotiation(out);
            } else {
                // A subnegotiation that never ended: dropped, and the byte read as a command after IAC.
                FState = sIac;
                --i;
            }
            break;
        }
    }
}

void TVexTelnet::Command(uint8_t verb, uint8_t option, TDecoded& out) {
    const bool local = verb == DO || verb == DONT;
    const bool yes = verb == WILL || verb == DO;
    EQ& q = local ? FLocal[option] : FRemote[option];
    const bool wasAgreed = FRemote[OptComPort] == qYes;
    if (yes) {
        switch (q) {
        case qNo:
            if (Accepts(local, option)) {
                q = qYes;
                Say(out.Answer, local ? WILL : DO, option);
            } else {
                Say(out.Answer, local ? WONT : DONT, option);
            }
            break;
        case qYes: break;
        case qWantNo: q = qNo; break; // it answered our refusal with yes: it stays off
        case qWantYes: q = qYes; break;
        }
    } else {
        switch (q) {
        case qNo: break;
        case qYes:
            q = qNo;
            Say(out.Answer, local ? WONT : DONT, option);
            break;
        case qWantNo:
        case qWantYes: q = qNo; break;
        }
    }
    // The client's view of the modem lines starts right.
    if (!wasAgreed && FRemote[OptComPort] == qYes) TellModem(out.Answer);
}

void TVexTelnet::SubNegotiation(TDecoded& out) {
    if (FSub.size() < 2 || static_cast<uint8_t>(FSub[0]) != OptComPort) return; // no other is agreed
    // A client that had offered the option before it saw our wish takes our DO as its answer and sends
    // no WILL: its first request agrees to it as well.
    if (FRemote[OptComPort] == qWantYes) {
        FRemote[OptComPort] = qYes;
        TellModem(out.Answer);
    }
    if (FRemote[OptComPort] != qYes) return;
    ComPort(static_cast<uint8_t>(FSub[1]), FSub.substr(2), out);
}

void TVexTelnet::Kept(TDecoded& out, std::string what) {
    if (out.Kept++ == 0) out.FirstKept = std::move(what);
}

void TVexTelnet::ComPort(uint8_t command, const std::string& value, TDecoded& out) {
    const auto answer = [&](const std::string& v) { Reply(out.Answer, command + cpServerOffset, v); };
    const uint8_t v = value.size() == 1 ? static_cast<uint8_t>(value[0]) : 0;
    switch (command) {
    case cpSignature:
        if (value.empty()) answer(FSignature);
        break;
    case cpSetBaudRate: {
        if (value.size() != 4) break;
        const uint32_t rate = BigEndian(value);
        if (rate == 0) {
            answer(BigEndian4(FLine.BaudRate));
            break;
        }
        if (rate != FLine.BaudRate) Kept(out, "baud rate " + std::to_string(rate));
        answer(value);
        break;
    }
    case cpSetDataSize:
    case cpSetParity:
    case cpSetStopSize: {
        if (value.size() != 1) break;
        const uint8_t line = command == cpSetDataSize ? FLine.DataSize
                             : command == cpSetParity ? FLine.Parity
                                                      : FLine.StopSize;
        if (v == 0) {
            answer(Byte(line));
            break;
        }
        if (v != line) {
            if (command == cpSetDataSize) Kept(out, "data size " + std::to_string(v));
            if (command == cpSetParity) Kept(out, std::string("parity ") + ParityName(v));
            if (command == cpSetStopSize) Kept(out, "stop size " + std::to_string(v));
        }
        answer(value);
        break;
    }
    case cpSetControl: {
        if (value.size() != 1) break;
        // The queries, and what the line does: flow as the link has it, no BREAK, DTR and RTS on, no
        // inbound flow control.
        static constexpr uint8_t Query[] = {0, 4, 7, 10, 13};
        const uint8_t state[] = {FLine.Flow, 6, 8, 11, 14};
        bool query = false;
        for (size_t i = 0; i < 5; ++i)
            if (v == Query[i]) {
                answer(Byte(state[i]));
                query = true;
            }
        if (query) break;
        const bool same = v == FLine.Flow || v == 6 || v == 8 || v == 11 || v == 14;
        if (!same) Kept(out, "control " + std::to_string(v));
        answer(value);
        break;
    }
    case cpNotifyLineState: answer(Byte(LineIdle & FLineMask)); break;
    case cpNotifyModemState:
        FToldModem = ModemValue();
        answer(Byte(FToldModem));
        break;
    case cpFlowSuspend: FSuspended = true; break;
    case cpFlowResume: FSuspended = false; break;
    case cpSetLineStateMask:
        if (value.size() != 1) break;
        FLineMask = v;
        answer(value);
        break;
    case cpSetModemStateMask:
        if (value.size() != 1) break;
        FModemMask = v;
        answer(value);
        break;
    case cpPurgeData:
        if (value.size() != 1 || v < 1 || v > 3) break;
        out.Purge |= v;
        answer(value);
        break;
    default: break; // a server's code, or one this protocol does not have
    }
}

uint8_t TVexTelnet::ModemValue() const {
    return (FServing ? ModemServing : 0) & FModemMask;
}

void TVexTelnet::TellModem(std::string& out) {
    FToldModem = ModemValue();
    Reply(out, cpNotifyModemState + cpServerOffset, Byte(FToldModem));
}

std::string TVexTelnet::ModemState(bool serving) {
    FServing = serving;
    // Once agreed, the client was told the lines at the agreement: only a change is news.
    if (!ComPortAgreed() || ModemValue() == FToldModem) return {};
    std::string out;
    TellModem(out);
    return out;
}

} // namespace VexServer
