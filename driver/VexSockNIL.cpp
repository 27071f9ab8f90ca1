#include "driver/VexSockNIL.h"

#include <algorithm>
#include <chrono>

#include "base/VexConsole.h"
#include "base/VexThread.h"
#include "driver/VexError.h"
#include "virtual/VexSim.h"
#include "virtual/VexVirtual.h"

TVexSockNIL::TVexSockNIL(TVexSockContext& context)
    : TVexSockNIL(context, TVexVM::CreateByID(context.Spec().Identifier)) {}

TVexSockNIL::TVexSockNIL(TVexSockContext& context, std::unique_ptr<TVexVM> machine)
    : TVexSock(context), Machine(std::move(machine)) {}

TVexSockNIL::~TVexSockNIL() {
    if (FDroppedSeen > FDroppedSaid)
        VexConsoleLine("Simulator: dropped " + std::to_string(FDroppedSeen) + " bytes of output at its cap in all");
}

void TVexSockNIL::NoteDropped() {
    const uint64_t dropped = Machine->DroppedLength() - FDroppedSeen;
    if (dropped == 0) return;
    FDroppedSeen += dropped;
    if (FDroppedSaid == 0) {
        // Said once whatever the verbosity: the caps lie far above what an instrument sends, so reaching
        // one means a request asked for more than any device could give.
        FDroppedSaid = dropped;
        VexConsoleLine("Simulator: dropped " + std::to_string(dropped) + " bytes of output at its cap (blocks of " +
                       std::to_string(TVexSimScope::MaxBlock) + " bytes at most, " +
                       std::to_string(TVexVM::MaxPendingOutput) + " unread); later drops are counted");
    } else if (Context.TraceMask() & tmDropped) {
        VexConsoleLine("Simulator: dropped " + std::to_string(dropped) + " bytes of output at its cap");
    }
}

void TVexSockNIL::Write(const TVexBytes& bytes) {
    if (!Context.Sinking()) {
        // Open, identification, tools: everything runs at once and waits to be read.
        std::lock_guard<std::mutex> guard(Lock);
        FInput.append(bytes);
        RunAll();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (Cancelled) return;
        FInput.append(bytes);
        if (FPaced.load(std::memory_order_acquire)) {
            // Handed on by PumpInput when the line has carried it.
            Produce();
            FPace->Schedule(static_cast<size_t>(Machine->OutputLength()));
            return;
        }
    }
    HandOn();
}

void TVexSockNIL::RunAll() {
    if (FInputAt < FInput.size()) Machine->Feed(FInput.data() + FInputAt, FInput.size() - FInputAt);
    TVexBytes().swap(FInput);
    FInputAt = 0;
    FInputWaiting.store(0, std::memory_order_relaxed);
    NoteDropped();
    if (Machine->OutputLength() > 0) OutputGrown.notify_all();
}

void TVexSockNIL::Produce() {
    while (FInputAt < FInput.size() && Machine->OutputLength() < Slice)
        FInputAt += Machine->Feed(FInput.data() + FInputAt, FInput.size() - FInputAt, Slice);
    if (FInputAt == FInput.size()) {
        if (FInput.capacity() > 65536)
            TVexBytes().swap(FInput);
        else
            FInput.clear();
        FInputAt = 0;
    } else if (FInputAt >= 4096 && FInputAt >= FInput.size() - FInputAt) {
        // Moves fewer bytes than were run since the last cut.
        FInput.erase(0, FInputAt);
        FInputAt = 0;
    }
    FInputWaiting.store(FInput.size() - FInputAt, std::memory_order_relaxed);
    NoteDropped();
}

bool TVexSockNIL::Waiting() const {
    return FInputAt < FInput.size() || Machine->OutputLength() > 0;
}

void TVexSockNIL::HandOn() {
    // Made and taken under the simulator's lock, handed on under the delivery lock alone, which is held
    // from the making to the sending: slices made on two threads leave in the order they were made.
    Context.DeliverWith([this](IVexLinkSink* sink) {
        TVexBytes out;
        bool more = false;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (sink && !Cancelled) {
                Produce();
                Machine->TakeOutput(out, std::min(Machine->OutputLength(), Slice));
                more = Waiting();
            }
        }
        if (!out.empty()) sink->Output(out.data(), out.size());
        // No sink any more (the server stops): what is left waits for nobody, and nothing polls for it.
        if (more != FMoreSet) {
            if (more)
                FMore.Signal();
            else
                FMore.Reset();
            FMoreSet = more;
        }
    });
}

int32_t TVexSockNIL::Available() {
    std::lock_guard<std::mutex> guard(Lock);
    // Input left from serving runs once nobody hands output on any more.
    if (!Context.Sinking()) RunAll();
    return Machine->OutputLength();
}

bool TVexSockNIL::WaitAvailable(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(Lock);
    if (!Context.Sinking()) RunAll();
    OutputGrown.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                         [this] { return Cancelled || Machine->OutputLength() > 0; });
    return Machine->OutputLength() > 0;
}

void TVexSockNIL::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(Lock);
    if (!Context.Sinking()) RunAll();
    OutputGrown.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                         [&] { return Cancelled || Machine->OutputLength() >= count; });
    if (!Cancelled && Machine->OutputLength() >= count) {
        Machine->TakeOutput(s, count);
        return;
    }
    s.clear();
    throw EVexLink(Cancelled ? leAbort : leTimeOut);
}

void TVexSockNIL::Cancel() {
    {
        std::lock_guard<std::mutex> guard(Lock);
        Cancelled = true;
        // A stopped link's device runs nothing more.
        TVexBytes().swap(FInput);
        FInputAt = 0;
        FInputWaiting.store(0, std::memory_order_relaxed);
    }
    OutputGrown.notify_all();
}

void TVexSockNIL::ServeInput(bool on) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        const bool paced = on && Context.PaceOutput();
        if (paced && !FPace) FPace = std::make_unique<TVexLinePace>(Context.Spec().DefaultRate[lpUSB]);
        FPaced.store(paced, std::memory_order_release);
        if (paced) {
            Produce();
            FPace->Schedule(static_cast<size_t>(Machine->OutputLength()));
        }
        if (!on || paced) return;
    }
    // Whatever still waits goes to the new sink, the rest through the descriptor.
    HandOn();
}

int TVexSockNIL::InputDescriptor() const {
    return FPaced.load(std::memory_order_acquire) ? FPace->Descriptor() : FMore.Descriptor();
}

bool TVexSockNIL::PumpInput() {
    if (!FPaced.load(std::memory_order_acquire)) {
        HandOn();
        return true;
    }
    Context.DeliverWith([this](IVexLinkSink* sink) {
        TVexBytes piece;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(Lock);
                if (!FPace) return;
                if (sink) Produce();
                const size_t waiting = static_cast<size_t>(Machine->OutputLength());
                const size_t n = sink ? FPace->TakeDue(waiting) : 0;
                if (n == 0) {
                    FPace->Schedule(sink ? waiting : 0);
                    return;
                }
                Machine->TakeOutput(piece, static_cast<int32_t>(n));
            }
            // One piece a call, as a real adapter's reads come.
            sink->Output(piece.data(), piece.size());
        }
    });
    return true;
}

void TVexSockNIL::Purge() {
    std::lock_guard<std::mutex> guard(Lock);
    Machine->Reset();
    TVexBytes().swap(FInput);
    FInputAt = 0;
    FInputWaiting.store(0, std::memory_order_relaxed);
}
