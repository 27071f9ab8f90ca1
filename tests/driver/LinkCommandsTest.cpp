#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSock.h"
#include "driver/VexError.h"
#include "driver/VexLinkCommands.h"

namespace {

using namespace fake;
using namespace std::chrono_literals;

// A transport that echoes what it is given, says on which thread each piece was written, can hold a
// write or a purge until the test lets go, and counts every time two of its operations ran at once.
class TGateSock : public IVexSock {
public:
    bool Open() override {
        const TInside inside(*this);
        return true;
    }
    void Write(const TVexBytes& bytes) override {
        const TInside inside(*this);
        std::unique_lock guard(Lock);
        Writes.push_back(bytes);
        Writers.push_back(std::this_thread::get_id());
        Input += bytes;
        Changed.notify_all();
        if (bytes == HoldWrite) Hold(guard);
    }
    int32_t Available() override {
        std::lock_guard guard(Lock);
        return static_cast<int32_t>(Input.size());
    }
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override {
        const TInside inside(*this);
        std::unique_lock guard(Lock);
        const size_t need = static_cast<size_t>(count);
        if (!Changed.wait_for(guard, std::chrono::milliseconds(std::clamp(timeoutMs, 0, 5000)),
                              [&] { return Input.size() >= need; }))
            throw EVexLink(leTimeOut);
        s = Input.substr(0, need);
        Input.erase(0, need);
    }
    bool WaitAvailable(uint32_t) override { return Available() > 0; }
    void Purge() override {
        const TInside inside(*this);
        std::unique_lock guard(Lock);
        ++Purges;
        Input.clear();
        Changed.notify_all();
        if (HoldPurge) Hold(guard);
    }
    void Close() override {
        const TInside inside(*this);
        std::lock_guard guard(Lock);
        ++Closes;
    }

    // Lets every held operation go on, and those to come.
    void Release() {
        std::lock_guard guard(Lock);
        Released = true;
        Changed.notify_all();
    }
    bool Holding() {
        std::lock_guard guard(Lock);
        return Held;
    }
    template <typename T> T Get(const T& field) {
        std::lock_guard guard(Lock);
        return field;
    }

    TVexBytes HoldWrite; // set before use
    bool HoldPurge = false;
    std::atomic<int> Overlaps{0};
    std::vector<TVexBytes> Writes;
    std::vector<std::thread::id> Writers;
    int Purges = 0;
    int Closes = 0;

private:
    struct TInside {
        explicit TInside(TGateSock& sock) : Sock(sock) {
            if (Sock.Inside++ > 0) ++Sock.Overlaps;
        }
        ~TInside() { --Sock.Inside; }
        TGateSock& Sock;
    };
    void Hold(std::unique_lock<std::mutex>& guard) {
        Held = true;
        Changed.notify_all();
        Changed.wait_for(guard, 5s, [this] { return Released; }); // bounded: a broken test cannot hang
        Held = false;
    }

    std::mutex Lock;
    std::condition_variable Changed;
    TVexBytes Input;
    bool Held = false;
    bool Released = false;
    std::atomic<int> Inside{0};
};

// The command side alone, with its link thread started on demand and stopped as the link stops it.
struct TCommandsRig {
    TCommandsRig() {
        Commands = std::make_unique<TVexLinkCommands>(
            TVexLinkCommands::TSettings{Chunk, NoEcho, TraceMask, Timeout, Terminators}, State, Output,
            Terminate.get_token(), Cancel.get_token());
        Commands->Attach(&Sock);
    }
    ~TCommandsRig() {
        Sock.Release();
        Terminate.request_stop();
        Commands->Abort();
        if (Thread.joinable()) Thread.join();
    }
    void Serve() {
        Thread = std::thread([this] { Commands->Serve(); });
    }

    TConsoleCapture Console;
    std::atomic<int32_t> Chunk{128};
    std::atomic<bool> NoEcho{false};
    std::atomic<uint16_t> TraceMask{0};
    int32_t Timeout = 1000;
    const std::string Terminators = ">U|!rw";
    TVexLinkOutput Output;
    TGateSock Sock;
    std::stop_source Terminate, Cancel;
    std::unique_ptr<TVexLinkCommands> Commands;
    TVexLinkState State{[this] { Commands->ReleaseReaders(); }};
    std::thread Thread;
};

// In pass-through mode with the line free the writer sends the pieces itself and returns once they
// are written: before the link thread has started, and while it waits with nothing queued.
TEST(LinkCommands, PassThroughWritesOnTheCallersThreadWhileTheLineIsFree) {
    TCommandsRig rig;
    rig.NoEcho = true;
    rig.Commands->Write("ab>cd");
    EXPECT_EQ(rig.Sock.Get(rig.Sock.Writes), (std::vector<TVexBytes>{"ab>", "cd"}));
    rig.Serve();
    rig.Commands->WaitIdle();
    rig.Commands->Write("e|f");
    EXPECT_EQ(rig.Sock.Get(rig.Sock.Writes), (std::vector<TVexBytes>{"ab>", "cd", "e|", "f"}));
    for (const std::thread::id writer : rig.Sock.Get(rig.Sock.Writers))
        EXPECT_EQ(writer, std::this_thread::get_id());
}

// A pass-through Write that comes while the link thread is still sending goes behind it in the queue:
// the two never write at once, and the order stays.
TEST(LinkCommands, PassThroughNeverWritesBesideTheLinkThread) {
    TCommandsRig rig;
    rig.Sock.HoldWrite = "a>";
    rig.Serve();
    rig.Commands->Write("a>");
    ASSERT_TRUE(WaitUntil([&] { return rig.Sock.Holding(); }));
    rig.NoEcho = true;
    rig.Commands->Write("b>");
    EXPECT_EQ(rig.Sock.Get(rig.Sock.Writes), std::vector<TVexBytes>{"a>"})
        << "written beside the link thread";
    rig.Sock.Release();
    rig.Commands->WaitIdle();
    EXPECT_EQ(rig.Sock.Get(rig.Sock.Writes), (std::vector<TVexBytes>{"a>", "b>"}));
    EXPECT_NE(rig.Sock.Get(rig.Sock.Writers).back(), std::this_thread::get_id());
    EXPECT_EQ(rig.Sock.Overlaps, 0);
}

// The transport's Open and Close (at connect) and the link thread's purge after a cancel exclude each
// other, whichever comes first.
TEST(LinkCommands, OpenAndCloseNeverRunBesideAPurge) {
    {
        SCOPED_TRACE("purge waits for a close");
        TCommandsRig rig;
        rig.Serve();
        rig.Commands->WaitIdle();
        int purgesInside = -1;
        rig.Commands->WhileQuiet([&] {
            rig.Sock.Close();
            rig.Commands->Abort(); // the link thread wakes and purges
            WaitUntil([&] { return rig.Sock.Get(rig.Sock.Purges) > 0; }, 50ms);
            purgesInside = rig.Sock.Get(rig.Sock.Purges);
        });
        EXPECT_EQ(purgesInside, 0);
        EXPECT_TRUE(WaitUntil([&] { return rig.Sock.Get(rig.Sock.Purges) == 1; }));
        EXPECT_EQ(rig.Sock.Overlaps, 0);
    }
    {
        SCOPED_TRACE("open waits for a purge");
        TCommandsRig rig;
        rig.Sock.HoldPurge = true;
        rig.Serve();
        rig.Commands->WaitIdle();
        rig.Commands->Abort();
        ASSERT_TRUE(WaitUntil([&] { return rig.Sock.Holding(); }));
        std::atomic<bool> opened{false};
        auto opening = std::async(std::launch::async,
                                  [&] { rig.Commands->WhileQuiet([&] { opened = rig.Sock.Open(); }); });
        EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout) << "opened during the purge";
        rig.Sock.Release();
        ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(opened);
        EXPECT_EQ(rig.Sock.Overlaps, 0);
    }
}

// A reader waiting for a command that will not be sent soon leaves with leBroken as soon as the link
// breaks, is cancelled or closes, without waiting for the command.
TEST(LinkCommands, WaitIdleLetsReadersGoWhenTheLinkStops) {
    struct TCase {
        const char* Name;
        void (*Stop)(TCommandsRig&);
    };
    const TCase cases[] = {
        {"broken", [](TCommandsRig& rig) { rig.State.SetBroken("device hung up or went away"); }},
        {"cancelled",
         [](TCommandsRig& rig) {
             rig.Cancel.request_stop();
             rig.Commands->Abort();
         }},
        {"closing", [](TCommandsRig& rig) { rig.Commands->Close(); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCommandsRig rig;
        rig.Sock.HoldWrite = "x>";
        rig.Serve();
        rig.Commands->Write("x>");
        ASSERT_TRUE(WaitUntil([&] { return rig.Sock.Holding(); }));
        auto reader = std::async(std::launch::async, [&] {
            try {
                rig.Commands->WaitIdle();
            } catch (const EVexLink& e) {
                return e.Errno;
            }
            return leOK;
        });
        EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
        c.Stop(rig);
        ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reader.get(), leBroken);
        EXPECT_TRUE(rig.Sock.Holding()) << "the reader waited for the command";
        // Later commands are dropped, and said so; none reaches the transport.
        rig.TraceMask = tmError;
        rig.NoEcho = true;
        rig.Commands->Write("yz");
        EXPECT_TRUE(rig.Console.Has("Dropped: 2 of 2 command bytes"));
        rig.Sock.Release();
        EXPECT_EQ(rig.Sock.Get(rig.Sock.Writes), std::vector<TVexBytes>{"x>"});
    }
}

} // namespace
