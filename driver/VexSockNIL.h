#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/VexLinePace.h"
#include "driver/VexSock.h"

class TVexVM;

// The transport of "NIL:" links: no port, a simulated instrument answers at once. Writes come from the
// link thread (or a pass-through writer) while readers take output on other threads, so one lock keeps
// them apart. While the link has a sink, the writer hands the output on itself: no thread in between.
class TVexSockNIL : public TVexSock {
public:
    // While serving, what one request may make the instrument send: a default "A" block twice over and
    // more, about what a real instrument sends for one command in a second or two at the fastest serial
    // rate. A request for more (a datagram of 512 "A", 32 MiB) has the rest dropped, as at the machine's
    // cap: one datagram cannot hold the relay, or send a forged sender, megabytes.
    static constexpr size_t MaxRequestOutput = size_t{256} << 10;

    // The simulator of the specification's model identifier.
    explicit TVexSockNIL(TVexSockContext& context);
    // A prepared simulator, for instance one whose memory already holds an identity.
    TVexSockNIL(TVexSockContext& context, std::unique_ptr<TVexVM> machine);
    ~TVexSockNIL() override;

    bool Open() override { return true; }
    void Write(const TVexBytes& bytes) override;
    int32_t Available() override;
    // Woken by the Write that gives the machine output.
    bool WaitAvailable(uint32_t timeoutMs) override;
    // Waits until count bytes of output are there (a Write on another thread makes them), or raises
    // leTimeOut after timeoutMs (leAbort once cancelled), leaving the waiting bytes alone.
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override;
    void Purge() override; // registers and waiting output cleared, memory kept
    void BeginCommand() override;
    void Close() override {}
    void Cancel() override;
    // While serving a link that paces its output, the output waits in the machine and the caller hands
    // it on piece by piece as the line's pace allows (InputDescriptor is readable when one is due).
    void ServeInput(bool on) override;
    int InputDescriptor() const override;
    bool PumpInput() override;

private:
    // Write under the lock; the bytes the machine dropped at its output cap meanwhile.
    uint64_t WriteLocked(const TVexBytes& bytes);

    std::mutex Lock;
    std::condition_variable OutputGrown; // with Lock
    std::unique_ptr<TVexVM> Machine;
    bool Cancelled = false; // with Lock
    // Made at the first paced serving, then kept: the serving thread polls its descriptor.
    std::unique_ptr<TVexLinePace> FPace; // with Lock, but for its descriptor
    std::atomic<bool> FPaced{false};
    size_t FCommandLeft = MaxRequestOutput; // with Lock: what the command being served may still produce
};
