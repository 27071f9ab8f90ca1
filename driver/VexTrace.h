#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/VexBatchWriter.h"
#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "driver/VexLinkOutput.h"

// A pcapng file of both sides of a relay. Interface 0 ("vexmon-udp", raw IPv4) holds the server's
// IPv4 datagrams as the IPv4/UDP packets they were, inbound when received, outbound when sent; interface 2
// ("vexmon-udp6", raw IPv6) its IPv6 datagrams the same way; interface 1 ("vexmon-device", link type
// USER0) holds the bytes written to the device (outbound) and read from it (inbound). Every record is stamped from CLOCK_REALTIME under one lock, so the file's order is the order
// of the stamps.
//
// Recording builds the block into a bounded buffer and returns; it never waits for the file. A writer
// thread of its own writes what is held with one write(). The system copies a write into a file a page at a
// time and stops between pages when the process is killed, so no block crosses a page boundary of a plain
// file: a padding block (a local block type, which readers skip) fills the end of a page that the next
// block would overrun, device bytes longer than a block can hold are cut into records of one time stamp,
// and a datagram that long into IPv4 or IPv6 fragments. A server killed at any moment thus leaves whole blocks
// only. A full buffer drops records until the writer has caught up: they are counted, the next record kept
// says how many in its comment, the console says so once, and the statistics blocks at the end give the
// totals per interface.
class TVexTrace final : public IVexLinkObserver, private TVexBatchWriter {
public:
    static constexpr size_t MaxBytes = 16 << 20;
    static constexpr uint32_t DatagramInterface = 0;
    static constexpr uint32_t DeviceInterface = 1;
    static constexpr uint32_t Datagram6Interface = 2;
    static constexpr uint32_t Interfaces = 3;
    // How long the end waits for held blocks to reach a stalled output.
    static constexpr uint32_t FlushMs = 500;
    // The smallest page a system copies a write in; no block of a plain file crosses a multiple of it.
    static constexpr size_t PageBytes = 4096;
    // Room kept in every packet block for the comment after a drop.
    static constexpr size_t NoteBytes = 96;

    // Whether path can take a trace, without touching it: false with the reason in failure when it is a
    // symbolic link, neither a regular file nor a FIFO, another user's, has other names, is being traced
    // into by another server, or when its folder is not there.
    static bool Check(const std::string& path, std::string& failure);
    // Opens the file for a trace (never through a symbolic link), takes its lock and empties it with mode
    // 0640, or creates it so; a FIFO is written as it is and needs its reader first. None, with the reason in
    // failure, for anything Check refuses or that cannot be opened.
    static std::unique_ptr<TVexTrace> Create(const std::string& path, std::string_view application,
                                             std::string& failure);
    // Takes over output, a writable descriptor; the section header and the interfaces go first.
    TVexTrace(TVexFd output, std::string_view application);
    // Writes what is held and the statistics (waiting at most FlushMs), then stops the writer.
    ~TVexTrace();
    TVexTrace(const TVexTrace&) = delete;
    TVexTrace& operator=(const TVexTrace&) = delete;

    // A datagram of head and data bytes (a reply's header and its device output; a request is all data).
    // Both ends IPv4: an IPv4 packet; otherwise an IPv6 one (an IPv4 end written mapped).
    void Datagram(bool inbound, const TVexEndpoint& from, const TVexEndpoint& to, std::string_view head,
                  std::string_view data);
    void DeviceWrite(const char* data, size_t size) override;
    void DeviceRead(const char* data, size_t size) override;

    // Waits until everything recorded before the call is in the file, at most timeoutMs; false on time-out.
    bool Flush(uint32_t timeoutMs);
    // Records dropped so far (a full buffer, or a file that failed).
    uint64_t Dropped() const;

    // Records made on this thread while a burst lives wake an idle writer once, when the burst ends, instead
    // of at the first record: a relay thread holds one around the work of one wake-up, so that the wake-up
    // of the writer costs the relay one call, after its reply has left.
    class TBurst {
    public:
        explicit TBurst(TVexTrace* trace);
        ~TBurst();
        TBurst(const TBurst&) = delete;
        TBurst& operator=(const TBurst&) = delete;

    private:
        TVexTrace* const FTrace;
    };

private:
    // Starts a record of bytes cut into pieces blocks: false (each counted as dropped) when it cannot
    // be kept. Under FLock.
    bool Admit(uint32_t interface, size_t bytes, size_t pieces);
    // Under FLock: a block of size bytes comes next; in a plain file, padding first when it would cross a
    // page boundary or leave less room than a block before one.
    void Place(size_t size);
    // Under FLock: one packet block, placed.
    void AppendPacket(uint32_t interface, uint64_t timeNs, uint32_t flags,
                      std::initializer_list<std::string_view> parts, std::string_view comment);
    // Under FLock: one block of another kind, placed.
    void AppendBlock(const std::string& block);
    // Records a datagram of one family on its interface: ip (its IP and UDP headers), head and data as one
    // packet, or as fragments of fragmentBytes each behind fragmentHeader(id, offset, size, more), the id
    // the next of lastId (under FLock).
    template <class TFragmentHeader>
    void RecordDatagram(uint32_t interface, bool inbound, std::string_view ip, std::string_view head,
                        std::string_view data, size_t fragmentBytes, uint32_t& lastId,
                        const TFragmentHeader& fragmentHeader);
    // A block of the device interface in direction (VexPcapng::Inbound or Outbound).
    void DeviceBytes(uint32_t direction, const char* data, size_t size);
    // The comment for the first record after a drop; empty otherwise. Under FLock.
    std::string TakeDropNote();
    // After a record was appended, under FLock: whether the writer is idle and must be woken (outside it).
    bool Commit();
    void Run(std::stop_token stop);
    // The blocks with one write(), however many calls a pipe needs, taking what went out off blocks; false on
    // a stop, or when the output failed (FFailure says why, and blocks holds what is not in the file).
    bool WriteBlocks(std::string_view& blocks, const std::stop_token& stop);
    // The output failed: unwritten (the writer's blocks not yet in the file) and everything held is lost.
    void Fail(const std::string& reason, std::string_view unwritten);

    TVexFd FOutput;
    bool FRegular = false; // a plain file: a short write means it failed (a full disk), not a full pipe
    bool FPlacing = false; // a plain file whose blocks are placed within its pages
    uint64_t FFileBytes = 0; // of the writer: where the next block starts in a plain file
    std::string FFailure;    // of the writer
    const uint64_t FStartNs;

    // Under FLock, beside the held blocks and their counts.
    uint64_t FStreamBytes = 0; // where the end of the held blocks will be in the file
    uint32_t FFragmentId = 0;  // of the last IPv4 datagram cut into fragments (its low 16 bits)
    uint32_t FFragment6Id = 0; // of the last IPv6 datagram cut into fragments
    uint64_t FKept[Interfaces] = {};
    uint64_t FDroppedBy[Interfaces] = {};
    uint64_t FLost = 0;       // dropped since the last record kept
    uint64_t FLostTold = 0;   // dropped records the console has not heard of yet
    bool FDropping = false;   // full: drop until the writer has taken everything

    std::jthread FWriter; // last: stopped and joined before the fields it uses go
};
