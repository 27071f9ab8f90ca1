#pragma once
#include "tests/VexTestWait.h"
// A scripted transport for link tests: it records what the link writes and plays back what the "device"
// sends. The state lives in a TFakeWire that the test keeps while the link owns the transport.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/VexConsole.h"
#include "base/VexThread.h"
#include "driver/VexError.h"
#include "driver/VexLink.h"
#include "driver/VexSock.h"

namespace fake {

using namespace std::chrono_literals;

// Polls cond every millisecond for at most limit; gives its last value.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    return VexWaitUntil(cond, limit);
}

struct TFakeWire {
    // What the device sends back for one written piece (called under the wire's lock). Default: the echo.
    std::function<TVexBytes(const TVexBytes& piece)> Reply = [](const TVexBytes& piece) { return piece; };
    // Results of successive Open calls; true once the script is used up.
    std::deque<bool> OpenResults;
    // What a failed Open gives as its reason.
    TVexOpenFailure OpenFailure;
    bool ThrowOnWrite = false;

    void Feed(const TVexBytes& bytes) {
        std::lock_guard<std::mutex> guard(Lock);
        Input += bytes;
        Arrived.notify_all();
    }
    std::vector<TVexBytes> Writes() {
        std::lock_guard<std::mutex> guard(Lock);
        return FWrites;
    }
    // Number of pieces the link wrote that end with c.
    int CountEnding(char c) {
        std::lock_guard<std::mutex> guard(Lock);
        return static_cast<int>(std::count_if(
            FWrites.begin(), FWrites.end(), [c](const TVexBytes& w) { return !w.empty() && w.back() == c; }));
    }
    TVexBytes Pending() {
        std::lock_guard<std::mutex> guard(Lock);
        return Input;
    }
    std::vector<int32_t> ReadTimeouts() {
        std::lock_guard<std::mutex> guard(Lock);
        return FReadTimeouts;
    }
    template <typename T> T Get(const T& field) {
        std::lock_guard<std::mutex> guard(Lock);
        return field;
    }

    std::mutex Lock;
    std::condition_variable Arrived;
    TVexBytes Input; // sent by the device, not yet read
    std::vector<TVexBytes> FWrites;
    std::vector<int32_t> FReadTimeouts;
    int Opens = 0;
    int Closes = 0;
    int Purges = 0;
    // As a stream transport's purge, which the pending or next read reports (leAbort): Aborted.
    bool AbortOnPurge = false;
    bool Aborted = false;
    int ReadCalls = 0;
    int WritesWithInputPending = 0; // pieces written before the device's earlier output was taken
};

class TFakeSock : public IVexSock {
public:
    explicit TFakeSock(std::shared_ptr<TFakeWire> wire) : Wire(std::move(wire)) {}

    bool Open() override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        ++Wire->Opens;
        if (Wire->OpenResults.empty()) return true;
        const bool result = Wire->OpenResults.front();
        Wire->OpenResults.pop_front();
        return result;
    }
    void Write(const TVexBytes& bytes) override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        if (Wire->ThrowOnWrite) throw std::runtime_error("port gone");
        if (!Wire->Input.empty()) ++Wire->WritesWithInputPending;
        Wire->FWrites.push_back(bytes);
        Wire->Input += Wire->Reply(bytes);
        Wire->Arrived.notify_all();
    }
    int32_t Available() override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        return static_cast<int32_t>(Wire->Input.size());
    }
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override {
        std::unique_lock<std::mutex> guard(Wire->Lock);
        ++Wire->ReadCalls;
        Wire->FReadTimeouts.push_back(timeoutMs);
        const size_t need = static_cast<size_t>(std::max(count, 0));
        // Bounded whatever the link asks for, so a broken test cannot hang.
        const auto wait = std::chrono::milliseconds(std::clamp(timeoutMs, 0, 10000));
        const bool done =
            Wire->Arrived.wait_for(guard, wait, [&] { return Wire->Aborted || Wire->Input.size() >= need; });
        if (Wire->Aborted) {
            Wire->Aborted = false;
            throw EVexLink(leAbort);
        }
        if (!done) {
            // As a transport's receive queue: a read that runs out drops what it got.
            Wire->Input.clear();
            throw EVexLink(leTimeOut);
        }
        s = Wire->Input.substr(0, need);
        Wire->Input.erase(0, need);
    }
    bool WaitAvailable(uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> guard(Wire->Lock);
        return Wire->Arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                      [&] { return !Wire->Input.empty(); });
    }
    void Purge() override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        ++Wire->Purges;
        Wire->Input.clear();
        if (Wire->AbortOnPurge) {
            Wire->Aborted = true;
            Wire->Arrived.notify_all();
        }
    }
    void Close() override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        ++Wire->Closes;
    }
    TVexOpenFailure OpenFailure() const override {
        std::lock_guard<std::mutex> guard(Wire->Lock);
        return Wire->OpenFailure;
    }

private:
    std::shared_ptr<TFakeWire> Wire;
};

// Passes everything to a real transport and records the pieces written in wire.
class TRecordingSock : public IVexSock {
public:
    TRecordingSock(std::unique_ptr<IVexSock> inner, std::shared_ptr<TFakeWire> wire)
        : Inner(std::move(inner)), Wire(std::move(wire)) {}
    bool Open() override { return Inner->Open(); }
    void Write(const TVexBytes& bytes) override {
        {
            std::lock_guard<std::mutex> guard(Wire->Lock);
            Wire->FWrites.push_back(bytes);
        }
        Inner->Write(bytes);
    }
    int32_t Available() override { return Inner->Available(); }
    void Read(TVexBytes& s, int32_t count, int32_t timeoutMs) override { Inner->Read(s, count, timeoutMs); }
    bool WaitAvailable(uint32_t timeoutMs) override { return Inner->WaitAvailable(timeoutMs); }
    void Purge() override { Inner->Purge(); }
    void Close() override { Inner->Close(); }

private:
    std::unique_ptr<IVexSock> Inner;
    std::shared_ptr<TFakeWire> Wire;
};

inline TVexLink::TSockFactory FakeFactory(const std::shared_ptr<TFakeWire>& wire) {
    return [wire](TVexSockContext&) { return std::make_unique<TFakeSock>(wire); };
}

// An instrument behind the fake: echoes every piece, answers "?" with its identifier and the memory
// commands "[11]@[aa]sr" and "[11]@[aa]s[10]@[vv]sw" from a 256-byte memory.
struct TFakeDevice {
    std::string ID = "QM309203";
    std::array<uint8_t, 256> Memory{};
    bool KeepWrites = true;
    int ReadsLeft = -1; // memory replies before the device goes silent; -1 for no limit
    std::string Digits; // when set, every memory reply carries these two bytes as its digits
    int MemoryWrites = 0;

    TFakeDevice() { Memory.fill(0xff); }

    TVexBytes Answer(const TVexBytes& piece) {
        TVexBytes out = piece;
        if (piece.back() == '?') return out + "\r" + ID + "\r";
        const char last = piece.back();
        // Only whole memory commands are understood; parts of them are echoed.
        if ((last != 'r' || piece.size() < 11) && (last != 'w' || piece.size() < 21)) return out;
        if (ReadsLeft == 0) return out;
        if (ReadsLeft > 0) --ReadsLeft;
        const uint8_t address = static_cast<uint8_t>(std::stoi(piece.substr(6, 2), nullptr, 16));
        if (last == 'w') {
            ++MemoryWrites;
            if (KeepWrites)
                Memory[address] = static_cast<uint8_t>(std::stoi(piece.substr(16, 2), nullptr, 16));
        }
        static constexpr char Hex[] = "0123456789abcdef";
        const uint8_t value = Memory[address];
        const std::string digits = Digits.empty() ? std::string{Hex[value >> 4], Hex[value & 15]} : Digits;
        return out + "\r" + digits + "\r";
    }
};

// Collects console lines for the lifetime of the object.
class TConsoleCapture {
public:
    TConsoleCapture() {
        VexSetConsoleSink([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(Lock);
            FLines.emplace_back(line);
        });
    }
    ~TConsoleCapture() { VexSetConsoleSink({}); }
    TConsoleCapture(const TConsoleCapture&) = delete;
    TConsoleCapture& operator=(const TConsoleCapture&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(Lock);
        return FLines;
    }
    bool Has(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    std::mutex Lock;
    std::vector<std::string> FLines;
};

} // namespace fake
