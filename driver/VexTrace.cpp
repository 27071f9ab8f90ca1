#include "driver/VexTrace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/VexConsole.h"
#include "driver/VexPcapng.h"

namespace {

uint64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The bursts this thread is in, and whether a record made in them found the writer idle.
thread_local int BurstDepth = 0;
thread_local bool BurstWake = false;

std::string Plural(uint64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

} // namespace

std::unique_ptr<TVexTrace> TVexTrace::Create(const std::string& path, std::string_view application,
                                             std::string& failure) {
    // Non-blocking, so that a FIFO without a reader fails here instead of holding the start; the trace
    // holds the lab's traffic, so others may not read it.
    TVexFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0640));
    if (!fd.Valid()) {
        failure = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<TVexTrace>(std::move(fd), application);
}

TVexTrace::TVexTrace(TVexFd output, std::string_view application)
    : FOutput(std::move(output)), FStartNs(NowNs()) {
    struct stat info {};
    FRegular = ::fstat(FOutput.Get(), &info) == 0 && S_ISREG(info.st_mode);
    // The writer waits for a pipe in poll, where a stop reaches it, never inside write().
    const int flags = ::fcntl(FOutput.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(FOutput.Get(), F_SETFL, flags | O_NONBLOCK);
    VexPcapng::AppendSectionHeader(FHeld, application);
    VexPcapng::AppendInterface(FHeld, VexPcapng::LinkTypeIPv4, "vexmon-udp",
                               "datagrams received and sent on the server's socket");
    VexPcapng::AppendInterface(FHeld, VexPcapng::LinkTypeUser0, "vexmon-device",
                               "bytes written to the device (outbound) and read from it (inbound)");
    CountHeld(3);
    if (!CanWake()) {
        FBroken = true; // the writer could never be woken
        return;
    }
    FWriter = StartWriter([this](std::stop_token stop) { Run(stop); });
}

TVexTrace::~TVexTrace() {
    if (!FWriter.joinable()) return;
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (!FBroken) {
            const uint64_t now = NowNs();
            for (uint32_t i : {DatagramInterface, DeviceInterface})
                VexPcapng::AppendStatistics(FHeld, i, FStartNs, now, FKept[i], FDroppedBy[i]);
            CountHeld(2);
            wake = TakeIdle();
        }
    }
    if (wake) Wake();
    Flush(FlushMs);
    FWriter.request_stop();
    FWriter.join();
}

bool TVexTrace::Admit(uint32_t interface, size_t size) {
    // A block is its data and at most about 100 bytes of framing and options.
    if (!FBroken && !FDropping && FHeld.size() + FBatchBytes + size + 128 <= MaxBytes) return true;
    if (!FBroken) {
        FDropping = true;
        ++FLost;
        ++FLostTold;
    }
    ++FDroppedBy[interface];
    return false;
}

std::string TVexTrace::TakeDropNote() {
    if (FLost == 0) return {};
    const std::string note = Plural(FLost, "trace record") + " lost before this one: the trace file fell behind";
    FLost = 0;
    return note;
}

bool TVexTrace::Commit() {
    CountHeld();
    if (BurstDepth > 0) {
        BurstWake = BurstWake || FIdle;
        return false;
    }
    return TakeIdle();
}

TVexTrace::TBurst::TBurst(TVexTrace* trace) : FTrace(trace) {
    if (FTrace) ++BurstDepth;
}

TVexTrace::TBurst::~TBurst() {
    if (!FTrace || --BurstDepth > 0 || !BurstWake) return;
    BurstWake = false;
    bool wake = false;
    {
        std::lock_guard guard(FTrace->FLock);
        wake = FTrace->TakeIdle();
    }
    if (wake) FTrace->Wake();
}

void TVexTrace::Datagram(bool inbound, TVexTraceEnd from, TVexTraceEnd to, std::string_view head,
                         std::string_view data) {
    if (head.size() + data.size() > VexPcapng::MaxUdpPayload)
        data = data.substr(0, VexPcapng::MaxUdpPayload - head.size());
    const VexPcapng::TIPv4UdpHeader ip =
        VexPcapng::IPv4UdpHeader(from.Address, from.Port, to.Address, to.Port, head.size() + data.size());
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (!Admit(DatagramInterface, ip.size() + head.size() + data.size())) return;
        VexPcapng::AppendPacket(FHeld, DatagramInterface, NowNs(), inbound ? VexPcapng::Inbound : VexPcapng::Outbound,
                                {std::string_view(ip.data(), ip.size()), head, data}, TakeDropNote());
        ++FKept[DatagramInterface];
        wake = Commit();
    }
    if (wake) Wake();
}

void TVexTrace::DeviceWrite(const char* data, size_t size) {
    DeviceBytes(VexPcapng::Outbound, data, size);
}

void TVexTrace::DeviceRead(const char* data, size_t size) {
    DeviceBytes(VexPcapng::Inbound, data, size);
}

void TVexTrace::DeviceBytes(uint32_t direction, const char* data, size_t size) {
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (!Admit(DeviceInterface, size)) return;
        VexPcapng::AppendPacket(FHeld, DeviceInterface, NowNs(), direction, {std::string_view(data, size)},
                                TakeDropNote());
        ++FKept[DeviceInterface];
        wake = Commit();
    }
    if (wake) Wake();
}

bool TVexTrace::Flush(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock guard(FLock);
    const uint64_t target = FAccepted;
    return WaitWritten(guard, target, deadline);
}

uint64_t TVexTrace::Dropped() const {
    std::lock_guard guard(FLock);
    return FDroppedBy[DatagramInterface] + FDroppedBy[DeviceInterface];
}

void TVexTrace::Run(std::stop_token stop) {
    std::string batch;
    while (!stop.stop_requested()) {
        bool idle = false;
        uint64_t lost = 0;
        {
            std::lock_guard guard(FLock);
            FinishBatch(batch, 1u << 20);
            // Nothing is appended while dropping: once the batch in progress is out, records are kept again.
            if (FDropping && FHeld.empty()) FDropping = false;
            if (!FDropping) std::swap(lost, FLostTold);
            idle = !TakeHeld(batch);
        }
        if (lost > 0) VexConsoleLine("Server: trace lost " + Plural(lost, "record") + " while its file was behind");
        if (idle) {
            if (!WaitForWork()) return Fail("cannot wait for records", {});
            continue;
        }
        for (std::string_view rest = batch; !rest.empty();) {
            const std::string_view blocks = rest.substr(0, WriteSize(rest));
            if (!WriteBlocks(blocks, stop)) {
                if (!stop.stop_requested()) Fail(FFailure, rest);
                return;
            }
            rest.remove_prefix(blocks.size());
        }
    }
}

size_t TVexTrace::WriteSize(std::string_view blocks) const {
    // The system copies a write into the file a page at a time and gives up between pages when the process
    // is killed: blocks that end within the page the file ends in go together, anything else alone.
    const size_t room = PageBytes - FFileBytes % PageBytes;
    size_t size = VexPcapng::BlockLength(blocks);
    if (size > room) return size;
    for (;;) {
        const size_t next = VexPcapng::BlockLength(blocks.substr(size));
        if (next == 0 || size + next > room) return size;
        size += next;
    }
}

bool TVexTrace::WriteBlocks(std::string_view block, const std::stop_token& stop) {
    while (!block.empty()) {
        const ssize_t n = ::write(FOutput.Get(), block.data(), block.size());
        if (n == static_cast<ssize_t>(block.size())) {
            FFileBytes += block.size();
            return true;
        }
        if (n > 0 && !FRegular) {
            // A pipe took part of a long block; the reader sees one stream, so the rest simply follows.
            block.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n > 0) {
            // A plain file that takes part of a block is full: the part goes, so the file ends whole.
            [[maybe_unused]] const int cut = ::ftruncate(FOutput.Get(), static_cast<off_t>(FFileBytes));
            FFailure = "the file took only part of a block (is the disk full?)";
            return false;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(FOutput.Get(), stop)) {
                if (!stop.stop_requested()) FFailure = "cannot wait for the file";
                return false;
            }
            continue;
        }
        FFailure = n < 0 ? std::strerror(errno) : "the file takes no more";
        return false;
    }
    return true;
}

void TVexTrace::Fail(const std::string& reason, std::string_view unwritten) {
    // Said first: whoever sees the trace stopped can also see why.
    VexConsoleLine("Server: trace stopped: " + reason);
    {
        std::lock_guard guard(FLock);
        // What will never reach the file counts as dropped, on the interface it was for.
        for (std::string_view rest : {unwritten, std::string_view(FHeld)}) {
            while (!rest.empty()) {
                const uint32_t length = VexPcapng::BlockLength(rest);
                if (length < 12 || length > rest.size()) break;
                uint32_t type = 0, interface = 0;
                std::memcpy(&type, rest.data(), 4);
                std::memcpy(&interface, rest.data() + 8, 4);
                if (type == VexPcapng::PacketType && interface < 2) ++FDroppedBy[interface];
                rest.remove_prefix(length);
            }
        }
        DiscardHeld();
    }
}
