#include "driver/VexSockTTY.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "driver/VexError.h"

TVexSockTTY::TVexSockTTY(TVexSockContext& context, const std::string& lockDir)
    : TVexSockStream(context), Serial(std::make_unique<TVexSerialPort>(lockDir)) {}

TVexSockTTY::~TVexSockTTY() {
    // Owners close first; a reader left running must still not outlive the port it reads.
    StopStream();
    // Serial then closes the port (and removes its lock) if it is still open.
}

bool TVexSockTTY::Open() {
    const std::string name = Context.Spec().ShortText();
    FFailure = {};
    std::error_code error = Serial->Connect(name);
    if (!error) error = Serial->Config(Context.Spec().Rate, 8, 'N', 1, false, Context.Spec().IsUSB());
    if (!error) return true;
    FFailure.Reason = Serial->Failure();
    FFailure.Missing = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    // A port that opened but refused its settings must not keep the device locked.
    Serial->Close();
    return false;
}

void TVexSockTTY::Write(const TVexBytes& bytes) {
    // A broken link sends nothing more, not even what was queued before: the port may already be open
    // again (a reopen at connect), and Close must find no writer left on it.
    if (Context.Broken()) throw EVexLink(leBroken);
    // While serving, the writer is also the reader: the device's output is taken while it waits.
    const std::error_code error =
        FServed ? Serial->SendString(bytes, [this](const char* data, size_t size) { Deliver(data, size); })
                : Serial->SendString(bytes);
    const EVexLinkErrno code = VexLinkErrno(error);
    if (code == leOK) return;
    if (code == leBroken && FServed && error != seNotOpen) FailPort(error);
    throw EVexLink(code);
}

void TVexSockTTY::Deliver(const char* data, size_t size) {
    // Serving without a sink happens only while the server stops: the bytes have nobody to go to.
    Context.Deliver(data, size, [](const char*, size_t) {});
}

void TVexSockTTY::ServeInput(bool on) {
    // From here on the caller reads. The reader goes first: while both read, a later byte could reach
    // the sink before an earlier one.
    if (on) StopStream();
    FServed = on;
}

int TVexSockTTY::InputDescriptor() const {
    return FServed ? Serial->PollDescriptor() : -1;
}

bool TVexSockTTY::PumpInput() {
    char buffer[TVexStreamTTY::ReadSize];
    for (;;) {
        const TVexResult<int32_t> got = Serial->ReadSome(buffer, sizeof buffer);
        if (got.Error() == seNotOpen) return false;
        if (!got.Ok()) {
            FailPort(got.Error());
            return false;
        }
        if (got.Value() > 0) Deliver(buffer, static_cast<size_t>(got.Value()));
        if (got.Value() < static_cast<int32_t>(sizeof buffer)) return true;
    }
}

void TVexSockTTY::FailPort(std::error_code error) {
    // Other threads may still be inside the port (a sender, the server's reader): they let go of it, and
    // the owner closes it once they are out.
    Serial->HangUp();
    Context.SetBroken("device " +
                      (error == std::errc::io_error ? std::string("hung up or went away") : error.message()));
}

void TVexSockTTY::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    TVexStream& stream = UseStream([this] { return std::make_unique<TVexStreamTTY>(Context, *this); });
    const int64_t extra = std::llround(1000.0 * Context.Latency());
    const int64_t timeout = std::max<int64_t>(timeoutMs, 0) + std::max<int64_t>(extra, 0);
    stream.Queue->Read(s, count, static_cast<uint32_t>(std::min<int64_t>(timeout, UINT32_MAX)));
}

void TVexSockTTY::Cancel() {
    TVexSockStream::Cancel();
    Serial->Interrupt();
}

void TVexSockTTY::Close() {
    // The link closes with no writer inside (under its transmit lock, or with its thread stopped), and the
    // reader is stopped here: nobody else is in the port when it closes.
    StopStream();
    // Also without a reader, and after a port that was given up already: closing twice is harmless.
    Serial->Close();
}

TVexStreamTTY::TVexStreamTTY(TVexSockContext& context, TVexSockTTY& sock) : TVexStream(context), Sock(sock) {
    Start();
}

void TVexStreamTTY::FailPort(std::error_code error) {
    Queue->Break(VexLinkErrno(error));
    Sock.FailPort(error);
}

void TVexStreamTTY::Execute() {
    TVexSerialPort& port = Sock.Port();
    // Its own wake-up: a stop of this reader (the server taking the reading over) is no cancel of the
    // port, which would end the sender's waits as well.
    TVexWake stopped;
    const std::stop_callback wake(StopToken(), [&stopped] { stopped.Signal(); });
    FBuffer.resize(ReadSize);
    bool drained = false; // the last read took less than it could: wait before reading again
    while (!Terminated()) {
        if (Holding() && !Resume()) {
            if (Terminated()) break;
            continue;
        }
        if (drained) {
            const std::error_code waited = port.WaitReadable(-1, &stopped);
            if (waited == seWoken || waited == seNotOpen) return;
            if (waited) return FailPort(waited);
        }
        int32_t room = ReadSize;
        if (!Context.Sinking()) {
            // Never take more than the queue can hold: what stays in the system's buffer is not lost, and
            // the driver's flow control can hold the device back.
            room = std::min(room, Queue->Capacity() - 1 - Queue->Count());
            if (room < 1) {
                Queue->WaitForRoom(1, StopToken());
                continue;
            }
        }
        const TVexResult<int32_t> got = port.ReadSome(FBuffer.data(), room);
        if (got.Error() == seNotOpen) return; // closed under us: the transport is closing
        if (!got.Ok()) return FailPort(got.Error());
        drained = got.Value() < room;
        if (got.Value() > 0) Offer(FBuffer.data(), static_cast<size_t>(got.Value()));
    }
    HandOnHeld();
}
