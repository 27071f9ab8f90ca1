#include "driver/VexTrace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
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

// What a packet block of the device interface carries at most, with room for a drop note; a datagram's
// fragments carry their IPv4 header and a multiple of 8 bytes of it.
const std::string LongestNote(TVexTrace::NoteBytes, ' ');
const size_t PieceBytes = VexPcapng::MaxPacketData(TVexTrace::PageBytes, VexPcapng::Outbound, LongestNote);
const size_t FragmentBytes = (PieceBytes - sizeof(VexPcapng::TIPv4Header)) & ~size_t{7};
const size_t Fragment6Bytes = (PieceBytes - sizeof(VexPcapng::TIPv6FragmentHeader)) & ~size_t{7};
// A UDP header: the end of the headers before a datagram, which its fragments carry with the payload.
constexpr size_t UdpHeaderBytes = 8;
// What a piece adds to its data at most: its block's framing, a fragment's header, the padding before it.
const size_t PieceFramingBytes = VexPcapng::PacketBlockBytes(0, VexPcapng::Outbound, LongestNote) +
                                 sizeof(VexPcapng::TIPv6FragmentHeader) + TVexTrace::PageBytes;

// The reasons a path cannot take a trace, from what lstat or fstat said of it; empty when it can.
std::string Refusal(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) return "it is neither a regular file nor a FIFO";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    // Another name could be anywhere, a file of the same owner that the trace would overwrite.
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) return "it has other names (hard links)";
    return {};
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr const char* LockedReason = "another server writes a trace into it";

} // namespace

bool TVexTrace::Check(const std::string& path, std::string& failure) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            failure = std::strerror(errno);
            return false;
        }
        // To be made: its folder must be there and take it.
        if (::access(Folder(path).c_str(), W_OK | X_OK) != 0) {
            failure = std::strerror(errno);
            return false;
        }
        return true;
    }
    failure = Refusal(info);
    if (!failure.empty()) return false;
    if (S_ISFIFO(info.st_mode)) return true; // opening one would make this a reader or a writer
    // A look at the lock, which a server that traces holds for as long as it runs.
    TVexFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) {
        // One that cannot be read may still be written: opening it for the trace tells.
        if (errno == EACCES) return true;
        failure = std::strerror(errno);
        return false;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? LockedReason : std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<TVexTrace> TVexTrace::Create(const std::string& path, std::string_view application,
                                             std::string& failure) {
    // Non-blocking, so that a FIFO without a reader fails here instead of holding the start. Never through
    // a symbolic link, and a file that is there is opened as it is: it is judged before anything changes.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    if (existed) {
        failure = Refusal(before);
        if (!failure.empty()) return nullptr;
    }
    TVexFd fd(existed ? ::open(path.c_str(), flags) : ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0640));
    if (!fd.Valid()) {
        failure = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        failure = std::strerror(errno);
        return nullptr;
    }
    failure = Refusal(info);
    if (failure.empty() && existed && (info.st_dev != before.st_dev || info.st_ino != before.st_ino))
        failure = "it was replaced while it was opened";
    if (!failure.empty()) return nullptr;
    // Taken before the file is emptied: a second server started by mistake leaves the first one's trace.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        failure = errno == EWOULDBLOCK ? LockedReason : std::strerror(errno);
        return nullptr;
    }
    if (S_ISREG(info.st_mode)) {
        // The trace holds the lab's traffic: the server's user and group only, whatever the file allowed.
        if (::ftruncate(fd.Get(), 0) != 0 || ::fchmod(fd.Get(), 0640) != 0) {
            failure = std::strerror(errno);
            return nullptr;
        }
    }
    return std::make_unique<TVexTrace>(std::move(fd), application);
}

TVexTrace::TVexTrace(TVexFd output, std::string_view application)
    : FOutput(std::move(output)), FStartNs(NowNs()) {
    struct stat info {};
    FRegular = ::fstat(FOutput.Get(), &info) == 0 && S_ISREG(info.st_mode);
    if (FRegular) {
        const off_t at = ::lseek(FOutput.Get(), 0, SEEK_CUR);
        // Blocks start at multiples of four: only then can padding fill a page's end.
        FPlacing = at >= 0 && at % 4 == 0;
        FFileBytes = FStreamBytes = at > 0 ? static_cast<uint64_t>(at) : 0;
    }
    // The writer waits for a pipe in poll, where a stop reaches it, never inside write().
    const int flags = ::fcntl(FOutput.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(FOutput.Get(), F_SETFL, flags | O_NONBLOCK);
    std::string block;
    VexPcapng::AppendSectionHeader(block, application);
    AppendBlock(block);
    block.clear();
    VexPcapng::AppendInterface(block, VexPcapng::LinkTypeIPv4, "vexmon-udp",
                               "datagrams received and sent on the server's socket");
    AppendBlock(block);
    block.clear();
    VexPcapng::AppendInterface(block, VexPcapng::LinkTypeUser0, "vexmon-device",
                               "bytes written to the device (outbound) and read from it (inbound)");
    AppendBlock(block);
    block.clear();
    VexPcapng::AppendInterface(block, VexPcapng::LinkTypeIPv6, "vexmon-udp6",
                               "IPv6 datagrams received and sent on the server's socket");
    AppendBlock(block);
    CountHeld(4);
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
            for (uint32_t i = 0; i < Interfaces; ++i) {
                std::string block;
                VexPcapng::AppendStatistics(block, i, FStartNs, now, FKept[i], FDroppedBy[i]);
                AppendBlock(block);
            }
            CountHeld(Interfaces);
            wake = TakeIdle();
        }
    }
    if (wake) Wake();
    Flush(FlushMs);
    FWriter.request_stop();
    FWriter.join();
}

bool TVexTrace::Admit(uint32_t interface, size_t bytes, size_t pieces) {
    if (!FBroken && !FDropping && FHeld.size() + FBatchBytes + bytes + pieces * PieceFramingBytes <= MaxBytes)
        return true;
    if (!FBroken) {
        FDropping = true;
        FLost += pieces;
        FLostTold += pieces;
    }
    FDroppedBy[interface] += pieces;
    return false;
}

void TVexTrace::Place(size_t size) {
    if (!FPlacing) return;
    const size_t room = PageBytes - FStreamBytes % PageBytes;
    // What a block leaves of a page is either nothing or room for the padding that fills it; blocks are
    // never larger than a page, so the padding itself never crosses one.
    if (size == room || size + VexPcapng::MinBlockBytes <= room) return;
    VexPcapng::AppendPadding(FHeld, room);
    FStreamBytes += room;
}

void TVexTrace::AppendPacket(uint32_t interface, uint64_t timeNs, uint32_t flags,
                             std::initializer_list<std::string_view> parts, std::string_view comment) {
    size_t data = 0;
    for (std::string_view part : parts)
        data += part.size();
    const size_t size = VexPcapng::PacketBlockBytes(data, flags, comment);
    Place(size);
    VexPcapng::AppendPacket(FHeld, interface, timeNs, flags, parts, comment);
    FStreamBytes += size;
}

void TVexTrace::AppendBlock(const std::string& block) {
    Place(block.size());
    FHeld += block;
    FStreamBytes += block.size();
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

template <class TFragmentHeader>
void TVexTrace::RecordDatagram(uint32_t interface, bool inbound, std::string_view ip, std::string_view head,
                               std::string_view data, size_t fragmentBytes, uint32_t& lastId,
                               const TFragmentHeader& fragmentHeader) {
    const uint32_t flags = inbound ? VexPcapng::Inbound : VexPcapng::Outbound;
    const size_t size = ip.size() + head.size() + data.size();
    // A datagram longer than a block holds goes as the fragments it could have come in: its UDP header
    // and payload, cut at multiples of 8, each behind the headers of a fragment.
    std::string payload;
    if (size > PieceBytes) {
        const std::string_view udp = ip.substr(ip.size() - UdpHeaderBytes);
        payload.reserve(udp.size() + head.size() + data.size());
        payload.append(udp).append(head).append(data);
    }
    const size_t pieces = payload.empty() ? 1 : (payload.size() + fragmentBytes - 1) / fragmentBytes;
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (!Admit(interface, size, pieces)) return;
        const uint64_t now = NowNs();
        const std::string note = TakeDropNote();
        if (payload.empty()) {
            AppendPacket(interface, now, flags, {ip, head, data}, note);
        } else {
            const uint32_t id = ++lastId;
            for (size_t at = 0; at < payload.size(); at += fragmentBytes) {
                const size_t n = std::min(fragmentBytes, payload.size() - at);
                const auto fragment = fragmentHeader(id, at, n, at + n < payload.size());
                AppendPacket(interface, now, flags,
                             {std::string_view(fragment.data(), fragment.size()),
                              std::string_view(payload).substr(at, n)},
                             at == 0 ? std::string_view(note) : std::string_view());
            }
        }
        FKept[interface] += pieces;
        wake = Commit();
    }
    if (wake) Wake();
}

void TVexTrace::Datagram(bool inbound, const TVexEndpoint& from, const TVexEndpoint& to, std::string_view head,
                         std::string_view data) {
    if (head.size() + data.size() > VexPcapng::MaxUdpPayload)
        data = data.substr(0, VexPcapng::MaxUdpPayload - head.size());
    if (from.Address().IsV4() && to.Address().IsV4()) {
        const uint32_t fromAddress = htonl(from.Address().V4Address());
        const uint32_t toAddress = htonl(to.Address().V4Address());
        const VexPcapng::TIPv4UdpHeader ip =
            VexPcapng::IPv4UdpHeader(fromAddress, from.Port(), toAddress, to.Port(), head.size() + data.size());
        // Fragments behind an IPv4 header each.
        RecordDatagram(DatagramInterface, inbound, {ip.data(), ip.size()}, head, data, FragmentBytes, FFragmentId,
                       [&](uint32_t id, size_t offset, size_t size, bool more) {
                           return VexPcapng::IPv4FragmentHeader(fromAddress, toAddress, static_cast<uint16_t>(id),
                                                                offset, size, more);
                       });
        return;
    }
    const VexPcapng::TIPv6Address source = from.Address().V6Bytes();
    const VexPcapng::TIPv6Address destination = to.Address().V6Bytes();
    const VexPcapng::TIPv6UdpHeader ip =
        VexPcapng::IPv6UdpHeader(source, from.Port(), destination, to.Port(), {head, data});
    // Fragments behind an IPv6 header and a fragment header each.
    RecordDatagram(Datagram6Interface, inbound, {ip.data(), ip.size()}, head, data, Fragment6Bytes, FFragment6Id,
                   [&](uint32_t id, size_t offset, size_t size, bool more) {
                       return VexPcapng::IPv6FragmentHeader(source, destination, id, offset, size, more);
                   });
}

void TVexTrace::DeviceWrite(const char* data, size_t size) {
    DeviceBytes(VexPcapng::Outbound, data, size);
}

void TVexTrace::DeviceRead(const char* data, size_t size) {
    DeviceBytes(VexPcapng::Inbound, data, size);
}

void TVexTrace::DeviceBytes(uint32_t direction, const char* data, size_t size) {
    // A long piece goes as records of one time stamp, one after the other.
    const size_t pieces = size == 0 ? 1 : (size + PieceBytes - 1) / PieceBytes;
    bool wake = false;
    {
        std::lock_guard guard(FLock);
        if (!Admit(DeviceInterface, size, pieces)) return;
        const uint64_t now = NowNs();
        const std::string note = TakeDropNote();
        size_t at = 0;
        do {
            const size_t n = std::min(PieceBytes, size - at);
            AppendPacket(DeviceInterface, now, direction, {std::string_view(data + at, n)},
                         at == 0 ? std::string_view(note) : std::string_view());
            at += n;
        } while (at < size);
        FKept[DeviceInterface] += pieces;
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
    uint64_t dropped = 0;
    for (uint64_t n : FDroppedBy) dropped += n;
    return dropped;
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
        std::string_view rest = batch;
        if (!WriteBlocks(rest, stop)) {
            if (!stop.stop_requested()) Fail(FFailure, rest);
            return;
        }
    }
}

bool TVexTrace::WriteBlocks(std::string_view& blocks, const std::stop_token& stop) {
    // One call for all: a kill cuts it at a page boundary, and every page boundary lies between blocks.
    while (!blocks.empty()) {
        const ssize_t n = ::write(FOutput.Get(), blocks.data(), blocks.size());
        if (n > 0 && (!FRegular || static_cast<size_t>(n) == blocks.size())) {
            // A pipe that took part of it: the reader sees one stream, so the rest simply follows.
            FFileBytes += static_cast<size_t>(n);
            blocks.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n > 0) {
            // A plain file that takes part is full: it keeps the whole blocks it took, up to the last page
            // boundary (or none of them where the blocks are not placed), so it ends whole.
            const uint64_t end = FFileBytes + static_cast<uint64_t>(n);
            const uint64_t keep = FPlacing ? std::max(FFileBytes, end - end % PageBytes) : FFileBytes;
            [[maybe_unused]] const int cut = ::ftruncate(FOutput.Get(), static_cast<off_t>(keep));
            blocks.remove_prefix(static_cast<size_t>(keep - FFileBytes));
            FFileBytes = keep;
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
                if (type == VexPcapng::PacketType && interface < Interfaces) ++FDroppedBy[interface];
                rest.remove_prefix(length);
            }
        }
        DiscardHeld();
    }
}
