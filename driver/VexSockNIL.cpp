#include "driver/VexSockNIL.h"

#include <algorithm>
#include <chrono>

#include "base/VexConsole.h"
#include "base/VexThread.h"
#include "driver/VexError.h"
#include "virtual/VexVirtual.h"

TVexSockNIL::TVexSockNIL(TVexSockContext& context)
    : TVexSockNIL(context, TVexVM::CreateByID(context.Spec().Identifier)) {}

TVexSockNIL::TVexSockNIL(TVexSockContext& context, std::unique_ptr<TVexVM> machine)
    : TVexSock(context), Machine(std::move(machine)) {}

TVexSockNIL::~TVexSockNIL() = default;

void TVexSockNIL::Write(const TVexBytes& bytes) {
    const uint64_t dropped = WriteLocked(bytes);
    if (dropped > 0 && (Context.TraceMask() & tmDropped))
        VexConsoleLine("Simulator: dropped " + std::to_string(dropped) + " bytes of output at its cap");
    if (!Context.Sinking()) return;
    if (FPaced.load(std::memory_order_acquire)) {
        // Handed on by PumpInput when the line has carried it.
        std::lock_guard<std::mutex> guard(Lock);
        FPace->Schedule(static_cast<size_t>(Machine->OutputLength()));
        return;
    }
    // A block may be megabytes: handed on in slices, so no second copy of it is ever made. Each slice is
    // taken under the simulator's lock and handed on under the delivery lock, never both at once; the
    // link lets one writer in at a time, so the slices stay in order.
    constexpr int32_t Slice = 65536;
    TVexBytes out;
    for (bool handed = true; handed;) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            const int32_t n = std::min(Machine->OutputLength(), Slice);
            if (n <= 0) return;
            Machine->TakeOutput(out, n);
        }
        // No sink any more: the server stops, and the output has nobody to go to.
        Context.DeliverWith([&](IVexLinkSink* sink) {
            handed = sink != nullptr;
            if (handed) sink->Output(out.data(), out.size());
        });
    }
}

uint64_t TVexSockNIL::WriteLocked(const TVexBytes& bytes) {
    std::lock_guard<std::mutex> guard(Lock);
    const uint64_t droppedBefore = Machine->DroppedLength();
    const int32_t before = Machine->OutputLength();
    // Outside serving (open, identification, tools) output waits to be read and keeps the machine's cap.
    const bool serving = Context.Sinking();
    Machine->LimitOutput(serving ? static_cast<size_t>(before) + FCommandLeft : TVexVM::MaxPendingOutput);
    TVexBytes input = bytes;
    while (!input.empty()) {
        TVexBytes rest;
        Machine->Interpret(input, rest);
        // The machine stopped at a byte it does not handle: that byte has left its echo, go on after it.
        if (!rest.empty()) rest.erase(0, 1);
        input.swap(rest);
    }
    const auto produced = static_cast<size_t>(std::max(Machine->OutputLength() - before, 0));
    if (serving) FCommandLeft -= std::min(produced, FCommandLeft);
    if (produced > 0) OutputGrown.notify_all();
    return Machine->DroppedLength() - droppedBefore;
}

int32_t TVexSockNIL::Available() {
    std::lock_guard<std::mutex> guard(Lock);
    return Machine->OutputLength();
}

bool TVexSockNIL::WaitAvailable(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(Lock);
    OutputGrown.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                         [this] { return Cancelled || Machine->OutputLength() > 0; });
    return Machine->OutputLength() > 0;
}

void TVexSockNIL::Read(TVexBytes& s, int32_t count, int32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(Lock);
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
    }
    OutputGrown.notify_all();
}

void TVexSockNIL::ServeInput(bool on) {
    std::lock_guard<std::mutex> guard(Lock);
    const bool paced = on && Context.PaceOutput();
    if (paced && !FPace) FPace = std::make_unique<TVexLinePace>(Context.Spec().DefaultRate[lpUSB]);
    FPaced.store(paced, std::memory_order_release);
    if (paced) FPace->Schedule(static_cast<size_t>(Machine->OutputLength()));
}

int TVexSockNIL::InputDescriptor() const {
    return FPaced.load(std::memory_order_acquire) ? FPace->Descriptor() : -1;
}

bool TVexSockNIL::PumpInput() {
    Context.DeliverWith([this](IVexLinkSink* sink) {
        TVexBytes piece;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(Lock);
                if (!FPace) return;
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

void TVexSockNIL::BeginCommand() {
    std::lock_guard<std::mutex> guard(Lock);
    FCommandLeft = MaxRequestOutput;
}

void TVexSockNIL::Purge() {
    std::lock_guard<std::mutex> guard(Lock);
    Machine->Reset();
}
