/*
 * Drives the telnet codec with raw client bytes and compares what comes out: the bytes to send
 * back, the data for the device, the count of settings kept and what to purge. Small helpers build
 * wire bytes, bring a codec to the agreed state and decode one input into a fresh result, so a
 * result shows just what that call produced while the codec carries its state on to the next.
 * Whether Greeting ran first matters: after it a client's DO or WILL is an answer, and a
 * COM-PORT-OPTION request can stand for agreement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/VexTelnet.h"

using VexServer::TVexLineSettings;
using VexServer::TVexTelnet;

namespace {

constexpr char IAC = '\xff';
const std::string Sig = "vexmon-server";

// Takes ints so that character literals and values above 127 can share one list without a
// narrowing error. Zero bytes stay in the string, which a plain C literal would cut short.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

// IAC SB COM-PORT-OPTION code value IAC SE
std::string Sub(int code, const std::string& value) {
    // The value goes in as given, so a caller must double a 255 itself: the value 255 is written
    // 0, 0, 0, 255, 255.
    return Bytes({255, 250, 44, code}) + value + Bytes({255, 240});
}

// A codec that agreed BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION with the client, as pyserial does.
TVexTelnet Agreed(const TVexLineSettings& line = {}) {
    // Greeting comes first, so the client's DO 0, DO 3, WILL 0, WILL 3 and WILL 44 count as
    // answers to it. The result is thrown away, and with it the first modem state, which would
    // otherwise turn up in a test's expected answer.
    TVexTelnet telnet(line, Sig);
    telnet.Greeting();
    TVexTelnet::TDecoded out;
    const std::string answers = Bytes({255, 253, 0, 255, 253, 3, 255, 251, 0, 255, 251, 3, 255, 251, 44});
    telnet.Decode(answers.data(), answers.size(), out);
    return telnet;
}

TVexTelnet::TDecoded Decode(TVexTelnet& telnet, const std::string& in) {
    TVexTelnet::TDecoded out;
    telnet.Decode(in.data(), in.size(), out);
    return out;
}

TEST(Telnet, GreetingOffersBinaryAndSuppressGoAheadAndAsksForTheComPort) {
    TVexTelnet telnet({}, Sig);
    // Five commands: WILL 0, WILL 3, DO 0, DO 3 and DO 44. Option 44 is only asked of the client,
    // never offered, which is why a client's DO 44 is refused in the next test.
    EXPECT_EQ(telnet.Greeting(), Bytes({255, 251, 0, 255, 251, 3, 255, 253, 0, 255, 253, 3, 255, 253, 44}));
}

TEST(Telnet, NegotiationAnswersOnceAndNeverAnswersAnAnswer) {
    struct TCase {
        const char* Name;
        std::string In;
        std::string Answer;
    };
    const std::vector<TCase> cases = {
        // The answers to the greeting's own offers need no answer.
        {"answers to the greeting", Bytes({255, 253, 0, 255, 251, 0, 255, 251, 44}), ""},
        {"echo refused", Bytes({255, 253, 1}), Bytes({255, 252, 1})},
        {"client's echo refused", Bytes({255, 251, 1}), Bytes({255, 254, 1})},
        {"server-side com port refused", Bytes({255, 253, 44}), Bytes({255, 252, 44})},
        {"wont for an option that is off", Bytes({255, 252, 1}), ""},
        {"a refusal of an offer", Bytes({255, 254, 0}), ""},
        {"refusal repeated", Bytes({255, 254, 0, 255, 254, 0}), ""},
    };
    for (const TCase& c : cases) {
        TVexTelnet telnet({}, Sig);
        telnet.Greeting();
        const auto out = Decode(telnet, c.In);
        // Agreeing to COM-PORT-OPTION brings the first modem state; that is checked on its own below.
        std::string answer = out.Answer;
        const std::string modem = Sub(107, Bytes({0xB0}));
        if (const size_t at = answer.find(modem); at != std::string::npos) answer.erase(at, modem.size());
        EXPECT_EQ(answer, c.Answer) << c.Name;
        EXPECT_EQ(out.Data, "") << c.Name;
    }
}

TEST(Telnet, AnOptionTurnedOffIsConfirmedOnceAndCanBeAgreedAgain) {
    TVexTelnet telnet = Agreed();
    // DONT 3 is confirmed with WONT 3. The repeat finds the option already off and stays silent,
    // which keeps two ends from confirming each other forever; DO 3 then gets a new WILL 3.
    EXPECT_EQ(Decode(telnet, Bytes({255, 254, 3})).Answer, Bytes({255, 252, 3}));
    EXPECT_EQ(Decode(telnet, Bytes({255, 254, 3})).Answer, "");
    EXPECT_EQ(Decode(telnet, Bytes({255, 253, 3})).Answer, Bytes({255, 251, 3}));
}

TEST(Telnet, AgreeingToTheComPortTellsTheModemStateAtOnce) {
    TVexTelnet telnet({}, Sig);
    telnet.Greeting();
    EXPECT_FALSE(telnet.ComPortAgreed());
    // The greeting's DO 44 already asked for this, so the WILL brings no second DO: the modem
    // state is the whole answer.
    const auto out = Decode(telnet, Bytes({255, 251, 44}));
    EXPECT_TRUE(telnet.ComPortAgreed());
    EXPECT_EQ(out.Answer, Sub(107, Bytes({0xB0})));
}

TEST(Telnet, DataPassesWithIacUndoubledAndCommandsTakenOut) {
    struct TCase {
        const char* Name;
        std::string In;
        std::string Data;
    };
    // A doubled IAC inside a subnegotiation is payload, so only the later 255, 240 ends it.
    // Another command there, such as 255, 241, abandons the subnegotiation, and the 'z' after it
    // is data again.
    const std::vector<TCase> cases = {
        {"plain", "?", "?"},
        {"every byte but IAC", Bytes({0, 1, 13, 0, 10, 254}), Bytes({0, 1, 13, 0, 10, 254})},
        {"doubled IAC", Bytes({'a', 255, 255, 'b'}), Bytes({'a', 255, 'b'})},
        {"NOP and AYT between data", Bytes({'a', 255, 241, 'b', 255, 246}), "ab"},
        {"negotiation between data", Bytes({'a', 255, 251, 1, 'b'}), "ab"},
        {"an unknown subnegotiation", Bytes({'a', 255, 250, 24, 1, 2, 255, 240, 'b'}), "ab"},
        {"IAC inside a subnegotiation", Bytes({255, 250, 24, 255, 255, 255, 240, 'z'}), "z"},
        {"subnegotiation without its end", Bytes({255, 250, 24, 1, 255, 241, 'z'}), "z"},
    };
    for (const TCase& c : cases) {
        TVexTelnet telnet = Agreed();
        EXPECT_EQ(Decode(telnet, c.In).Data, c.Data) << c.Name;
        // Cut after every byte: the same.
        TVexTelnet split = Agreed();
        // One byte per call makes the codec remember a lone IAC, a half-read command or an open
        // subnegotiation between calls.
        std::string data;
        for (char b : c.In)
            data += Decode(split, std::string(1, b)).Data;
        EXPECT_EQ(data, c.Data) << c.Name << " (split)";
    }
}

TEST(Telnet, ClientOutsideBinaryEndsABareCarriageReturnWithNul) {
    TVexTelnet telnet({}, Sig);
    // Without negotiation, 13, 0 loses its NUL, while 13, 10 passes whole.
    EXPECT_EQ(Decode(telnet, Bytes({'?', 13, 0, 'a', 13, 10})).Data, Bytes({'?', 13, 'a', 13, 10}));
    // Across two reads as well.
    EXPECT_EQ(Decode(telnet, Bytes({13})).Data, Bytes({13}));
    // The 13 was handed on in the call before, without waiting for what follows; the codec
    // remembers it and drops the 0 that opens this read.
    EXPECT_EQ(Decode(telnet, Bytes({0, 'b'})).Data, "b");
    // In BINARY the NUL is the device's.
    TVexTelnet binary = Agreed();
    EXPECT_EQ(Decode(binary, Bytes({13, 0})).Data, Bytes({13, 0}));
}

TEST(Telnet, EncodeDoublesIacOnly) {
    const std::string in = Bytes({0, 13, 255, 'x', 255, 255});
    std::string out;
    // Six bytes become nine, one more for each 255. The 13 gets no NUL after it.
    TVexTelnet::Encode(in.data(), in.size(), out);
    EXPECT_EQ(out, Bytes({0, 13, 255, 255, 'x', 255, 255, 255, 255}));
}

TEST(Telnet, ComPortRequestsAreAnsweredAndTheLineKeepsItsSettings) {
    struct TCase {
        const char* Name;
        int Code;
        std::string Value;
        std::string Answer; // the value in the answer (code + 100)
        // How many requests asked for something other than what the line has; a query or a
        // matching value counts nothing.
        uint32_t Kept;
        const char* FirstKept;
    };
    const TVexLineSettings line{115200, 8, 1, 1, 1};
    // Baud values are four bytes, high byte first: 0, 1, 0xC2, 0 is 0x1C200, or 115200. A request
    // that differs from the line is still answered with the value asked for, and only Kept and
    // FirstKept tell of the difference. Code 5 has four queries, 0, 4, 7 and 10, answered here
    // with 1, 6, 8 and 11.
    const std::vector<TCase> cases = {
        {"baud query", 1, Bytes({0, 0, 0, 0}), Bytes({0, 1, 0xC2, 0}), 0, ""},
        {"baud as the line", 1, Bytes({0, 1, 0xC2, 0}), Bytes({0, 1, 0xC2, 0}), 0, ""},
        {"baud 9600", 1, Bytes({0, 0, 0x25, 0x80}), Bytes({0, 0, 0x25, 0x80}), 1, "baud rate 9600"},
        // IAC in a value is doubled on the wire and still one byte.
        {"baud with an IAC byte", 1, Bytes({0, 0, 0, 255, 255}), Bytes({0, 0, 0, 255}), 1, "baud rate 255"},
        {"data size query", 2, Bytes({0}), Bytes({8}), 0, ""},
        {"data size 7", 2, Bytes({7}), Bytes({7}), 1, "data size 7"},
        {"parity query", 3, Bytes({0}), Bytes({1}), 0, ""},
        {"parity even", 3, Bytes({3}), Bytes({3}), 1, "parity EVEN"},
        {"parity none", 3, Bytes({1}), Bytes({1}), 0, ""},
        {"stop size query", 4, Bytes({0}), Bytes({1}), 0, ""},
        {"stop size 2", 4, Bytes({2}), Bytes({2}), 1, "stop size 2"},
        {"flow query", 5, Bytes({0}), Bytes({1}), 0, ""},
        {"hardware flow", 5, Bytes({3}), Bytes({3}), 1, "control 3"},
        {"no flow", 5, Bytes({1}), Bytes({1}), 0, ""},
        {"BREAK query", 5, Bytes({4}), Bytes({6}), 0, ""},
        {"BREAK on", 5, Bytes({5}), Bytes({5}), 1, "control 5"},
        {"DTR query", 5, Bytes({7}), Bytes({8}), 0, ""},
        {"DTR on", 5, Bytes({8}), Bytes({8}), 0, ""},
        {"DTR off", 5, Bytes({9}), Bytes({9}), 1, "control 9"},
        {"RTS query", 5, Bytes({10}), Bytes({11}), 0, ""},
        {"RTS on", 5, Bytes({11}), Bytes({11}), 0, ""},
        {"RTS off", 5, Bytes({12}), Bytes({12}), 1, "control 12"},
        {"modem state poll", 7, "", Bytes({0xB0}), 0, ""},
        {"line state poll, mask 0", 6, "", Bytes({0}), 0, ""},
        {"line state mask", 10, Bytes({0x60}), Bytes({0x60}), 0, ""},
        {"modem state mask", 11, Bytes({0x10}), Bytes({0x10}), 0, ""},
        {"signature request", 0, "", Sig, 0, ""},
    };
    for (const TCase& c : cases) {
        TVexTelnet telnet = Agreed(line);
        const auto out = Decode(telnet, Sub(c.Code, c.Value));
        // The table holds answers undoubled, so an IAC is doubled here. This fits only a four-byte
        // answer with the IAC last: 0, 0, 0, 255 becomes 0, 0, 0, 255, 255. A case with it
        // elsewhere needs another expression.
        EXPECT_EQ(out.Answer, Sub(c.Code + 100, c.Answer.find(IAC) == std::string::npos
                                                  ? c.Answer
                                                  : c.Answer.substr(0, 3) + Bytes({255, 255})))
            << c.Name;
        EXPECT_EQ(out.Kept, c.Kept) << c.Name;
        EXPECT_EQ(out.FirstKept, c.FirstKept) << c.Name;
        EXPECT_EQ(out.Data, "") << c.Name;
    }
}

TEST(Telnet, RequestsThatNeedNoAnswerGetNone) {
    // A signature with text is the client naming itself; only an empty one, as in the table above,
    // asks for ours. Purge takes 1 to 3, so 0 and 4 fall just outside on either side.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"client's signature text", Sub(0, "pyserial")},
        {"baud of the wrong size", Sub(1, Bytes({0, 0}))},
        {"purge of nothing", Sub(12, Bytes({0}))},
        {"purge out of range", Sub(12, Bytes({4}))},
        {"flow suspend", Sub(8, "")},
        {"a server's code", Sub(101, Bytes({0, 0, 0, 0}))},
        {"an empty subnegotiation", Bytes({255, 250, 255, 240})},
    };
    for (const auto& [name, in] : cases) {
        TVexTelnet telnet = Agreed();
        const auto out = Decode(telnet, in);
        EXPECT_EQ(out.Answer, "") << name;
        EXPECT_EQ(out.Purge, 0) << name;
    }
}

TEST(Telnet, ComPortRequestsBeforeTheOptionIsAgreedAreIgnored) {
    TVexTelnet telnet({}, Sig);
    // No Greeting ran, so there is no DO 44 waiting that this request could answer.
    const auto out = Decode(telnet, Sub(1, Bytes({0, 0, 0x25, 0x80})));
    EXPECT_EQ(out.Answer, "");
    EXPECT_EQ(out.Kept, 0u);
}

TEST(Telnet, ARequestAfterTheServersWishAgreesToTheComPort) {
    // A client that had offered the option itself and read our DO as the answer sends no WILL.
    TVexTelnet telnet({}, Sig);
    telnet.Greeting();
    const auto out = Decode(telnet, Sub(2, Bytes({0})));
    EXPECT_TRUE(telnet.ComPortAgreed());
    // Agreement happens before the request is handled, so the modem state precedes the data size.
    EXPECT_EQ(out.Answer, Sub(107, Bytes({0xB0})) + Sub(102, Bytes({8})));
    // A client that refused it is not asked again.
    TVexTelnet refused({}, Sig);
    refused.Greeting();
    // WONT 44 settles the greeting's DO as refused, so the same request no longer counts as
    // agreement.
    Decode(refused, Bytes({255, 252, 44}));
    EXPECT_EQ(Decode(refused, Sub(2, Bytes({0}))).Answer, "");
}

TEST(Telnet, PurgeSaysWhatToDropAndIsAnswered) {
    for (int what : {1, 2, 3}) {
        TVexTelnet telnet = Agreed();
        const auto out = Decode(telnet, Sub(12, Bytes({what})));
        EXPECT_EQ(out.Purge, what);
        EXPECT_EQ(out.Answer, Sub(112, Bytes({what})));
    }
}

TEST(Telnet, FlowControlSuspendAndResume) {
    TVexTelnet telnet = Agreed();
    Decode(telnet, Sub(8, ""));
    EXPECT_TRUE(telnet.Suspended());
    // The suspension outlives the call that set it, until code 9 lifts it.
    Decode(telnet, Sub(9, ""));
    EXPECT_FALSE(telnet.Suspended());
}

TEST(Telnet, ModemStateFollowsTheDeviceUnderTheMask) {
    TVexTelnet telnet = Agreed();
    // Already told at agreement: no repeat.
    EXPECT_EQ(telnet.ModemState(true), "");
    // Only a change is told, so the second false below gives nothing.
    EXPECT_EQ(telnet.ModemState(false), Sub(107, Bytes({0})));
    EXPECT_EQ(telnet.ModemState(false), "");
    EXPECT_EQ(telnet.ModemState(true), Sub(107, Bytes({0xB0})));
    Decode(telnet, Sub(11, Bytes({0x80})));
    // The mask 0x80 covers one of the bits in 0xB0. That bit falls too, so the change is still
    // told.
    EXPECT_EQ(telnet.ModemState(false), Sub(107, Bytes({0})));
    EXPECT_EQ(Decode(telnet, Sub(7, "")).Answer, Sub(107, Bytes({0})));
    // Not agreed: nothing is told.
    TVexTelnet plain({}, Sig);
    EXPECT_EQ(plain.ModemState(false), "");
}

TEST(Telnet, KeptCountsEverySettingInOneCallAndNamesTheFirst) {
    TVexTelnet telnet = Agreed();
    // Three requests in one read, each unlike the default line, add up in a single result, and the
    // text stays that of the first.
    const auto out = Decode(telnet, Sub(1, Bytes({0, 0, 0x25, 0x80})) + Sub(2, Bytes({7})) + Sub(3, Bytes({2})));
    EXPECT_EQ(out.Kept, 3u);
    EXPECT_EQ(out.FirstKept, "baud rate 9600");
}

TEST(Telnet, AnOverlongSubnegotiationIsDroppedWhole) {
    TVexTelnet telnet = Agreed();
    // The first four bytes of the empty request are its opening, 255, 250, 44, 0, without the end.
    // The 200 bytes must not leak into the data, and the end after them must still be recognised
    // for '?' to come through.
    const auto out = Decode(telnet, Sub(0, "") .substr(0, 4) + std::string(200, 'x') + Bytes({255, 240, '?'}));
    EXPECT_EQ(out.Answer, "");
    EXPECT_EQ(out.Data, "?");
}

} // namespace
