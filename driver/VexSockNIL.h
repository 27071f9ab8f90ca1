#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/VexThread.h"
#include "driver/VexLinePace.h"
#include "driver/VexSock.h"

class TVexVM;

// The transport of "NIL:" links: no port, a simulated instrument answers at once. Writes come from the
// link thread (or a pass-through writer) while readers take output on other threads, so one lock keeps
// them apart. While the link has a sink, the writer hands the output on itself: no thread in between.
class TVexSockNIL : public TVexSock {
public:
    // While serving, output is made as it is handed on, a slice at a time: what waits is one slice and
    // the zero blocks still owed (which take no memory), whatever a request asked for.
    static constexpr int32_t Slice = 65536;
    // While serving, the device takes commands while fewer bytes than this wait to be run (a command
    // that finds room is taken whole), as an instrument's input buffer of a few hundred bytes does;
    // beyond it the caller keeps the next ones, as a device with a full buffer makes a serial write
    // wait. A flood of requests for long output thus queues a request or two here, not hundreds; the
    // others age where the stale filter sees them.
    static constexpr size_t InputRoom = 256;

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
    void Purge() override; // registers, waiting input and output cleared, memory kept
    void Close() override {}
    void Cancel() override;
    // While serving, a write hands on the first slice of what it made; InputDescriptor is readable while
    // more waits, and each PumpInput hands on one more slice, so the serving thread comes back to its
    // other descriptors between slices. With paced output the descriptor is the line's timer instead,
    // readable when the next piece is due.
    void ServeInput(bool on) override;
    int InputDescriptor() const override;
    bool PumpInput() override;
    // Without a descriptor to wake the caller (no eventfd could be made), every command is taken.
    bool TakesCommands() const override {
        return FInputWaiting.load(std::memory_order_relaxed) < InputRoom || InputDescriptor() < 0;
    }

private:
    // Under Lock: runs waiting input until a slice of output waits or the input is done.
    void Produce();
    // Outside serving: every waiting byte run at once, under the machine's cap.
    void RunAll();
    // Hands on one slice while serving, and leaves the descriptor readable while more waits.
    void HandOn();
    // Under Lock: the machine dropped output at its cap since the last look; said once (and, with -v 2,
    // each time), all of it counted.
    void NoteDropped();
    bool Waiting() const;

    std::mutex Lock;
    std::condition_variable OutputGrown; // with Lock
    std::unique_ptr<TVexVM> Machine;
    bool Cancelled = false; // with Lock
    // Made at the first paced serving, then kept: the serving thread polls its descriptor.
    std::unique_ptr<TVexLinePace> FPace; // with Lock, but for its descriptor
    std::atomic<bool> FPaced{false};
    // While serving: bytes written and not yet run, from FInputAt on (with Lock); how many, for the
    // serving thread's look without the lock.
    TVexBytes FInput;
    size_t FInputAt = 0;
    std::atomic<size_t> FInputWaiting{0};
    // Readable while serving output waits unpaced; set and reset under the delivery lock.
    TVexWake FMore;
    bool FMoreSet = false; // under the delivery lock
    uint64_t FDroppedSeen = 0;  // with Lock: the machine's count already looked at
    uint64_t FDroppedSaid = 0;  // with Lock: what the one line said
};
