#include <gtest/gtest.h>

#include <cerrno>

#include "base/VexResult.h"
#include "driver/VexSerialError.h"

namespace {

// The serial layer's codes are printed to the operator: every row's text is part of the output.
TEST(SerialError, OperatorTextAndHarmlessnessOfEveryCode) {
    const struct {
        std::error_code Error;
        pid_t Holder;
        const char* Text;
        bool Harmless;
    } cases[] = {
        {{}, 0, "", true},
        {seOwned, 0, "locked by another process", false},
        {seOwned, 4711, "locked by process 4711", false},
        {seNotALock, 0, "not a lock file", false},
        {seNotOpen, 0, "port not open", false},
        {seTimeOut, 0, "timed out", true},
        {seFraming, 0, "framing error", true},
        {seOverrun, 0, "overrun", true},
        {seRxOverflow, 0, "receive buffer overflow", true},
        {seParity, 0, "parity error", true},
        {seTxFull, 0, "transmit buffer full", true},
        {VexSystemError(EIO), 0, "Input/output error", false},
        {VexSystemError(ENOENT), 4711, "No such file or directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(VexSerialErrorText(c.Error, c.Holder), c.Text);
        EXPECT_EQ(VexSerialHarmless(c.Error), c.Harmless);
    }
}

// A code of the serial layer and the errno of the same number are different errors: neither may pass
// for the other, whatever the numbers happen to be.
TEST(SerialError, CodesNeverPassForSystemErrorsOfTheSameNumber) {
    for (const EVexSerialError code : {seOwned, seNotALock, seNotOpen, seWoken, seTimeOut, seTxFull}) {
        const std::error_code ours = code;
        SCOPED_TRACE(ours.message());
        EXPECT_NE(ours, VexSystemError(ours.value()));
        // A system error with the number of a harmless code is still the system's, and not harmless.
        EXPECT_FALSE(VexSerialHarmless(VexSystemError(ours.value())));
    }
}

} // namespace
