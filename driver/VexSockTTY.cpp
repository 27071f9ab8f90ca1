#include "driver/VexSockTTY.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "driver/VexLink.h"

TVexSockTTY::TVexSockTTY(TVexLink& link, const std::string& lockDir)
    : TVexSockStream(link), Serial(std::make_unique<TVexSerialPort>(lockDir)) {}

TVexSockTTY::~TVexSockTTY() {
    // Owners close first; a reader left running must still not outlive the port it reads.
    StopStream();
    // Serial then closes the port (and removes its lock) if it is still open.
}

bool TVexSockTTY::Open() {
    const std::string name = Link.Spec->ShortText();
    FFailure = {};
    if (Serial->Connect(name)) Serial->Config(Link.Spec->Rate, 8, 'N', 1, false, Link.Spec->IsUSB());
    const int error = Serial->LastError();
    if (error == 0) return true;
    FFailure.Reason = Serial->Failure();
    FFailure.Missing = error == ENOENT || error == ENOTDIR;
    // A port that opened but refused its settings must not keep the device locked.
    Serial->Close();
    return false;
}

void TVexSockTTY::Write(const TVexBytes& bytes) {
    Serial->SendString(bytes); // send errors are ignored; a dead port shows up in the reader
}

void TVexSockTTY::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    TVexStream& stream = UseStream([this] { return std::make_unique<TVexStreamTTY>(Link, *this); });
    const int64_t extra = std::llround(1000.0 * Link.Latency);
    const int64_t timeout = std::max<int64_t>(timeoutMs, 0) + std::max<int64_t>(extra, 0);
    stream.Queue->Read(s, count, static_cast<uint32_t>(std::min<int64_t>(timeout, UINT32_MAX)));
}

void TVexSockTTY::Close() {
    StopStream();
    // Also without a reader, and after a reader that failed the port already: closing twice is harmless.
    Serial->Close();
}

TVexStreamTTY::TVexStreamTTY(TVexLink& link, TVexSockTTY& sock) : TVexStream(link), Sock(sock) {
    Start();
}

void TVexStreamTTY::Check(int error) {
    if (VexSerialHarmless(error)) return;
    if (error != seNotOpen) Sock.Port().Close();
    Broken = true;
}

void TVexStreamTTY::Execute() {
    TVexSerialPort& port = Sock.Port();
    while (!Terminated()) {
        if (IsBroken()) {
            VexSleep(CadenceMs);
            Queue->Notify(leBroken);
            continue;
        }
        const TVexSerialResult waiting = port.WaitingData();
        Check(waiting.Error);
        // Never take more than the queue can hold: what stays in the system's buffer is not lost, and the
        // driver's flow control can hold the device back.
        const int32_t room = Queue->Capacity() - 1 - Queue->Count();
        if (room < 1) {
            VexSleep(CadenceMs);
            Queue->Notify(leOK);
            continue;
        }
        const int32_t n = std::min(std::max(waiting.Count, 1), room);
        FBuffer.resize(static_cast<size_t>(n));
        const TVexSerialResult got = port.RecvBuffer(FBuffer.data(), n, CadenceMs);
        Check(got.Error);
        if (got.Count >= 1)
            Queue->Write(FBuffer, got.Count);
        else
            Queue->Notify(leOK);
    }
}
