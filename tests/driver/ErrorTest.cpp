/*
 * Checks three mappings of the link layer against tables: link codes to names and exception
 * messages, errors of the layers below to link codes, and raw reply bytes to trace text. Each test
 * walks its own table, and SCOPED_TRACE names the row that failed. The tests share no changing
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/VexResult.h"
#include "driver/VexError.h"
#include "driver/VexSerialError.h"

namespace {

struct TCodeRow {
    EVexLinkErrno Code;
    const char* Name;
    const char* Message;
};

// The names and numbers are written out by the trace, so every row is part of the output.
constexpr TCodeRow CodeRows[] = {
    {leOK, "leOK", "Error 0"},
    {leTimeOut, "leTimeOut", "Error 1"},
    {leProtocol, "leProtocol", "Error 2"},
    {leReset, "leReset", "Error 3"},
    {leAbort, "leAbort", "Error 4"},
    {leInvalid, "leInvalid", "Error 5"},
    {leIllegal, "leIllegal", "Error 6"},
    {leBroken, "leBroken", "Error 7"},
};

TEST(VexError, NamesMessagesAndCodesOfEveryErrno) {
    for (const auto& row : CodeRows) {
        SCOPED_TRACE(row.Name);
        EXPECT_STREQ(VexErrnoName(row.Code), row.Name);
        try {
            throw EVexLink(row.Code);
        } catch (const std::exception& e) {
            // Catchers that only know the runtime's base class still get the message.
            EXPECT_STREQ(e.what(), row.Message);
            // Catching by reference keeps the thrown type, so this cast can reach Errno; catching
            // by value would slice the object and give null here.
            const auto* link = dynamic_cast<const EVexLink*>(&e);
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(link->Errno, row.Code);
        }
    }
}

// What the transports raise for an error of the layers below: one table for all of them.
TEST(VexError, LowerLayerErrorsMapToLinkCodes) {
    const struct {
        const char* Why;
        // The category counts as well as the number: ETIMEDOUT as a system error gives leTimeOut,
        // but the same number in the serial category gives leBroken.
        std::error_code Error;
        EVexLinkErrno Code;
    } cases[] = {
        {"no error", {}, leOK},
        {"serial receive timed out", seTimeOut, leTimeOut},
        {"device took nothing for the stall time", seTxFull, leTimeOut},
        {"socket wait timed out", std::make_error_code(std::errc::timed_out), leTimeOut},
        {"system time-out", VexSystemError(ETIMEDOUT), leTimeOut},
        {"serial wait woken", seWoken, leAbort},
        {"socket wait woken", std::make_error_code(std::errc::operation_canceled), leAbort},
        {"device gone", VexSystemError(EIO), leBroken},
        {"device vanished", VexSystemError(ENXIO), leBroken},
        {"port closed meanwhile", seNotOpen, leBroken},
        {"locked by another process", seOwned, leBroken},
        {"lock directory full", VexSystemError(ENOSPC), leBroken},
        {"serial code with the number of ETIMEDOUT", std::error_code(ETIMEDOUT, VexSerialCategory()),
         leBroken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Why);
        EXPECT_STREQ(VexErrnoName(VexLinkErrno(c.Error)), VexErrnoName(c.Code));
    }
}

// Only 0-9 and a-f are kept, and up to two dropped bytes are tolerated. 77 fives and "XYZ" make
// three drops, so the text is "(unprintable)"; 78 fives and "XY" make two, and the Q bytes after
// them lie past byte 80.
TEST(VexError, TraceReplyTextFiltersTheFirst80Bytes) {
    const std::string digits80 = std::string(40, '0') + std::string(40, 'a');
    const struct {
        const char* Why;
        // The row with a NUL passes its length, 6, or the string would end after "1". Its literal
        // is split so that the digits 2 and 3 don't become part of the escapes before them.
        TVexBytes Reply;
        std::string Text;
    } cases[] = {
        {"memory reply: CR, two digits, CR", "\r3f\r", "3f"},
        {"eight capitals", "ABCDEFGH", "(unprintable)"},
        {"empty reply", "", ""},
        {"exactly two dropped bytes still show", "\r0123456789abcdef\r", "0123456789abcdef"},
        {"three dropped bytes", "\r12\r\r", "(unprintable)"},
        {"upper-case hex and letters past f are dropped", "Afg", "f"},
        {"NUL and high bytes are dropped",
         std::string("1\0"
                     "2\xff"
                     "3\x80",
                     6),
         "(unprintable)"},
        {"bytes past 80 are not examined", digits80 + std::string(20, 'Z'), digits80},
        {"bytes past 80 are not kept", digits80 + "123", digits80},
        {"drops inside the window count", std::string(77, '5') + "XYZ", "(unprintable)"},
        {"two drops at the window's end", std::string(78, '5') + "XY" + std::string(20, 'Q'),
         std::string(78, '5')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Why);
        EXPECT_EQ(VexTraceReplyText(c.Reply), c.Text);
    }
}

} // namespace
